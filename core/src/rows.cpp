/*
 * Picks rows out of a float table and copies or converts their values into buffers the caller has
 * sized. rows_above yields the row numbers that gather_scaled and gather_int64 then read, while
 * the gather_rows functions take indices that may be negative and check each one.
 */
#include <velkaron/rows.hpp>

#include <cmath>

namespace velkaron::kernels {

// Row numbers come out ascending. The comparison is strict, so a value equal to the threshold is
// left out, and so is NaN.
std::vector<int64_t> rows_above(const RowsF32 &t, int64_t col, float threshold) {
    std::vector<int64_t> keep;
    for (int64_t r = 0; r < t.rows; ++r)
        if (t.at(r, col) > threshold) keep.push_back(r);
    return keep;
}

void gather_scaled(const RowsF32 &t, const std::vector<int64_t> &rows, int64_t score_col,
                   const float in_scale[4], const float out_scale[4], float *out, float *scores) {
    for (int64_t r : rows) {
        for (int j = 0; j < 4; ++j) {
            float v = t.at(r, j) / in_scale[j];
            *out++ = v * out_scale[j];
        }
        *scores++ = t.at(r, score_col);
    }
}

// A value that does not fit becomes INT64_MIN, which is also the result for exactly -2^63.
void gather_int64(const RowsF32 &t, const std::vector<int64_t> &rows, int64_t col, int64_t *out) {
    // 2^63 as a float; anything at or above it (or below -2^63) does not fit.
    constexpr float kLimit = 9223372036854775808.0f;
    for (int64_t r : rows) {
        float v = t.at(r, col);
        *out++ = (std::isfinite(v) && v < kLimit && v >= -kLimit) ? (int64_t) v : INT64_MIN;
    }
}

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
// Counts negative indices from the end: with n = 3, -1 gives 2, -3 gives 0, and -4 or 3 is refused
// with r untouched.
bool resolve(int64_t i, int64_t n, int64_t &r) {
    if (i < -n || i >= n) return false;
    r = i < 0 ? i + n : i;
    return true;
}
}  // namespace

// On a bad index the rows before it have already been written to out.
bool gather_rows_f32(const float *src, int64_t n, int64_t width, const int64_t *index,
                     size_t count, float *out) {
    for (size_t k = 0; k < count; ++k) {
        int64_t r;
        if (!resolve(index[k], n, r)) return false;
        for (int64_t j = 0; j < width; ++j) *out++ = src[r * width + j];
    }
    return true;
}

bool gather_rows_i64(const int64_t *src, int64_t n, const int64_t *index, size_t count,
                     int64_t *out) {
    for (size_t k = 0; k < count; ++k) {
        int64_t r;
        if (!resolve(index[k], n, r)) return false;
        *out++ = src[r];
    }
    return true;
}

}  // namespace velkaron::kernels
