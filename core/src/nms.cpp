/*
 * Greedy suppression of overlapping boxes: indices are sorted by descending score, then each box
 * is compared with those already kept and survives only if none overlaps it too much. Strides
 * count floats, so boxes and scores may share one interleaved array. The result holds input
 * indices, best score first.
 */
#include <velkaron/suppress.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velkaron::kernels {

std::vector<int64_t> nms(const float *boxes, int64_t box_stride, const float *scores, int64_t score_stride,
                         size_t n, double iou_threshold) {
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](int64_t i) { return scores[i * score_stride]; };
    // The sort is stable, so of equal scores the lower index goes first.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        float sa = score(a), sb = score(b);
        bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na || nb) return !na && nb;  // NaN after every number
        return sa > sb;
    });

    struct Box {
        double x1, y1, x2, y2, area;
    };
    auto box = [&](int64_t i) {
        const float *b = boxes + i * box_stride;
        double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
        double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
        return Box{x1, y1, x2, y2, area};
    };

    std::vector<int64_t> keep;
    std::vector<Box> kept;
    for (int64_t i : order) {
        Box b = box(i);
        bool drop = false;
        for (const Box &k : kept) {
            double iw = std::min(b.x2, k.x2) - std::max(b.x1, k.x1);
            double ih = std::min(b.y2, k.y2) - std::max(b.y1, k.y1);
            if (iw <= 0.0 || ih <= 0.0) continue;
            double inter = iw * ih;
            double uni = b.area + k.area - inter;
            // Corners (0, 0, 10, 10) and (5, 0, 15, 10) give inter 50 and uni 150, a ratio of 1/3:
            // dropped at threshold 0.3, kept at 0.5.
            if (uni > 0.0 && inter / uni > iou_threshold) {
                drop = true;
                break;
            }
        }
        if (!drop) {
            keep.push_back(i);
            kept.push_back(b);
        }
    }
    return keep;
}

}  // namespace velkaron::kernels
