/*
 * Converts interleaved 8-bit images to planar float32, computing (byte / divisor - mean) / stdev
 * per channel. The entry point picks one of two routes: tightly packed three-channel images on a
 * CPU with AVX2 go through a vector loop with a scalar tail, and all other input goes through a
 * lookup table built for the call. In the vector route, shuffle masks built once per image pull
 * one channel at a time out of the packed bytes, and three write pointers advance together through
 * the output planes.
 */
#include <velkaron/pixels.hpp>
#include <velkaron/pixels_avx2.hpp>

#include <immintrin.h>

namespace velkaron::kernels {

namespace {

// Byte `offset` of each of four packed 3-byte pixels into the low byte of a 32-bit lane.
__m128i channel_mask(int offset) {
    // For offset 1 the low bytes select source bytes 1, 4, 7 and 10. The 0x80 entries make the
    // shuffle write zero, so each byte arrives already zero-extended to 32 bits.
    alignas(16) int8_t m[16];
    for (int i = 0; i < 4; ++i) {
        m[4 * i] = (int8_t) (3 * i + offset);
        m[4 * i + 1] = m[4 * i + 2] = m[4 * i + 3] = (int8_t) 0x80;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}

// One channel of the eight pixels at p, as float32 lanes; reads p[0..27].
__attribute__((target("avx2"))) inline __m256 channel8(const uint8_t *p, __m128i mask) {
    // The second load starts at byte 12, where pixel 4 begins, so one mask serves both halves.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
    return _mm256_cvtepi32_ps(_mm256_set_m128i(_mm_shuffle_epi8(hi, mask), _mm_shuffle_epi8(lo, mask)));
}

__attribute__((target("avx2"))) void packed_rgb_avx2(const ImageU8 &src, bool reverse_channels, float divisor,
                                                     const float *mean, const float *stdev, float *dst) {
    const int64_t h = src.height, w = src.width;
    const size_t plane = (size_t) (h * w);
    // Output plane c takes source byte o[c]: 0, 1, 2 in order, or 2, 1, 0 when reversed.
    const int o[3] = {reverse_channels ? 2 : 0, 1, reverse_channels ? 0 : 2};
    const __m128i mask[3] = {channel_mask(o[0]), channel_mask(o[1]), channel_mask(o[2])};
    const __m256 vdiv = _mm256_set1_ps(divisor);
    __m256 vmean[3], vstd[3];
    for (int c = 0; c < 3; ++c) {
        vmean[c] = _mm256_set1_ps(mean[c]);
        vstd[c] = _mm256_set1_ps(stdev[c]);
    }
    float *out[3] = {dst, dst + plane, dst + 2 * plane};
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t *row = src.data + y * src.stride_y;
        int64_t x = 0;
        // A block reads four bytes past its eight pixels: stay inside the row.
        for (; 3 * (x + 8) + 4 <= 3 * w; x += 8) {
            const uint8_t *p = row + 3 * x;
            for (int c = 0; c < 3; ++c) {
                const __m256 v = _mm256_div_ps(channel8(p, mask[c]), vdiv);
                _mm256_storeu_ps(out[c] + x, _mm256_div_ps(_mm256_sub_ps(v, vmean[c]), vstd[c]));
            }
        }
        // Divides, subtracts and divides in the same order as the vector block, so pixels round
        // alike on either side of the boundary.
        for (; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                float v = (float) row[3 * x + o[c]] / divisor;
                v = v - mean[c];
                out[c][x] = v / stdev[c];
            }
        // Rows are contiguous within a plane, so each pointer moves by w whatever the source
        // stride is.
        for (float *&d : out) d += w;
    }
}

}  // namespace

void hwc_u8_to_chw_f32_fast(const ImageU8 &src, bool reverse_channels, float divisor, const float *mean,
                            const float *stdev, float *dst) {
    // The CPU is queried once, on the first call.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && src.channels == 3 && src.stride_c == 1 && src.stride_x == 3) {
        packed_rgb_avx2(src, reverse_channels, divisor, mean, stdev, dst);
        return;
    }
    float lut[kPixelLutSize];
    build_pixel_lut(divisor, mean, stdev, lut);
    hwc_u8_lut_to_chw_f32(src, reverse_channels, lut, dst);
}

}  // namespace velkaron::kernels
