#include "resample_paths.hpp"

#include <velkaron/kernels/simd.hpp>

#include <algorithm>
#include <cstring>

#ifdef VELKARON_HAVE_AVX2
#include <immintrin.h>
#endif

namespace velkaron::kernels::resample_paths {

#ifdef VELKARON_HAVE_AVX2
// Shifted sums pack to bytes with unsigned saturation, which is clip8.
__attribute__((target("avx2"))) void vrow_avx2(const uint8_t *base, int64_t stride_y, const int32_t *k,
                                               int64_t n, int64_t nbytes, uint8_t *out) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    int64_t j = 0;
    for (; j + 16 <= nbytes; j += 16) {
        __m256i a = half, b = half;
        const uint8_t *p = base + j;
        for (int64_t t = 0; t < n; ++t, p += stride_y) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m256i kv = _mm256_set1_epi32(k[t]);
            a = _mm256_add_epi32(a, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(v), kv));
            b = _mm256_add_epi32(b, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)), kv));
        }
        // Shifted sums lie in [-512, 511]: the two saturating packs are clip8.
        __m256i w = _mm256_packus_epi32(_mm256_srai_epi32(a, kBits), _mm256_srai_epi32(b, kBits));
        w = _mm256_permute4x64_epi64(w, 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j),
                         _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)));
    }
    for (; j < nbytes; ++j) {
        int32_t acc = kHalf;
        for (int64_t t = 0; t < n; ++t) acc += (int32_t)base[t * stride_y + j] * k[t];
        out[j] = clip8(acc);
    }
}

namespace {

// Eight bytes at p in the low half; `whole` reads them directly, otherwise
// only the `avail` bytes the row still has (the rest 0).
template <bool whole>
inline __m128i bytes8(const uint8_t *p, int64_t avail) {
    if (whole) return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(b, p, (size_t)std::min<int64_t>(avail, 8));
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b));
}

// Output pixel i of four rows of three-byte pixels. Two taps a step: the
// pixels' channels interleaved tap by tap as 16-bit lanes, multiplied and
// summed in pairs (madd) with the low and the high halves of the weights;
// hi * 2^11 + lo + rounding is the exact 32-bit sum of the scalar loop.
template <int P, bool whole>
__attribute__((target("avx2"))) inline void hpixel4_rgb(const uint8_t *const *in, uint8_t *const *out,
                                                        int64_t i, const AxisTaps &t, int64_t row_bytes) {
    // Pixels of P = 3 or 4 bytes (the fourth unused): channel c of the two
    // taps at bytes c and P + c.
    const __m128i interleave = P == 3 ? _mm_setr_epi8(0, 3, 1, 4, 2, 5, 6, 7, 8, 11, 9, 12, 10, 13, 14, 15)
                                      : _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const int32_t *plo = &t.pair_lo[(size_t)i * t.npairs], *phi = &t.pair_hi[(size_t)i * t.npairs];
    const int64_t x0 = t.first[i], np = (t.count[i] + 1) / 2;
    __m256i lo01 = _mm256_setzero_si256(), hi01 = lo01, lo23 = lo01, hi23 = lo01;
    for (int64_t p = 0; p < np; ++p) {
        const int64_t off = P * (x0 + 2 * p), avail = row_bytes - off;
        const __m128i r01 =
            _mm_unpacklo_epi64(bytes8<whole>(in[0] + off, avail), bytes8<whole>(in[1] + off, avail));
        const __m128i r23 =
            _mm_unpacklo_epi64(bytes8<whole>(in[2] + off, avail), bytes8<whole>(in[3] + off, avail));
        const __m256i v01 = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(r01, interleave));
        const __m256i v23 = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(r23, interleave));
        const __m256i wl = _mm256_set1_epi32(plo[p]), wh = _mm256_set1_epi32(phi[p]);
        lo01 = _mm256_add_epi32(lo01, _mm256_madd_epi16(v01, wl));
        hi01 = _mm256_add_epi32(hi01, _mm256_madd_epi16(v01, wh));
        lo23 = _mm256_add_epi32(lo23, _mm256_madd_epi16(v23, wl));
        hi23 = _mm256_add_epi32(hi23, _mm256_madd_epi16(v23, wh));
    }
    const __m256i half = _mm256_set1_epi32(kHalf);
    __m256i a01 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi01, 11), lo01), half);
    __m256i a23 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi23, 11), lo23), half);
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(255);
    a01 = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a01, kBits), zero), top);
    a23 = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a23, kBits), zero), top);
    // Lane bytes 0, 4, 8 of each 128-bit half: one pixel of one row.
    const __m256i pick = _mm256_setr_epi8(0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                          0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    a01 = _mm256_shuffle_epi8(a01, pick);
    a23 = _mm256_shuffle_epi8(a23, pick);
    const uint32_t px[4] = {(uint32_t)_mm256_extract_epi32(a01, 0), (uint32_t)_mm256_extract_epi32(a01, 4),
                            (uint32_t)_mm256_extract_epi32(a23, 0), (uint32_t)_mm256_extract_epi32(a23, 4)};
    for (int r = 0; r < 4; ++r) std::memcpy(out[r] + 3 * i, &px[r], 3);
}

template <int P>
__attribute__((target("avx2"))) void hrows4_rgb(const uint8_t *const *in, uint8_t *const *out, int64_t width,
                                                const AxisTaps &t) {
    const int64_t row_bytes = P * width - (P - 3);  // the last pixel's unused byte is not read
    for (int64_t i = 0; i < t.out_size; ++i) {
        // The last step reads eight bytes from its first pixel on.
        const int64_t last = P * (t.first[i] + 2 * ((t.count[i] + 1) / 2 - 1));
        if (last + 8 <= row_bytes)
            hpixel4_rgb<P, true>(in, out, i, t, row_bytes);
        else
            hpixel4_rgb<P, false>(in, out, i, t, row_bytes);
    }
}

}  // namespace

void hrows4_rgb_avx2(int pixel_bytes, const uint8_t *const *in, uint8_t *const *out, int64_t width,
                     const AxisTaps &t) {
    (pixel_bytes == 3 ? hrows4_rgb<3> : hrows4_rgb<4>)(in, out, width, t);
}
#else
void vrow_avx2(const uint8_t *, int64_t, const int32_t *, int64_t, int64_t, uint8_t *) {}

void hrows4_rgb_avx2(int, const uint8_t *const *, uint8_t *const *, int64_t, const AxisTaps &) {}
#endif

}  // namespace velkaron::kernels::resample_paths
