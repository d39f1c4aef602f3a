// The loops of the bilinear resize (resample.hpp) that a source of their own
// builds with AVX2, and the fixed point both kinds of loop share.
#pragma once

#include <velkaron/kernels/resample.hpp>

#include <cstdint>

namespace velkaron::kernels::resample_paths {

constexpr int kBits = 22;  // fractional bits of the weights: 8-bit samples times weights fit in int32
constexpr int32_t kHalf = 1 << (kBits - 1);

inline uint8_t clip8(int32_t v) {
    if (v >= (1 << kBits << 8)) return 255;
    if (v <= 0) return 0;
    return (uint8_t)(v >> kBits);
}

// The loops below may be called only when have_avx2() (simd.hpp).

// One row of the vertical pass over rows of packed bytes (pixels of any
// size), 16 output bytes a step: nbytes outputs from n source rows at `base`
// (row stride stride_y), weights k.
void vrow_avx2(const uint8_t *base, int64_t stride_y, const int32_t *k, int64_t n, int64_t nbytes,
               uint8_t *out);

// The horizontal pass over four rows of three channels in pixels of
// pixel_bytes (3 or 4, the fourth unused) bytes; output pixels of three.
void hrows4_rgb_avx2(int pixel_bytes, const uint8_t *const *in, uint8_t *const *out, int64_t width,
                     const AxisTaps &t);

}  // namespace velkaron::kernels::resample_paths
