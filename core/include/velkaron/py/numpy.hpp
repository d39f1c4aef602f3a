// NumPy interop for the binding layer: arrays that own a kernel's output,
// arrays a kernel may read, and the float32 exp NumPy runs here.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace velkaron::py {
namespace nb = nanobind;

// The buffer of `arr`, an array a kernel is about to fill with exactly `shape`
// float32 elements. `arr` comes from a module's np.empty, which callers may
// replace: anything but a C-contiguous float32 array of that very shape is
// refused (ValueError for another shape), never written past. The buffer
// lives as long as `arr`.
float *f32_buffer(nb::handle arr, std::initializer_list<size_t> shape);

// A new C-contiguous NumPy array that owns `data` (moved in).
template <typename T>
nb::ndarray<nb::numpy, T> numpy_from_vector(std::vector<T> &&data, std::initializer_list<size_t> shape) {
    auto *owned = new std::vector<T>(std::move(data));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape, owner);
}

// A new uninitialised C-contiguous float32 NumPy array; `out` receives its buffer.
nb::object numpy_empty_f32(std::initializer_list<size_t> shape, float *&out);

// A new uninitialised C-contiguous NumPy array of `shape` and element type
// `dtype` whose memory comes from a pool of large buffers (spares the page faults
// of fresh memory for each array of the same size); `out`
// receives its buffer. Call with the GIL held: it serialises the pool's
// acquire here and its release by the array's owner.
nb::object pooled_array(const std::vector<int64_t> &shape, nb::dlpack::dtype dtype, void *&out);

// The element type of IEEE floats of `bits` bits (16, 32 or 64).
nb::dlpack::dtype float_dtype(uint8_t bits);

// numpy.ascontiguousarray(obj, dtype=<name>): the buffer a kernel may read.
nb::object numpy_contiguous(nb::handle obj, const char *dtype);

// A float32 NumPy array held in the other byte order (">f4" here) as a native
// float32 copy; any other object unchanged. Models may answer in either order,
// the kernels read native order only.
nb::object native_f32(nb::handle obj);

// Probe np.exp on a float32 grid over the range softmax uses and make the
// decoding kernels' exp the one that gives the same bits (NumPy's vectorised
// loop, or libm's expf where NumPy falls back to it). Call once from a
// module's initialiser. The probe runs once per process: the answer is kept
// for NumPy's version and `numpy.exp`, and a later call with the same ones
// (in any module) sets the kernels by it without probing.
void match_numpy_exp();

}  // namespace velkaron::py
