#include "buffer_pool.hpp"
#include "shared_answer.hpp"

#include <velkaron/kernels/decoding.hpp>
#include <velkaron/py/numpy.hpp>
#include <velkaron/py/py.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace velkaron::py {
using namespace nb::literals;

nb::object numpy_empty_f32(std::initializer_list<size_t> shape, float *&out) {
    size_t count = 1;
    for (size_t s : shape) count *= s;
    std::vector<float> buf(count);
    out = buf.data();  // stays valid: the vector's buffer moves with it
    return nb::cast(numpy_from_vector<float>(std::move(buf), shape));
}

namespace {
std::string shape_text(const size_t *shape, size_t ndim) {
    std::string s = "(";
    for (size_t i = 0; i < ndim; ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (ndim == 1 ? ",)" : ")");
}
}  // namespace

float *f32_buffer(nb::handle arr, std::initializer_list<size_t> shape) {
    nb::ndarray<float, nb::c_contig, nb::device::cpu> a = nb::cast<decltype(a)>(arr, false);
    std::vector<size_t> got(a.ndim());
    for (size_t i = 0; i < got.size(); ++i) got[i] = a.shape(i);
    if (!std::equal(got.begin(), got.end(), shape.begin(), shape.end()))
        raise_plain(PyExc_ValueError, "np.empty answered an array of shape " +
                                          shape_text(got.data(), got.size()) + ", not " +
                                          shape_text(shape.begin(), shape.size()));
    return a.data();
}

// The pool has no lock of its own: acquire runs with the GIL held, and the
// owner's deleter runs when the array is freed, under the GIL that nanobind
// takes for it.
#ifdef Py_GIL_DISABLED
#error "the buffer pool relies on the GIL to serialise acquire and release"
#endif
nb::object pooled_array(const std::vector<int64_t> &shape, nb::dlpack::dtype dtype, void *&out) {
    std::vector<size_t> dims(shape.begin(), shape.end());
    size_t count = 1;
    for (size_t d : dims) count *= d;
    void *buf = pool::acquire(count * (dtype.bits / 8));
    nb::capsule owner(buf, [](void *p) noexcept { pool::release(p); });
    nb::ndarray<nb::numpy> arr(buf, dims.size(), dims.data(), owner, nullptr, dtype);
    out = buf;
    return nb::cast(arr);
}

nb::dlpack::dtype float_dtype(uint8_t bits) {
    return nb::dlpack::dtype{(uint8_t)nb::dlpack::dtype_code::Float, bits, 1};
}

nb::object numpy_contiguous(nb::handle obj, const char *dtype) {
    return import("numpy").attr("ascontiguousarray")(obj, nb::arg("dtype") = dtype);
}

nb::object native_f32(nb::handle obj) {
    nb::object np = import("numpy");
    int is_array = PyObject_IsInstance(obj.ptr(), np.attr("ndarray").ptr());
    if (is_array < 0) throw nb::python_error();
    if (!is_array) return nb::borrow(obj);
    nb::object dt = obj.attr("dtype");
    if (!dt.attr("kind").equal(nb::str("f")) || !dt.attr("itemsize").equal(nb::int_(4)) ||
        truthy(dt.attr("isnative")))
        return nb::borrow(obj);
    return numpy_contiguous(obj, "float32");
}

namespace {
// Which exp gives np.exp's bits on a float32 grid over the range softmax uses.
decoding::ExpSource probe_exp(nb::handle np) {
    // Every float32 step from -104 to 0 would be slow; a dense grid with odd
    // spacing meets both algorithms' differences (about one value in ten).
    nb::object grid = np.attr("linspace")(-104.0, 0.5, 20011, "dtype"_a = np.attr("float32"));
    nb::object expected = np.attr("exp")(grid);
    auto xs = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(grid);
    auto ys = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(expected);
    auto same = [&](auto &&f) {
        for (size_t i = 0; i < xs.shape(0); ++i) {
            float got = f(xs.data()[i]), want = ys.data()[i];
            if (std::memcmp(&got, &want, sizeof got) != 0) return false;
        }
        return true;
    };
    decoding::set_exp_source(decoding::ExpSource::Vector);
    if (same([](float x) { return decoding::exp_f32(x); })) return decoding::ExpSource::Vector;
    if (same([](float x) { return std::exp(x); })) return decoding::ExpSource::Libm;
    return decoding::ExpSource::Vector;
}
}  // namespace

void match_numpy_exp() {
    nb::object np = import("numpy");
    // The answer holds for this NumPy and its exp; each copy of core sets its own kernels by it.
    nb::object key = nb::make_tuple(nb::str(nb::getattr(np, "__version__", nb::str(""))), np.attr("exp"));
    const std::optional<int> known = shared_answer::find("numpy exp", key, 0, 1);
    const decoding::ExpSource source = known ? (decoding::ExpSource)*known : probe_exp(np);
    if (!known) shared_answer::store("numpy exp", key, (int)source);
    decoding::set_exp_source(source);
}

}  // namespace velkaron::py
