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

// Kept boxes, one array per coordinate.
struct Kept {
    std::vector<double> x1, y1, x2, y2, area;
    size_t n = 0;
    void reserve(size_t cap) {
        for (auto *v : {&x1, &y1, &x2, &y2, &area}) v->reserve(cap);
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
inline bool drops_scalar(const Kept &k, size_t from, double bx1, double by1, double bx2, double by2,
                         double barea, double thr) {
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
#endif

bool drops(const Kept &k, bool vec, double x1, double y1, double x2, double y2, double area, double thr) {
#ifdef VELKARON_NMS_AVX2
    if (vec) return drops_avx2(k, x1, y1, x2, y2, area, thr);
#else
    (void)vec;
#endif
    return drops_scalar(k, 0, x1, y1, x2, y2, area, thr);
}

// Kept boxes by grid cell, for boxes whose corners are all finite. A kept
// box can drop a candidate only where their intervals meet on both axes
// (iw > 0 is min(x2) > max(x1)): it goes in every cell its box spans, the
// candidate is tested against the cells its own box spans. A box met in
// several cells is tested again; the decision is the same. Boxes of no
// width or height drop nothing and are dropped by nothing, so they are only
// kept.
struct Grid {
    int64_t gx, gy;
    double x0, y0, sx, sy;
    std::vector<Kept> cells;

    // Cells about the mean box size: a box spans few, and few boxes share one.
    Grid(const float *boxes, int64_t stride, size_t n) {
        double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY, sw = 0.0, sh = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const float *b = boxes + (int64_t)i * stride;
            lx = std::min({lx, (double)b[0], (double)b[2]}), hx = std::max({hx, (double)b[0], (double)b[2]});
            ly = std::min({ly, (double)b[1], (double)b[3]}), hy = std::max({hy, (double)b[1], (double)b[3]});
            sw += std::fabs((double)b[2] - b[0]), sh += std::fabs((double)b[3] - b[1]);
        }
        auto cells_for = [](double range, double mean) {
            if (!(range > 0.0) || !(mean > 0.0)) return (int64_t)1;
            return (int64_t)std::max(1.0, std::min(64.0, range / mean));
        };
        gx = cells_for(hx - lx, sw / (double)n);
        gy = cells_for(hy - ly, sh / (double)n);
        x0 = lx, y0 = ly;
        sx = hx > lx ? (double)gx / (hx - lx) : 0.0;
        sy = hy > ly ? (double)gy / (hy - ly) : 0.0;
        cells.resize((size_t)(gx * gy));
    }
    int64_t cx(double v) const {
        return std::min<int64_t>(gx - 1, std::max<int64_t>(0, (int64_t)((v - x0) * sx)));
    }
    int64_t cy(double v) const {
        return std::min<int64_t>(gy - 1, std::max<int64_t>(0, (int64_t)((v - y0) * sy)));
    }
    Kept &cell(int64_t x, int64_t y) { return cells[(size_t)(y * gx + x)]; }
};

bool all_finite(const float *boxes, int64_t stride, size_t n) {
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k)
            if (!std::isfinite(boxes[(int64_t)i * stride + k])) return false;
    return true;
}

}  // namespace

void set_nms_vector(bool on) { g_vector = on; }

std::vector<int64_t> nms_packed(const float *boxes, int64_t box_stride, const float *scores,
                                int64_t score_stride, size_t n, double iou_threshold) {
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
    // Few boxes, or corners that are not all finite (NaN takes branches of
    // its own): every candidate against every kept box.
    if (n < 64 || !all_finite(boxes, box_stride, n)) {
        Kept kept;
        kept.reserve(n);
        for (int64_t i : order) {
            const float *b = boxes + i * box_stride;
            const double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
            const double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
            if (drops(kept, vec, x1, y1, x2, y2, area, iou_threshold)) continue;
            keep.push_back(i);
            kept.push(x1, y1, x2, y2, area);
        }
        return keep;
    }
    Grid grid(boxes, box_stride, n);
    for (int64_t i : order) {
        const float *b = boxes + i * box_stride;
        const double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
        const double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
        if (!(x2 > x1) || !(y2 > y1)) {
            keep.push_back(i);
            continue;
        }
        const int64_t cx0 = grid.cx(x1), cx1 = grid.cx(x2), cy0 = grid.cy(y1), cy1 = grid.cy(y2);
        bool drop = false;
        for (int64_t gy = cy0; gy <= cy1 && !drop; ++gy)
            for (int64_t gx = cx0; gx <= cx1 && !drop; ++gx)
                drop = drops(grid.cell(gx, gy), vec, x1, y1, x2, y2, area, iou_threshold);
        if (drop) continue;
        keep.push_back(i);
        for (int64_t gy = cy0; gy <= cy1; ++gy)
            for (int64_t gx = cx0; gx <= cx1; ++gx) grid.cell(gx, gy).push(x1, y1, x2, y2, area);
    }
    return keep;
}

}  // namespace velkaron::kernels
