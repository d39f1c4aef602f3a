// Box decoding of the v14 detector: centre/size rows (fractions of the image)
// to clamped corner boxes in pixels, with the score lift and threshold. Pure
// C++; callers release the GIL around decode_box_rows.
#pragma once

#include <velkaron/elements.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

// A rows x cols table of float16, float32 or float64; strides are in elements.
struct RowsView {
    const void *data;
    Elem type;
    int64_t rows, cols;
    int64_t row_stride, col_stride;
};

struct BoxDecodeParams {
    int32_t height, width;  // image the boxes are expressed in
    float conf_thres;
};

// One row of cx, cy, w, h, score (each already read as a double). Every value
// is held as a float32; the lifted score min(1, score + 0.1) and the corners
// are computed in double and stored as float32; NaN scores stay NaN and pass
// the threshold, NaN corners clamp to 0. Returns false when the row is dropped.
bool decode_box_row(const double v[5], const BoxDecodeParams &p, float box[4], float &score);

// Every row with at least five columns; kept rows append four corners to
// `boxes` and the lifted score to `scores`. Other element types decode nothing.
void decode_box_rows(const RowsView &rows, const BoxDecodeParams &p, std::vector<float> &boxes,
                     std::vector<float> &scores);

}  // namespace velkaron::kernels
