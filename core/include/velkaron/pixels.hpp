// uint8 images to normalised channel-first float32 through a per-channel
// table: a uint8 channel has only 256 values, so the fused float32 formula of
// kernels.hpp is evaluated once per value and looked up per pixel. Pure C++.
#pragma once

#include <velkaron/kernels.hpp>

namespace velkaron::kernels {

constexpr int kPixelLutSize = 3 * 256;

// lut[c * 256 + v] = ((float) v / divisor - mean[c]) / stdev[c], computed by
// hwc_u8_to_chw_f32 itself, so table and fused kernel agree bit for bit.
void build_pixel_lut(float divisor, const float *mean, const float *stdev, float *lut);

// dst[c][y][x] = lut[c * 256 + src[y][x][k]], k = C-1-c when reverse_channels,
// else c; dst is 3 x H x W, contiguous. Same values as hwc_u8_to_chw_f32.
void hwc_u8_lut_to_chw_f32(const ImageU8 &src, bool reverse_channels, const float *lut, float *dst);

}  // namespace velkaron::kernels
