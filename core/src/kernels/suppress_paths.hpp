// The overlap tests of nms_packed (suppress.hpp), the vector one in a source
// of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velkaron::kernels::suppress_paths {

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

// The plain greedy loop's test of kept box j: iw, ih as min/max of the
// corners, no overlap when either is not positive, else IoU above the
// threshold over a positive union. std::min(b, k) is (k < b ? k : b) and
// std::max(b, k) is (b < k ? k : b); NaN coordinates take the same branch here.
inline bool drops_one(const Kept &k, size_t j, double bx1, double by1, double bx2, double by2, double barea,
                      double thr) {
    const double iw = std::min(bx2, k.x2[j]) - std::max(bx1, k.x1[j]);
    const double ih = std::min(by2, k.y2[j]) - std::max(by1, k.y1[j]);
    if (iw <= 0.0 || ih <= 0.0) return false;
    const double inter = iw * ih;
    const double uni = barea + k.area[j] - inter;
    return uni > 0.0 && inter / uni > thr;
}

// The same test of kept boxes from..n.
inline bool drops_scalar(const Kept &k, size_t from, double bx1, double by1, double bx2, double by2,
                         double barea, double thr) {
    for (size_t j = from; j < k.n; ++j)
        if (drops_one(k, j, bx1, by1, bx2, by2, barea, thr)) return true;
    return false;
}

// The same decision as drops_scalar(k, 0, ...), four kept boxes at a time.
// Call only when have_avx2() (simd.hpp).
bool drops_avx2(const Kept &k, double bx1, double by1, double bx2, double by2, double barea, double thr);

}  // namespace velkaron::kernels::suppress_paths
