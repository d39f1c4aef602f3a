/*
 * Decodes box rows into clamped pixel corners with scores, and filters, rescales and picks rows
 * from tables. For decoding, decode_box_rows selects the element type and decode_all passes rows
 * one at a time to decode_box_row. The other functions stand alone: rows_above produces row
 * numbers in the form gather_scaled and gather_int64 take, while the gather_rows functions accept
 * negative indices through resolve.
 */
#include <velkaron/kernels/boxes.hpp>

#include <cmath>

namespace velkaron::kernels {

namespace {
// At most `limit`, then at least 0; NaN ends at 0.
inline float clamp_coord(float v, float limit) {
    v = v > limit ? limit : v;
    return v > 0.0f ? v : 0.0f;
}

template <typename T>
inline double read(const void *data, int64_t offset) {
    return (double)static_cast<const T *>(data)[offset];
}

template <>
inline double read<uint16_t>(const void *data, int64_t offset) {
    return (double)half_to_float(static_cast<const uint16_t *>(data)[offset]);
}

template <typename T>
void decode_all(const RowsView &r, const BoxDecodeParams &p, std::vector<float> &boxes,
                std::vector<float> &scores) {
    double v[5];
    float box[4], score;
    for (int64_t i = 0; i < r.rows; ++i) {
        const int64_t base = i * r.row_stride;
        for (int k = 0; k < 5; ++k) v[k] = read<T>(r.data, base + k * r.col_stride);
        if (!decode_box_row(v, p, box, score)) continue;
        boxes.insert(boxes.end(), box, box + 4);
        scores.push_back(score);
    }
}
}  // namespace

bool decode_box_row(const double v[5], const BoxDecodeParams &p, float box[4], float &score) {
    const float cx = (float)v[0], cy = (float)v[1], w = (float)v[2], h = (float)v[3];
    const float raw = (float)v[4];
    // The lift is added in double and capped at 1, so a raw 0.95 scores 1. The threshold is
    // compared with this lifted value, not the raw one.
    const double lifted = (double)raw + 0.1;
    const float adjusted = (float)(lifted > 1.0 ? 1.0 : lifted);
    if (p.conf_thres > adjusted) return false;

    const double W = (double)p.width, H = (double)p.height;
    const float Wf = (float)p.width, Hf = (float)p.height;
    float x1 = (float)(((double)cx - (double)w * 0.5) * W);
    float x2 = (float)(((double)cx + (double)w * 0.5) * W);
    x1 = clamp_coord(x1, Wf);
    x2 = clamp_coord(x2, Wf);
    // A NaN centre or width has clamped both edges to 0 by now, so such a row is dropped here
    // along with empty boxes.
    if (!(x2 > x1)) return false;
    float y1 = (float)(((double)cy - (double)h * 0.5) * H);
    float y2 = (float)(((double)cy + (double)h * 0.5) * H);
    y1 = clamp_coord(y1, Hf);
    y2 = clamp_coord(y2, Hf);
    if (!(y2 > y1)) return false;

    box[0] = x1;
    box[1] = y1;
    box[2] = x2;
    box[3] = y2;
    score = adjusted;
    return true;
}

void decode_box_rows(const RowsView &rows, const BoxDecodeParams &p, std::vector<float> &boxes,
                     std::vector<float> &scores) {
    if (rows.cols < 5) return;
    switch (rows.type) {
        case Elem::f16: decode_all<uint16_t>(rows, p, boxes, scores); break;
        case Elem::f32: decode_all<float>(rows, p, boxes, scores); break;
        case Elem::f64: decode_all<double>(rows, p, boxes, scores); break;
        default: break;
    }
}

std::vector<int64_t> rows_above(const RowsF32 &t, int64_t col, float threshold) {
    std::vector<int64_t> keep;
    // The comparison is strict, so a value equal to the threshold is left out, and so is NaN. Row
    // numbers come out in ascending order.
    for (int64_t r = 0; r < t.rows; ++r)
        if (t.at(r, col) > threshold) keep.push_back(r);
    return keep;
}

void gather_scaled(const RowsF32 &t, const std::vector<int64_t> &rows, int64_t score_col,
                   const float in_scale[4], const float out_scale[4], float *out, float *scores) {
    // out needs four floats per listed row and scores one. Dividing before multiplying rounds
    // twice, so merging the two scales into one factor could change the last bits.
    for (int64_t r : rows) {
        for (int j = 0; j < 4; ++j) {
            float v = t.at(r, j) / in_scale[j];
            *out++ = v * out_scale[j];
        }
        *scores++ = t.at(r, score_col);
    }
}

void gather_int64(const RowsF32 &t, const std::vector<int64_t> &rows, int64_t col, int64_t *out) {
    // 2^63 as a float; anything at or above it (or below -2^63) does not fit.
    constexpr float kLimit = 9223372036854775808.0f;
    // Converting a float that does not fit is undefined in C++, so NaN, infinities and values out
    // of range become INT64_MIN instead. Others lose their fraction towards zero: -3.9 gives -3.
    for (int64_t r : rows) {
        float v = t.at(r, col);
        *out++ = (std::isfinite(v) && v < kLimit && v >= -kLimit) ? (int64_t)v : INT64_MIN;
    }
}

// (10, 20, 4, 6) becomes (8, 17, 12, 23). out must not be the same array as cs, because out[0] is
// written before cs[0] is read again for out[2].
void centre_to_corners(const float *cs, size_t n, float *out) {
    for (size_t i = 0; i < n; ++i, cs += 4, out += 4) {
        float hw = cs[2] / 2.0f, hh = cs[3] / 2.0f;
        out[0] = cs[0] - hw;
        out[1] = cs[1] - hh;
        out[2] = cs[0] + hw;
        out[3] = cs[1] + hh;
    }
}

namespace {
// Negative indices count from the end: with n = 5, -1 gives 4 and -5 gives 0, while -6 and 5 are
// refused.
bool resolve(int64_t i, int64_t n, int64_t &r) {
    if (i < -n || i >= n) return false;
    r = i < 0 ? i + n : i;
    return true;
}
}  // namespace

bool gather_rows_f32(const float *src, int64_t n, int64_t width, const int64_t *index, size_t count,
                     float *out) {
    for (size_t k = 0; k < count; ++k) {
        int64_t r;
        // A bad index stops the copy, and rows already written stay in out, so the output is
        // complete only when the result is true.
        if (!resolve(index[k], n, r)) return false;
        for (int64_t j = 0; j < width; ++j) *out++ = src[r * width + j];
    }
    return true;
}

bool gather_rows_i64(const int64_t *src, int64_t n, const int64_t *index, size_t count, int64_t *out) {
    for (size_t k = 0; k < count; ++k) {
        int64_t r;
        if (!resolve(index[k], n, r)) return false;
        *out++ = src[r];
    }
    return true;
}

}  // namespace velkaron::kernels
