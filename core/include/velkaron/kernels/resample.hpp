// Bilinear resampling of uint8 images with the integer arithmetic of the
// image library the engines resize with, so that the bytes are the same:
// separable convolution with a triangle filter whose support widens with the
// downscale factor, weights normalised per output sample and rounded to 22
// fractional bits, one pass per axis with the intermediate rounded and
// clipped to uint8. Which axis runs first changes the bytes; the caller
// chooses (see pillow_bilinear.hpp, which finds the order the installed
// library takes). Pure C++; callers release the GIL.
#pragma once

#include <velkaron/kernels/image_tensor.hpp>

#include <cstdint>
#include <vector>

namespace velkaron::kernels {

enum class PassOrder : uint8_t { horizontal_first, vertical_first };

// The taps of one axis: output sample i reads inputs first[i] ..
// first[i] + count[i] - 1 with weights[i * ksize ..] (fixed point). The
// vector loops also take each weight split in 11-bit halves, two taps to a
// 32-bit word (pairs[i * npairs + p] holds taps 2p and 2p + 1 as 16-bit
// values, a missing last tap as 0): low halves in pair_lo, high in pair_hi.
struct AxisTaps {
    int64_t in_size = 0, out_size = 0;
    int ksize = 0, npairs = 0;
    std::vector<int32_t> first, count, weights, pair_lo, pair_hi;
};
AxisTaps bilinear_taps(int64_t in_size, int64_t out_size);

// The tap tables of one resize of h x w to out_h x out_w (an axis that keeps
// its size has none), made once and reused for every image of that size.
struct ResizeTaps {
    int64_t in_h = 0, in_w = 0, out_h = 0, out_w = 0;
    AxisTaps vertical, horizontal;
};
ResizeTaps bilinear_resize_taps(int64_t h, int64_t w, int64_t out_h, int64_t out_w);

// Where the rows of the result go: `begin_row(y)` gives the out_w x channels
// bytes to fill for row y, `end_row(y)` is called once they are filled.
struct RowSink {
    virtual uint8_t *begin_row(int64_t y) = 0;
    virtual void end_row(int64_t y) = 0;
    virtual ~RowSink() = default;
};

// Resize `src` (any strides, 1 to 4 channels) to out_h x out_w; both sizes
// at least 1. The same size in both axes copies. `vector`: the AVX2 loops
// where the build and the machine have them (the same bytes either way;
// tests turn them off per call to compare).
void resize_bilinear(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order, RowSink &sink,
                     bool vector = true);

// The same with tap tables made for src's size.
void resize_bilinear(const ImageU8 &src, const ResizeTaps &taps, PassOrder order, RowSink &sink,
                     bool vector = true);

// Into a packed out_h x out_w x channels buffer.
void resize_bilinear_u8(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order, uint8_t *dst,
                        bool vector = true);

// Three-channel images, resized and turned into the channel-first float32
// tensor of hwc_u8_to_chw_f32 (same values) in one pass over the rows:
//   dst[c][y][x] = ((float) resized[y][x][k] / divisor - mean[c]) / stdev[c].
void resize_bilinear_to_chw_f32(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order,
                                bool reverse_channels, float divisor, const float *mean, const float *stdev,
                                float *dst, bool vector = true);

// The same with tap tables made for src's size, and `table`, the
// image_tensor_table of these values (three planes; null: made here).
void resize_bilinear_to_chw_f32(const ImageU8 &src, const ResizeTaps &taps, PassOrder order,
                                bool reverse_channels, float divisor, const float *mean, const float *stdev,
                                const float *table, float *dst, bool vector = true);

}  // namespace velkaron::kernels
