// Element-wise array kernels of the image preprocessing: mean/std
// normalisation and rescaling by a factor, each one pass over a strided buffer
// of any numeric element type, with the finiteness test folded into the pass.
// Plain pointers, sizes and byte strides; no Python. Callers release the GIL.
//
// The arithmetic is the one NumPy performs for the same expression: every
// element is converted to float64 as `astype(np.float64)` converts it, then
// subtracted and divided (normalise), or multiplied in the array's own float
// type for float16/float32 input and in float64 otherwise (rescale).
#pragma once

#include <velkaron/kernels/elements.hpp>

#include <cstddef>
#include <cstdint>

namespace velkaron::kernels {

// A height x width x channels view; strides in bytes. A 2-D image is passed as
// channels 1 with stride_c 0.
struct HwcView {
    const char *data;
    Elem type;
    int64_t height, width, channels;
    int64_t stride_y, stride_x, stride_c;
};

// dst (height x width x out_channels, contiguous float64):
//   dst[y][x][k] = ((double) src[y][x][channels == 1 ? 0 : k] - mean[k']) / stdev[k'']
// where k' = k when n_mean == out_channels and 0 when n_mean == 1 (same for
// stdev): NumPy's broadcasting of (h, w, c) against (1, 1, n). The caller has
// checked that the shapes broadcast to out_channels. Returns true when every
// result element is finite.
bool normalize_hwc(const HwcView &src, const double *mean, int64_t n_mean, const double *stdev,
                   int64_t n_stdev, int64_t out_channels, double *dst);

// An N-dimensional view; strides in bytes.
struct NdView {
    const char *data;
    Elem type;
    int ndim;
    const int64_t *shape;
    const int64_t *strides;
};

// The element type of `src * factor` under NumPy's rules for an array times a
// Python float: float16 and float32 keep their type, every other type gives
// float64. (Long double is not handled here.)
Elem rescale_result(Elem src);

// dst (contiguous, C order, of type rescale_result(src.type); float16 as its
// bit pattern) = src * factor. float16/float32 input multiplies by the factor
// rounded to that type, in that type, as NumPy does. Returns true when every
// result element is finite.
bool rescale(const NdView &src, double factor, void *dst);

// True when every element of a float32 view is finite.
bool all_finite_f32(const NdView &src);

}  // namespace velkaron::kernels
