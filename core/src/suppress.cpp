#include <velkaron/suppress.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include <velkaron/simd.hpp>
#ifdef VELKARON_HAVE_AVX2
#define VELKARON_NMS_AVX2 1
#include <immintrin.h>
#endif

namespace velkaron::kernels {

namespace {

bool g_vector = true;

// Kept boxes, one array per coordinate, padded to whole vectors with boxes
// that overlap nothing (an empty interval far away).
struct Kept {
    std::vector<double> x1, y1, x2, y2, area;
    size_t n = 0;
    void reserve(size_t cap) {
        for (auto *v : {&x1, &y1, &x2, &y2, &area}) v->reserve(cap + 4);
    }
    void push(double a, double b, double c, double d, double e) {
        x1.push_back(a), y1.push_back(b), x2.push_back(c), y2.push_back(d), area.push_back(e);
        ++n;
    }
};

// The test of the scalar reference: iw, ih as min/max of the corners, no
// overlap when either is not positive, else IoU above the threshold over a
// positive union. std::min(b, k) is (k < b ? k : b) and std::max(b, k) is
// (b < k ? k : b); NaN coordinates take the same branch here.
inline bool drops_scalar(const Kept &k, size_t from, double bx1, double by1, double bx2, double by2, double barea,
                         double thr) {
    for (size_t j = from; j < k.n; ++j) {
        const double iw = std::min(bx2, k.x2[j]) - std::max(bx1, k.x1[j]);
        const double ih = std::min(by2, k.y2[j]) - std::max(by1, k.y1[j]);
        if (iw <= 0.0 || ih <= 0.0) continue;
        const double inter = iw * ih;
        const double uni = barea + k.area[j] - inter;
        if (uni > 0.0 && inter / uni > thr) return true;
    }
    return false;
}

#ifdef VELKARON_NMS_AVX2
bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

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
        // Lanes that go on to the ratio: neither extent <= 0 (NaN goes on, as in the reference).
        const __m256d skip = _mm256_or_pd(_mm256_cmp_pd(iw, zero, _CMP_LE_OQ), _mm256_cmp_pd(ih, zero, _CMP_LE_OQ));
        if (_mm256_movemask_pd(skip) == 0xF) continue;
        const __m256d inter = _mm256_mul_pd(iw, ih);
        const __m256d uni = _mm256_sub_pd(_mm256_add_pd(va, _mm256_loadu_pd(&k.area[j])), inter);
        const __m256d hit = _mm256_and_pd(_mm256_cmp_pd(uni, zero, _CMP_GT_OQ),
                                          _mm256_cmp_pd(_mm256_div_pd(inter, uni), vt, _CMP_GT_OQ));
        if (_mm256_movemask_pd(_mm256_andnot_pd(skip, hit))) return true;
    }
    return drops_scalar(k, j, bx1, by1, bx2, by2, barea, thr);
}
#endif

}  // namespace

void set_nms_vector(bool on) { g_vector = on; }

std::vector<int64_t> nms_packed(const float *boxes, int64_t box_stride, const float *scores, int64_t score_stride,
                                size_t n, double iou_threshold) {
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](int64_t i) { return scores[i * score_stride]; };
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        const float sa = score(a), sb = score(b);
        const bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na || nb) return !na && nb;  // NaN after every number
        return sa > sb;
    });
#ifdef VELKARON_NMS_AVX2
    const bool vec = g_vector && have_avx2();
#else
    const bool vec = false;
#endif
    std::vector<int64_t> keep;
    Kept kept;
    kept.reserve(n);
    for (int64_t i : order) {
        const float *b = boxes + i * box_stride;
        const double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
        const double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
#ifdef VELKARON_NMS_AVX2
        const bool drop = vec ? drops_avx2(kept, x1, y1, x2, y2, area, iou_threshold)
                              : drops_scalar(kept, 0, x1, y1, x2, y2, area, iou_threshold);
#else
        (void) vec;
        const bool drop = drops_scalar(kept, 0, x1, y1, x2, y2, area, iou_threshold);
#endif
        if (drop) continue;
        keep.push_back(i);
        kept.push(x1, y1, x2, y2, area);
    }
    return keep;
}

}  // namespace velkaron::kernels
