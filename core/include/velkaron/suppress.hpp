// Greedy non-maximum suppression. Boxes are n rows of x1, y1, x2, y2 (row
// stride in floats). Rows are visited by descending score, ties by index, NaN
// scores last; a row is dropped when its IoU (in double precision) with an
// already kept row is above `iou_threshold`. Both return the kept indices in
// visiting order; memory is O(n). Pure C++; callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

// The reference loop: each candidate against every kept box in turn.
std::vector<int64_t> nms(const float *boxes, int64_t box_stride, const float *scores, int64_t score_stride,
                         size_t n, double iou_threshold);

// The same decisions, faster: the kept boxes live in separate
// x1/y1/x2/y2/area arrays and each candidate is tested against four of them
// at a time (AVX2), the division only where a lane overlaps at all. With many
// boxes whose corners are all finite, kept boxes are also filed by grid cell,
// and a candidate meets only those of the cells its box spans: boxes
// elsewhere cannot overlap it.
std::vector<int64_t> nms_packed(const float *boxes, int64_t box_stride, const float *scores,
                                int64_t score_stride, size_t n, double iou_threshold);

// Tests turn the vector loop off to check the scalar one.
void set_nms_vector(bool on);

}  // namespace velkaron::kernels
