// Greedy non-maximum suppression with the decisions of kernels::nms (same
// visiting order, same double-precision overlap test), faster: the kept boxes
// live in separate x1/y1/x2/y2/area arrays and each candidate is tested
// against four of them at a time (AVX2), the division only where a lane
// overlaps at all. With many boxes whose corners are all finite, kept boxes
// are also filed by grid cell, and a candidate meets only those of the cells
// its box spans: boxes elsewhere cannot overlap it. Pure C++; callers
// release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

std::vector<int64_t> nms_packed(const float *boxes, int64_t box_stride, const float *scores, int64_t score_stride,
                                size_t n, double iou_threshold);

// Tests turn the vector loop off to check the scalar one.
void set_nms_vector(bool on);

}  // namespace velkaron::kernels
