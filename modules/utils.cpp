// velkaron_anpr.utils: non-maximum suppression for the detectors.
#include <velkaron/py/gil.hpp>
#include <velkaron/py/module.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/py.hpp>
#include <velkaron/kernels/suppress.hpp>

namespace nb = nanobind;
using namespace velkaron::py;

namespace {

using F32Matrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using F32Vector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Converts the inputs, rejects mismatched shapes, then hands raw float pointers to the kernel and
// wraps the kept indices as a one-dimensional int64 array.
nb::object nms(nb::handle boxes_in, nb::handle scores_in, nb::handle iou_in) {
    double iou = to_f64(iou_in);
    nb::object boxes_obj = numpy_contiguous(boxes_in, "float32");
    nb::object scores_obj = numpy_contiguous(scores_in, "float32");
    // Tested before the shape checks because an empty Python list becomes shape (0,), which the
    // two-dimensional cast would refuse. If just one input is empty, the checks below still apply.
    if (nb::cast<size_t>(boxes_obj.attr("size")) == 0 && nb::cast<size_t>(scores_obj.attr("size")) == 0)
        return nb::cast(numpy_from_vector<int64_t>({}, {0}));
    F32Matrix boxes;
    F32Vector scores;
    // The cast must succeed before shape(1) is read; the order of the || operands ensures that.
    if (!nb::try_cast(boxes_obj, boxes) || boxes.shape(1) != 4)
        raise_plain(PyExc_ValueError, "boxes must be an array of shape (N, 4)");
    if (!nb::try_cast(scores_obj, scores))
        raise_plain(PyExc_ValueError, "scores must be an array of shape (N,)");
    // The kernel gets a single row count, taken from boxes, so the scores must match it.
    if (scores.shape(0) != boxes.shape(0))
        raise_plain(PyExc_ValueError, "boxes and scores must have the same number of rows");
    std::vector<int64_t> keep;
    {
        // No Python object may be touched in this block; boxes_obj and scores_obj keep the buffers
        // alive, and the lock returns before the result array is built.
        GilRelease unlocked;
        keep = kernels::nms_packed(boxes.data(), 4, scores.data(), 1, boxes.shape(0), iou);
    }
    // Taken before the move, which may leave keep empty; three kept rows give shape {3}.
    size_t n = keep.size();
    return nb::cast(numpy_from_vector<int64_t>(std::move(keep), {n}));
}

}  // namespace

VELKARON_MODULE(utils, m) {
    m.doc() = "Helpers shared by the detectors.";
    m.def("nms", &nms, nb::arg("boxes"), nb::arg("scores"), nb::arg("iou_threshold"),
          nb::sig(
              "def nms(boxes: numpy.ndarray, scores: numpy.ndarray, iou_threshold: float) -> numpy.ndarray"),
          "nms(boxes, scores, iou_threshold) -> int64 array\n\n"
          "Greedy non-maximum suppression. Rows are taken by descending score (ties by\n"
          "index, NaN scores last); a row whose IoU with a kept row is above the\n"
          "threshold is dropped. Returns the kept row indices in that order.");
}
