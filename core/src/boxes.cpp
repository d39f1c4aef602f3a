/*
 * Turns rows of centre x, centre y, width, height and confidence into pixel corner boxes with
 * scores. decode_box_rows picks the element type, decode_all reads each row as doubles, and
 * decode_box_row accepts or rejects it. An accepted row appends four floats to boxes and one to
 * scores, so vectors that start in step stay in step.
 */
#include <velkaron/boxes.hpp>

namespace velkaron::kernels {

namespace {
// At most `limit`, then at least 0; NaN ends at 0.
inline float clamp_coord(float v, float limit) {
    v = v > limit ? limit : v;
    return v > 0.0f ? v : 0.0f;
}

template <typename T>
inline double read(const void *data, int64_t offset) {
    return (double) static_cast<const T *>(data)[offset];
}

template <>
inline double read<uint16_t>(const void *data, int64_t offset) {
    return (double) half_to_float(static_cast<const uint16_t *>(data)[offset]);
}

template <typename T>
void decode_all(const RowsView &r, const BoxDecodeParams &p, std::vector<float> &boxes,
                std::vector<float> &scores) {
    double v[5];
    float box[4], score;
    for (int64_t i = 0; i < r.rows; ++i) {
        // Strides count elements, not bytes, since read indexes a typed pointer.
        const int64_t base = i * r.row_stride;
        for (int k = 0; k < 5; ++k) v[k] = read<T>(r.data, base + k * r.col_stride);
        if (!decode_box_row(v, p, box, score)) continue;
        boxes.insert(boxes.end(), box, box + 4);
        scores.push_back(score);
    }
}
}  // namespace

bool decode_box_row(const double v[5], const BoxDecodeParams &p, float box[4], float &score) {
    const float cx = (float) v[0], cy = (float) v[1], w = (float) v[2], h = (float) v[3];
    const float raw = (float) v[4];
    // Raises the confidence by 0.1, capped at 1, before the threshold test: a raw 0.45 passes a
    // threshold of 0.5 and is reported as 0.55.
    const double lifted = (double) raw + 0.1;
    const float adjusted = (float) (lifted > 1.0 ? 1.0 : lifted);
    if (p.conf_thres > adjusted) return false;

    const double W = (double) p.width, H = (double) p.height;
    const float Wf = (float) p.width, Hf = (float) p.height;
    float x1 = (float) (((double) cx - (double) w * 0.5) * W);
    float x2 = (float) (((double) cx + (double) w * 0.5) * W);
    x1 = clamp_coord(x1, Wf);
    x2 = clamp_coord(x2, Wf);
    // Clamping collapses a box that lies outside the image: with width 640, cx 1.2 and w 0.2 both
    // edges become 640 and the row is dropped.
    if (!(x2 > x1)) return false;
    float y1 = (float) (((double) cy - (double) h * 0.5) * H);
    float y2 = (float) (((double) cy + (double) h * 0.5) * H);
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

}  // namespace velkaron::kernels
