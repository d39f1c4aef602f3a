// Boxes: the detectors' candidate rows to corner boxes (the selection among
// them by overlap is suppress.hpp). Plain pointers and element strides, no
// Python; callers release the GIL around them. The arithmetic is the one
// NumPy performs for the same expression, step by step.
#pragma once

#include <velkaron/kernels/elements.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

// ---------------------------------------------- v14 detector box decoding --
// Centre/size rows (fractions of the image) to clamped corner boxes in
// pixels, with the score lift and threshold.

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

// ----------------------------------------- legacy detector candidate rows --
// Threshold selection, box scaling and centre-to-corner conversion over
// float32 tables, every step a float32 operation.

// A rows x cols float32 table; strides are in elements.
struct RowsF32 {
    const float *data;
    int64_t rows, cols;
    int64_t row_stride, col_stride;
    float at(int64_t r, int64_t c) const { return data[r * row_stride + c * col_stride]; }
};

// Indices of the rows whose column `col` is strictly above `threshold`, in
// row order (a NaN never passes).
std::vector<int64_t> rows_above(const RowsF32 &t, int64_t col, float threshold);

// For each selected row, columns 0..3 scaled as (v / in_scale[j]) * out_scale[j]
// into `out` (rows.size() x 4, contiguous); column `score_col` into `scores`.
void gather_scaled(const RowsF32 &t, const std::vector<int64_t> &rows, int64_t score_col,
                   const float in_scale[4], const float out_scale[4], float *out, float *scores);

// Column `col` of each selected row as int64, cut towards zero. Values NumPy
// cannot represent (NaN, infinities, out of range) give INT64_MIN, as NumPy's
// cast does on this platform, instead of undefined behaviour.
void gather_int64(const RowsF32 &t, const std::vector<int64_t> &rows, int64_t col, int64_t *out);

// n rows of cx, cy, w, h into x1, y1, x2, y2 (both contiguous n x 4):
// x1 = cx - w / 2, y1 = cy - h / 2, x2 = cx + w / 2, y2 = cy + h / 2.
void centre_to_corners(const float *cs, size_t n, float *out);

// out[i] = src[index[i]] for rows of `width` elements. Indices follow NumPy:
// negative ones count from the end. Returns false (nothing promised in `out`)
// when an index lies outside -n..n-1.
bool gather_rows_f32(const float *src, int64_t n, int64_t width, const int64_t *index, size_t count,
                     float *out);
bool gather_rows_i64(const int64_t *src, int64_t n, const int64_t *index, size_t count, int64_t *out);

}  // namespace velkaron::kernels
