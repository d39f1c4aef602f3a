// uint8 images to normalised channel-first float32, vectorised: the float32
// formula of kernels.hpp evaluated eight pixels at a time (vector conversion,
// subtraction and division are the exact IEEE operations, so every value is
// the scalar one). Pure C++.
#pragma once

#include <velkaron/kernels.hpp>

namespace velkaron::kernels {

// Same contract and values as hwc_u8_to_chw_f32. Three channels packed in
// pixels of three or four bytes (stride_c 1, stride_x 3 or 4) on machines with
// AVX2 take a vector loop (when the build has it, see simd.hpp); other
// layouts, machines and builds take the per-channel table of pixels.hpp.
void hwc_u8_to_chw_f32_fast(const ImageU8 &src, bool reverse_channels, float divisor, const float *mean,
                            const float *stdev, float *dst);

}  // namespace velkaron::kernels
