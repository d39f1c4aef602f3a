// Image-to-plane kernel for any channel count: plain pointers and strides, no Python.
#pragma once

#include <velkaron/kernels.hpp>

namespace velkaron::kernels {

// Channel-first float32 output (C x H x W, contiguous, C = src.channels):
//   dst[c][y][x] = (float) src[y][x][k] / divisor
// with k = C-1-c when reverse_channels, else k = c; one float32 division per
// value, as NumPy computes `a.astype(np.float32) / divisor`.
void hwc_u8_to_chw_scaled(const ImageU8 &src, bool reverse_channels, float divisor, float *dst);

}  // namespace velkaron::kernels
