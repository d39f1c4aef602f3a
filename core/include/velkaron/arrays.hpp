// NumPy array helpers for the binding layer.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace velkaron {
namespace nb = nanobind;

// A new C-contiguous NumPy array that owns `data` (moved in).
template <typename T>
nb::ndarray<nb::numpy, T> numpy_from_vector(std::vector<T> &&data, std::initializer_list<size_t> shape) {
    auto *owned = new std::vector<T>(std::move(data));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape, owner);
}

// A new uninitialised C-contiguous float32 NumPy array; `out` receives its buffer.
nb::object numpy_empty_f32(std::initializer_list<size_t> shape, float *&out);

// numpy.ascontiguousarray(obj, dtype=<name>): the buffer a kernel may read.
nb::object numpy_contiguous(nb::handle obj, const char *dtype);

}  // namespace velkaron
