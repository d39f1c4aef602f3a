#include "suppress_paths.hpp"

#include <velkaron/kernels/simd.hpp>

#ifdef VELKARON_HAVE_AVX2
#include <immintrin.h>
#endif

namespace velkaron::kernels::suppress_paths {

#ifdef VELKARON_HAVE_AVX2
// _mm256_min_pd(a, b) is (a < b ? a : b): min_pd(k, b) is std::min(b, k);
// max_pd(a, b) is (a > b ? a : b): max_pd(k, b) is std::max(b, k).
__attribute__((target("avx2"))) bool drops_avx2(const Kept &k, double bx1, double by1, double bx2, double by2,
                                                double barea, double thr) {
    const __m256d vx1 = _mm256_set1_pd(bx1), vy1 = _mm256_set1_pd(by1), vx2 = _mm256_set1_pd(bx2),
                  vy2 = _mm256_set1_pd(by2), va = _mm256_set1_pd(barea), vt = _mm256_set1_pd(thr),
                  zero = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= k.n; j += 4) {
        const __m256d iw = _mm256_sub_pd(_mm256_min_pd(_mm256_loadu_pd(&k.x2[j]), vx2),
                                         _mm256_max_pd(_mm256_loadu_pd(&k.x1[j]), vx1));
        const __m256d ih = _mm256_sub_pd(_mm256_min_pd(_mm256_loadu_pd(&k.y2[j]), vy2),
                                         _mm256_max_pd(_mm256_loadu_pd(&k.y1[j]), vy1));
        // Lanes that go on to the ratio: neither extent <= 0 (NaN goes on, as in the plain loop).
        const __m256d skip =
            _mm256_or_pd(_mm256_cmp_pd(iw, zero, _CMP_LE_OQ), _mm256_cmp_pd(ih, zero, _CMP_LE_OQ));
        if (_mm256_movemask_pd(skip) == 0xF) continue;
        const __m256d inter = _mm256_mul_pd(iw, ih);
        const __m256d uni = _mm256_sub_pd(_mm256_add_pd(va, _mm256_loadu_pd(&k.area[j])), inter);
        const __m256d hit = _mm256_and_pd(_mm256_cmp_pd(uni, zero, _CMP_GT_OQ),
                                          _mm256_cmp_pd(_mm256_div_pd(inter, uni), vt, _CMP_GT_OQ));
        if (_mm256_movemask_pd(_mm256_andnot_pd(skip, hit))) return true;
    }
    return drops_scalar(k, j, bx1, by1, bx2, by2, barea, thr);
}
#else
bool drops_avx2(const Kept &k, double bx1, double by1, double bx2, double by2, double barea, double thr) {
    return drops_scalar(k, 0, bx1, by1, bx2, by2, barea, thr);
}
#endif

}  // namespace velkaron::kernels::suppress_paths
