/*
 * Converts interleaved 8-bit pixels to three float planes by table lookup, so the arithmetic runs
 * once per byte value and channel instead of once per pixel. The table from build_pixel_lut must
 * be filled before hwc_u8_lut_to_chw_f32 reads it.
 */
#include <velkaron/pixels.hpp>

namespace velkaron::kernels {

void build_pixel_lut(float divisor, const float *mean, const float *stdev, float *lut) {
    uint8_t ramp[256 * 3];
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c) ramp[v * 3 + c] = (uint8_t) v;
    // Pixel v of this single row holds v in all three channels, so the planar output is the table
    // itself: channel c's result for v lands at lut[c * 256 + v].
    const ImageU8 row{ramp, 1, 256, 3, 256 * 3, 3, 1};
    hwc_u8_to_chw_f32(row, false, divisor, mean, stdev, lut);
}

void hwc_u8_lut_to_chw_f32(const ImageU8 &src, bool reverse_channels, const float *lut, float *dst) {
    const int64_t h = src.height, w = src.width, nc = src.channels;
    const size_t plane = (size_t) (h * w);
    // Reversal changes only which source channel is read; each table stays with its output plane,
    // l0 with d0.
    const int64_t k0 = reverse_channels ? nc - 1 : 0, k1 = reverse_channels ? nc - 2 : 1,
                  k2 = reverse_channels ? nc - 3 : 2;
    const float *l0 = lut, *l1 = lut + 256, *l2 = lut + 512;
    float *d0 = dst, *d1 = dst + plane, *d2 = dst + 2 * plane;
    if (nc == 3 && src.stride_c == 1 && src.stride_x == 3) {
        // Packed rows, the common case: fixed offsets let the compiler unroll.
        const int o0 = reverse_channels ? 2 : 0, o2 = reverse_channels ? 0 : 2;
        for (int64_t y = 0; y < h; ++y) {
            // Each row starts afresh from stride_y, which skips any padding after the last pixel.
            const uint8_t *px = src.data + y * src.stride_y;
            for (int64_t x = 0; x < w; ++x, px += 3) {
                d0[x] = l0[px[o0]];
                d1[x] = l1[px[1]];
                d2[x] = l2[px[o2]];
            }
            d0 += w;
            d1 += w;
            d2 += w;
        }
        return;
    }
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t *row = src.data + y * src.stride_y;
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t *px = row + x * src.stride_x;
            *d0++ = l0[px[k0 * src.stride_c]];
            *d1++ = l1[px[k1 * src.stride_c]];
            *d2++ = l2[px[k2 * src.stride_c]];
        }
    }
}

}  // namespace velkaron::kernels
