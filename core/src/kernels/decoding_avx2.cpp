/*
 * Holds the AVX2 forms of the shifted exp, the maximum and the top-k scan, which the dispatching
 * code calls after checking the CPU. The target attribute enables the instructions per function,
 * so the rest of the build can stay at its baseline; on a processor without them a call would
 * fault. Without VELKARON_HAVE_AVX2 the same three names are still defined, so callers need no
 * conditional code.
 */
#include "decoding_paths.hpp"

#include <velkaron/kernels/simd.hpp>

#include <algorithm>

#ifdef VELKARON_HAVE_AVX2
#include <immintrin.h>
#endif

namespace velkaron::kernels::decoding::paths {

#ifdef VELKARON_HAVE_AVX2
// The steps of the scalar exp eight lanes at a time. The tail runs through the
// same lanes, padded, rather than the scalar exp: without FMA in the baseline
// build its fused multiply-adds are library calls.
namespace {
__attribute__((target("avx2,fma"))) inline __m256 exp8_avx2(__m256 x8) {
    const __m256 xmax = _mm256_set1_ps(kXmax), xmin = _mm256_set1_ps(kXmin), zero = _mm256_setzero_ps();
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256i bias = _mm256_set1_epi32(127);
    __m256 nan = _mm256_cmp_ps(x8, x8, _CMP_UNORD_Q);
    __m256 over = _mm256_cmp_ps(x8, xmax, _CMP_GE_OQ);
    __m256 under = _mm256_cmp_ps(x8, xmin, _CMP_LE_OQ);
    // Special lanes are swapped for 0 before the arithmetic, since converting NaN or a huge q to
    // an integer would give meaningless exponent bits. The masks are kept to restore those lanes
    // later.
    __m256 v = _mm256_blendv_ps(x8, zero, _mm256_or_ps(nan, _mm256_or_ps(over, under)));
    __m256 q = _mm256_mul_ps(v, _mm256_set1_ps(kLog2e));
    q = _mm256_add_ps(q, _mm256_set1_ps(kMagic));
    q = _mm256_sub_ps(q, _mm256_set1_ps(kMagic));
    __m256 r = _mm256_fmadd_ps(q, _mm256_set1_ps(kLn2Hi), v);
    r = _mm256_fmadd_ps(q, _mm256_set1_ps(kLn2Lo), r);
    r = _mm256_fmadd_ps(q, zero, r);
    __m256 num = _mm256_fmadd_ps(_mm256_set1_ps(kP5), r, _mm256_set1_ps(kP4));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP3));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP2));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP1));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP0));
    __m256 den = _mm256_fmadd_ps(_mm256_set1_ps(kQ2), r, _mm256_set1_ps(kQ1));
    den = _mm256_fmadd_ps(den, r, _mm256_set1_ps(kQ0));
    __m256 poly = _mm256_div_ps(num, den);
    __m256i qi = _mm256_cvtps_epi32(q);  // integral already: exact
    // An arithmetic shift rounds down for negative q as well, matching the scalar q >> 1: -149
    // splits into -75 and -74.
    __m256i half = _mm256_srai_epi32(qi, 1);
    __m256i rest = _mm256_sub_epi32(qi, half);
    __m256 p1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(rest, bias), 23));
    // Multiplying from left to right matters: p1 * p2 first could overflow or underflow even when
    // the final result is representable.
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(poly, p1), p2);
    y = _mm256_blendv_ps(y, zero, under);
    y = _mm256_blendv_ps(y, inf, over);
    return _mm256_blendv_ps(y, x8, nan);
}
}  // namespace

__attribute__((target("avx2,fma"))) void exp_shifted_avx2(const float *x, ptrdiff_t stride, size_t n, float m,
                                                          float *out) {
    const __m256 shift = _mm256_set1_ps(m);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x8;
        if (stride == 1) {
            x8 = _mm256_loadu_ps(x + i);
        } else {
            alignas(32) float g[8];
            for (int j = 0; j < 8; ++j) g[j] = x[(ptrdiff_t)(i + j) * stride];
            x8 = _mm256_load_ps(g);
        }
        // The whole block is loaded before its results are stored, so with stride 1 x and out may
        // be the same array.
        _mm256_storeu_ps(out + i, exp8_avx2(_mm256_sub_ps(x8, shift)));
    }
    if (i < n) {
        alignas(32) float g[8];
        // The tail is read element by element, so nothing past x[(n - 1) * stride] is touched; the
        // padding turns into exp(0) for a finite m.
        for (size_t j = 0; j < 8; ++j) g[j] = i + j < n ? x[(ptrdiff_t)(i + j) * stride] : m;
        _mm256_store_ps(g, exp8_avx2(_mm256_sub_ps(_mm256_load_ps(g), shift)));
        for (size_t j = 0; i + j < n; ++j) out[i + j] = g[j];
    }
}

__attribute__((target("avx2,fma"))) float max_avx2(const float *a, size_t n) {
    __m256 m8 = _mm256_set1_ps(a[0]), nan8 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(a + i);
        nan8 = _mm256_or_ps(nan8, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        m8 = _mm256_max_ps(v, m8);  // v > m ? v : m
    }
    // Must come before the lanes are reduced: the vector maximum drops an earlier NaN when a
    // number follows, so m8 alone does not show it.
    if (_mm256_movemask_ps(nan8)) return NAN;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m8);
    float m = max_portable(lanes, 8);
    // Scans the remaining n - i values, at most seven. The custom comparison lets a NaN found
    // there win, which plain < would not.
    return i < n ? std::max(
                       m, max_portable(a + i, n - i), [](float x, float y) { return x < y || y != y; })
                 : m;
}

__attribute__((target("avx2"))) size_t skip_at_or_below(const float *p, size_t i, size_t n, float worst) {
    const __m256 w = _mm256_set1_ps(worst);
    for (; i + 8 <= n; i += 8) {
        // An unordered predicate makes NaN count as a hit, since NaN ranks above numbers in the
        // top-k order. If lanes 2 and 5 hit, the mask is 36 and the result is i + 2.
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p + i), w, _CMP_NLE_UQ));
        if (hit) return i + (size_t)__builtin_ctz((unsigned)hit);
    }
    // Fewer than eight values are left from here on, and the caller tests them one by one.
    return i;
}
#else
// Never called (no vector path in this build): they only satisfy the linker.
void exp_shifted_avx2(const float *, ptrdiff_t, size_t, float, float *) {}

float max_avx2(const float *a, size_t n) { return max_portable(a, n); }

size_t skip_at_or_below(const float *, size_t i, size_t, float) { return i; }
#endif

}  // namespace velkaron::kernels::decoding::paths
