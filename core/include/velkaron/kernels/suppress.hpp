// Greedy non-maximum suppression. Boxes are n rows of x1, y1, x2, y2 (row
// stride in floats). Rows are visited by descending score, ties by index, NaN
// scores last; a row is dropped when its IoU (in double precision) with an
// already kept row is above `iou_threshold`. Returns the kept indices in
// visiting order, the decisions of the plain greedy loop (each candidate
// against every kept box in turn); memory is O(n). Pure C++; callers release
// the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

// How the kept boxes are searched; every layout gives the same decisions.
enum class NmsLayout {
    automatic,  // flat below kNmsGridMin boxes or with corners that are not all finite, else grid
    flat,       // each candidate against every kept box
    grid,       // kept boxes filed by grid cell (finite corners only; others run flat)
};

// The box count from which the grid pays for filing the kept boxes (measured
// on detector output: below it the flat loop is faster).
constexpr size_t kNmsGridMin = 400;

// Per call, so that tests and benchmarks compare the paths in one process.
struct NmsOptions {
    bool vector = true;  // the AVX2 test where the build and the machine have it
    NmsLayout layout = NmsLayout::automatic;
};

// The kept boxes live in separate x1/y1/x2/y2/area arrays and each candidate
// is tested against four of them at a time (AVX2), the division only where a
// lane overlaps at all. On the grid, a candidate meets only the kept boxes of
// the cells its box spans (boxes elsewhere cannot overlap it); a box that
// spans many cells is filed once, in a list every candidate meets, so the
// grid holds a bounded number of entries per box.
std::vector<int64_t> nms_packed(const float *boxes, int64_t box_stride, const float *scores,
                                int64_t score_stride, size_t n, double iou_threshold,
                                const NmsOptions &options = {});

}  // namespace velkaron::kernels
