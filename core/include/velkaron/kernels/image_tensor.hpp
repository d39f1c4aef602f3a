// Image to tensor: a uint8 image (height x width x channels, any strides) to
// the channel-first float32 planes an engine feeds its network, with channel
// reversal, scaling and mean/std normalisation fused into one pass. Plain
// pointers and strides, no Python; callers release the GIL around it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkaron::kernels {

// A height x width x channels uint8 image; strides are in bytes.
struct ImageU8 {
    const uint8_t *data;
    int64_t height, width, channels;
    int64_t stride_y, stride_x, stride_c;
};

// The ways hwc_u8_to_chw_f32 can run; every one gives the same values.
enum class ImagePath {
    automatic,  // the fastest that applies
    vector,     // AVX2, eight pixels at a time: three planes from pixels packed in 3 or 4 bytes
    table,      // the 256 values of each plane computed once, then looked up: up to four planes
    scalar,     // the formula per value: any image
};

struct TensorSpec {
    int64_t planes;         // planes written, 1 <= planes <= image channels
    bool reverse_channels;  // plane c reads channel C-1-c instead of channel c
    float divisor;          // 255 gives values in 0..1
    const float *mean;      // `planes` values each, or both null: no mean/std step
    const float *stdev;
    ImagePath path = ImagePath::automatic;  // tests and benchmarks force one
    int64_t plane_stride = 0;               // floats from one plane to the next; 0: height * width (the
                                            // fused resize writes row by row into a taller tensor)
    const float *table = nullptr;           // image_tensor_table(tensor), made once by a caller
                                            // converting row by row, so no row builds its own
};

// dst (planes x height x width, contiguous unless plane_stride is set):
//   dst[c][y][x] = ((float) src[y][x][k] / divisor - mean[c]) / stdev[c]
//   dst[c][y][x] = (float) src[y][x][k] / divisor            (no mean/stdev)
// with k = C-1-c when reverse_channels, else k = c. Every step is a float32
// operation, matching NumPy's float32 arithmetic value for value. A forced
// path that does not apply (no AVX2 in the machine or the build, another
// layout) runs as automatic. Returns the path taken.
ImagePath hwc_u8_to_chw_f32(const ImageU8 &src, const TensorSpec &tensor, float *dst);

// The table path's table, for callers that convert rows one at a time (the
// fused resize; pass it in tensor.table): table[c * 256 + v] is the value plane
// c gives the byte v. tensor.planes <= kTablePlanes; `table` holds
// 256 * tensor.planes floats.
constexpr int64_t kTablePlanes = 4;
void image_tensor_table(const TensorSpec &tensor, float *table);

}  // namespace velkaron::kernels
