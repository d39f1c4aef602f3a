#include "image_tensor_paths.hpp"

#include <velkaron/kernels/simd.hpp>

#ifdef VELKARON_HAVE_AVX2
#include <immintrin.h>
#endif

namespace velkaron::kernels::image_paths {

#ifdef VELKARON_HAVE_AVX2
namespace {

// Byte `offset` of each of four packed 3-byte pixels into the low byte of a 32-bit lane.
__m128i channel_mask(int offset) {
    alignas(16) int8_t m[16];
    for (int i = 0; i < 4; ++i) {
        m[4 * i] = (int8_t)(3 * i + offset);
        m[4 * i + 1] = m[4 * i + 2] = m[4 * i + 3] = (int8_t)0x80;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}

// One channel of the eight 3-byte pixels at p, as 32-bit lanes; reads p[0..27].
__attribute__((target("avx2"))) inline __m256i rgb_channel8(const uint8_t *p, __m128i mask) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
    return _mm256_set_m128i(_mm_shuffle_epi8(hi, mask), _mm_shuffle_epi8(lo, mask));
}

// Byte `offset` of the eight 4-byte pixels at p, as 32-bit lanes; reads p[0..31].
__attribute__((target("avx2"))) inline __m256i rgbx_channel8(const uint8_t *p, int offset) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return _mm256_and_si256(_mm256_srlv_epi32(px, _mm256_set1_epi32(8 * offset)), _mm256_set1_epi32(0xff));
}

// Three channels in pixels of kBytes bytes (3 or 4, the fourth unused); no
// mean/stdev is mean 0 and stdev 1, which leave every value as it is.
template <int kBytes>
__attribute__((target("avx2"))) void packed_avx2(const ImageU8 &src, const TensorSpec &tensor, float *dst) {
    static const float kZero[3] = {0.0f, 0.0f, 0.0f}, kOne[3] = {1.0f, 1.0f, 1.0f};
    const bool reverse_channels = tensor.reverse_channels;
    const float divisor = tensor.divisor;
    const float *mean = tensor.mean ? tensor.mean : kZero, *stdev = tensor.mean ? tensor.stdev : kOne;
    constexpr int64_t kBlockRead = kBytes == 3 ? 28 : 32;  // bytes read for a block of eight pixels
    const int64_t h = src.height, w = src.width;
    const size_t plane = (size_t)(tensor.plane_stride ? tensor.plane_stride : h * w);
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
        // Blocks stay inside the row's own bytes; the rest goes one pixel at a time.
        for (; kBytes * x + kBlockRead <= kBytes * w; x += 8) {
            const uint8_t *p = row + kBytes * x;
            for (int c = 0; c < 3; ++c) {
                const __m256i lanes = kBytes == 3 ? rgb_channel8(p, mask[c]) : rgbx_channel8(p, o[c]);
                const __m256 v = _mm256_div_ps(_mm256_cvtepi32_ps(lanes), vdiv);
                _mm256_storeu_ps(out[c] + x, _mm256_div_ps(_mm256_sub_ps(v, vmean[c]), vstd[c]));
            }
        }
        for (; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                float v = (float)row[kBytes * x + o[c]] / divisor;
                v = v - mean[c];
                out[c][x] = v / stdev[c];
            }
        for (float *&d : out) d += w;
    }
}

}  // namespace
#endif

bool vector_path(const ImageU8 &src, const TensorSpec &tensor, float *dst) {
#ifdef VELKARON_HAVE_AVX2
    if (have_avx2() && tensor.planes == 3 && src.channels == 3 && src.stride_c == 1 &&
        (src.stride_x == 3 || src.stride_x == 4)) {
        (src.stride_x == 3 ? packed_avx2<3> : packed_avx2<4>)(src, tensor, dst);
        return true;
    }
#else
    (void)src, (void)tensor, (void)dst;
#endif
    return false;
}

}  // namespace velkaron::kernels::image_paths
