// Pure C++ kernels: plain pointers, sizes and strides, no Python. Callers
// release the GIL around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

// A height x width x channels uint8 image; strides are in bytes.
struct ImageU8 {
    const uint8_t *data;
    int64_t height, width, channels;
    int64_t stride_y, stride_x, stride_c;
};

// One fused pass, channel-first float32 output (3 x H x W, contiguous):
//   dst[c][y][x] = ((float) src[y][x][k] / divisor - mean[c]) / stdev[c]
// with k = C-1-c when reverse_channels, else k = c. Every step is a float32
// operation, matching NumPy's float32 arithmetic value for value.
void hwc_u8_to_chw_f32(const ImageU8 &src, bool reverse_channels, float divisor,
                       const float *mean, const float *stdev, float *dst);

// Greedy non-maximum suppression. Boxes are n rows of x1, y1, x2, y2 (row
// stride in floats). Rows are visited by descending score, ties by index, NaN
// scores last; a row is dropped when its IoU with an already kept row is above
// `iou_threshold`. Returns the kept indices in visiting order. Memory is O(n).
std::vector<int64_t> nms(const float *boxes, int64_t box_stride, const float *scores,
                         int64_t score_stride, size_t n, double iou_threshold);

}  // namespace velkaron::kernels
