/*
 * Writes an interleaved 8-bit image as consecutive float32 planes, each value only divided by the
 * divisor, walking the source through its strides.
 */
#include <velkaron/planes.hpp>

namespace velkaron::kernels {

void hwc_u8_to_chw_scaled(const ImageU8 &src, bool reverse_channels, float divisor, float *dst) {
    const int64_t h = src.height, w = src.width, nc = src.channels;
    for (int64_t c = 0; c < nc; ++c) {
        // Reversed with three channels, plane 0 reads channel 2.
        const int64_t k = reverse_channels ? nc - 1 - c : c;
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t *row = src.data + y * src.stride_y + k * src.stride_c;
            for (int64_t x = 0; x < w; ++x) *dst++ = (float) row[x * src.stride_x] / divisor;
        }
    }
}

}  // namespace velkaron::kernels
