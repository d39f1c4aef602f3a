#include "suppress_paths.hpp"

#include <velkaron/kernels/simd.hpp>
#include <velkaron/kernels/suppress.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace velkaron::kernels {

namespace {

using suppress_paths::Kept;

// A box spanning more cells than this is filed in the list of wide boxes
// (and tested, as a candidate, against every kept box): the grid then holds
// at most this many entries per kept box.
constexpr int64_t kWideCells = 16;

// Grid entries are numbered in int32: at most kWideCells per kept box.
constexpr size_t kGridMaxBoxes = (size_t)INT32_MAX / (kWideCells + 1);

struct Test {
    bool vec;
    double thr;
    bool drops(const Kept &k, double x1, double y1, double x2, double y2, double area) const {
        if (vec) return suppress_paths::drops_avx2(k, x1, y1, x2, y2, area, thr);
        return suppress_paths::drops_scalar(k, 0, x1, y1, x2, y2, area, thr);
    }
};

// Kept boxes by grid cell, for boxes whose corners are all finite. A kept
// box can drop a candidate only where their intervals meet on both axes
// (iw > 0 is min(x2) > max(x1)): it is filed in every cell its box spans, the
// candidate is tested against the cells its own box spans. A box met in
// several cells is tested again; the decision is the same. Boxes of no
// width or height drop nothing and are dropped by nothing, so they are only
// kept. Each cell is a list threaded through one pool of entries (no
// container per cell: filing is an append, and an empty grid costs one
// int32 per cell).
struct Grid {
    int64_t gx, gy;
    double x0, y0, sx, sy;
    Kept all;                                    // every kept box of positive size, for wide candidates
    Kept wide;                                   // kept boxes spanning more than kWideCells cells
    std::vector<int32_t> head;                   // per cell: its last entry, or -1
    std::vector<int32_t> entry_box, entry_next;  // per entry: the box in `all`, the cell's previous entry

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
        head.assign((size_t)(gx * gy), -1);
        all.reserve(n);
    }
    int64_t cx(double v) const {
        return std::min<int64_t>(gx - 1, std::max<int64_t>(0, (int64_t)((v - x0) * sx)));
    }
    int64_t cy(double v) const {
        return std::min<int64_t>(gy - 1, std::max<int64_t>(0, (int64_t)((v - y0) * sy)));
    }
    void file(int64_t x, int64_t y, int32_t box) {
        int32_t &h = head[(size_t)(y * gx + x)];
        entry_box.push_back(box);
        entry_next.push_back(h);
        h = (int32_t)(entry_box.size() - 1);
    }
    // The plain loop's test against the boxes filed in one cell.
    bool cell_drops(int64_t x, int64_t y, double bx1, double by1, double bx2, double by2, double barea,
                    double thr) const {
        for (int32_t e = head[(size_t)(y * gx + x)]; e >= 0; e = entry_next[(size_t)e])
            if (suppress_paths::drops_one(all, (size_t)entry_box[(size_t)e], bx1, by1, bx2, by2, barea, thr))
                return true;
        return false;
    }
};

bool all_finite(const float *boxes, int64_t stride, size_t n) {
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k)
            if (!std::isfinite(boxes[(int64_t)i * stride + k])) return false;
    return true;
}

void nms_flat(const float *boxes, int64_t box_stride, const std::vector<int64_t> &order, const Test &test,
              std::vector<int64_t> &keep) {
    Kept kept;
    kept.reserve(order.size());
    for (int64_t i : order) {
        const float *b = boxes + i * box_stride;
        const double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
        const double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
        if (test.drops(kept, x1, y1, x2, y2, area)) continue;
        keep.push_back(i);
        kept.push(x1, y1, x2, y2, area);
    }
}

void nms_grid(const float *boxes, int64_t box_stride, const std::vector<int64_t> &order, const Test &test,
              std::vector<int64_t> &keep) {
    Grid grid(boxes, box_stride, order.size());
    for (int64_t i : order) {
        const float *b = boxes + i * box_stride;
        const double x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
        const double area = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
        if (!(x2 > x1) || !(y2 > y1)) {
            keep.push_back(i);
            continue;
        }
        const int64_t cx0 = grid.cx(x1), cx1 = grid.cx(x2), cy0 = grid.cy(y1), cy1 = grid.cy(y2);
        const bool wide = (cx1 - cx0 + 1) * (cy1 - cy0 + 1) > kWideCells;
        bool drop;
        if (wide) {
            drop = test.drops(grid.all, x1, y1, x2, y2, area);
        } else {
            drop = test.drops(grid.wide, x1, y1, x2, y2, area);
            for (int64_t gy = cy0; gy <= cy1 && !drop; ++gy)
                for (int64_t gx = cx0; gx <= cx1 && !drop; ++gx)
                    drop = grid.cell_drops(gx, gy, x1, y1, x2, y2, area, test.thr);
        }
        if (drop) continue;
        keep.push_back(i);
        const int32_t box = (int32_t)grid.all.n;
        grid.all.push(x1, y1, x2, y2, area);
        if (wide) {
            grid.wide.push(x1, y1, x2, y2, area);
            continue;
        }
        for (int64_t gy = cy0; gy <= cy1; ++gy)
            for (int64_t gx = cx0; gx <= cx1; ++gx) grid.file(gx, gy, box);
    }
}

}  // namespace

std::vector<int64_t> nms_packed(const float *boxes, int64_t box_stride, const float *scores,
                                int64_t score_stride, size_t n, double iou_threshold,
                                const NmsOptions &options) {
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](int64_t i) { return scores[i * score_stride]; };
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        const float sa = score(a), sb = score(b);
        const bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na || nb) return !na && nb;  // NaN after every number
        return sa > sb;
    });
    const Test test{options.vector && have_avx2(), iou_threshold};
    std::vector<int64_t> keep;
    // Corners that are not all finite (NaN takes branches of its own) cannot
    // be filed by cell: every candidate against every kept box.
    const bool grid =
        options.layout == NmsLayout::grid || (options.layout == NmsLayout::automatic && n >= kNmsGridMin);
    if (grid && n <= kGridMaxBoxes && all_finite(boxes, box_stride, n))
        nms_grid(boxes, box_stride, order, test, keep);
    else
        nms_flat(boxes, box_stride, order, test, keep);
    return keep;
}

}  // namespace velkaron::kernels
