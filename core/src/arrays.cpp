/*
 * Builds float32 arrays for kernels to fill and turns Python objects into contiguous ones they can
 * read; an empty shape gives one element, the product's starting value.
 */
#include <velkaron/arrays.hpp>
#include <velkaron/py.hpp>

namespace velkaron {

nb::object numpy_empty_f32(std::initializer_list<size_t> shape, float *&out) {
    size_t count = 1;
    for (size_t s : shape) count *= s;
    std::vector<float> buf(count);
    out = buf.data();  // stays valid: the vector's buffer moves with it
    return nb::cast(numpy_from_vector<float>(std::move(buf), shape));
}

nb::object numpy_contiguous(nb::handle obj, const char *dtype) {
    return import("numpy").attr("ascontiguousarray")(obj, nb::arg("dtype") = dtype);
}

}  // namespace velkaron
