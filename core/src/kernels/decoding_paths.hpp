// The loops of the decoding kernels (decoding.hpp) that a source of their own
// builds with AVX2 and FMA, and what both kinds of loop share.
#pragma once

#include <cmath>
#include <cstddef>

namespace velkaron::kernels::decoding::paths {

// Constants and operation order of NumPy's float32 exp loop; every fused
// multiply-add there is an explicit fma here (contraction is off).
constexpr float kXmax = 88.72283935546875f, kXmin = -103.97208404541015625f;
constexpr float kLn2Hi = -6.93145752e-1f, kLn2Lo = -1.42860677e-6f;
constexpr float kP0 = 9.999999999980870924916e-01f, kP1 = 7.257664613233124478488e-01f,
                kP2 = 2.473615434895520810817e-01f, kP3 = 5.114512081637298353406e-02f,
                kP4 = 6.757896990527504603057e-03f, kP5 = 5.082762527590693718096e-04f;
constexpr float kQ0 = 1.0f, kQ1 = -2.742335390411667452936e-01f, kQ2 = 2.159509375685829852307e-02f;
constexpr float kMagic = 0x1.800000p+23f, kLog2e = 1.442695040888963407359924681001892137f;

// The highest value; NaN when there is one, as in NumPy.
inline float max_portable(const float *a, size_t n) {
    float m = a[0];
    bool nan = false;
    for (size_t i = 0; i < n; ++i) {
        nan |= a[i] != a[i];
        m = a[i] > m ? a[i] : m;
    }
    return nan ? NAN : m;
}

// The loops below may be called only when have_avx2_fma() (simd.hpp), the
// last one when have_avx2().

// out[i] = exp(x[i * stride] - m) for i < n, NumPy's exp eight lanes at a time.
void exp_shifted_avx2(const float *x, ptrdiff_t stride, size_t n, float m, float *out);

// max_portable(a, n), eight at a time. n >= 1.
float max_avx2(const float *a, size_t n);

// The first i' >= i below n - 7 whose value is not at or below `worst` (above
// it, or NaN), eight at a time; the last few are left to the caller.
size_t skip_at_or_below(const float *p, size_t i, size_t n, float worst);

}  // namespace velkaron::kernels::decoding::paths
