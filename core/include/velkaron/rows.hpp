// Kernels over tables of candidate rows (one detection per row): threshold
// selection, box scaling and centre-to-corner conversion. Plain pointers and
// element strides, no Python; every step is a float32 operation, matching
// NumPy's float32 arithmetic value for value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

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
bool gather_rows_f32(const float *src, int64_t n, int64_t width, const int64_t *index,
                     size_t count, float *out);
bool gather_rows_i64(const int64_t *src, int64_t n, const int64_t *index, size_t count,
                     int64_t *out);

}  // namespace velkaron::kernels
