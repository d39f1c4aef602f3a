// The paths of hwc_u8_to_chw_f32 (image_tensor.hpp) kept in sources of their own.
#pragma once

#include <velkaron/kernels/image_tensor.hpp>

namespace velkaron::kernels::image_paths {

// The AVX2 loop: three planes from three channels packed in pixels of three or
// four bytes (stride_c 1, stride_x 3 or 4). False, with nothing written, where
// it does not apply: another layout, a machine without AVX2, a build without
// vector paths (simd.hpp).
bool vector_path(const ImageU8 &src, const TensorSpec &tensor, float *dst);

}  // namespace velkaron::kernels::image_paths
