#include <velkaron/resample.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <velkaron/simd.hpp>
#ifdef VELKARON_HAVE_AVX2
#define VELKARON_RESAMPLE_AVX2 1
#include <immintrin.h>
#endif

namespace velkaron::kernels {

namespace {

constexpr int kBits = 22;  // fractional bits of the weights: 8-bit samples times weights fit in int32
constexpr int32_t kHalf = 1 << (kBits - 1);
constexpr int kRowBlock = 4;     // rows the horizontal pass takes at once
constexpr int64_t kRowPad = 32;  // bytes after every scratch row, for whole-vector reads and writes

inline uint8_t clip8(int32_t v) {
    if (v >= (1 << kBits << 8)) return 255;
    if (v <= 0) return 0;
    return (uint8_t)(v >> kBits);
}

inline double triangle(double x) {
    if (x < 0.0) x = -x;
    return x < 1.0 ? 1.0 - x : 0.0;
}

bool g_vector = true;

bool have_avx2() {
#ifdef VELKARON_RESAMPLE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

inline bool vector_on() { return g_vector && have_avx2(); }

// ---------------------------------------------------------------- scalar --

// One output row of the vertical pass; `rows` of `s` start at source row `row0`.
void vrow_scalar(const ImageU8 &s, int64_t row0, const AxisTaps &t, int64_t yy, uint8_t *out) {
    const int32_t *k = &t.weights[(size_t)yy * t.ksize];
    const int64_t lo = t.first[yy] - row0, n = t.count[yy], C = s.channels;
    for (int64_t x = 0; x < s.width; ++x)
        for (int64_t c = 0; c < C; ++c) {
            const uint8_t *p = s.data + lo * s.stride_y + x * s.stride_x + c * s.stride_c;
            int32_t acc = kHalf;
            for (int64_t j = 0; j < n; ++j) acc += (int32_t)p[j * s.stride_y] * k[j];
            out[x * C + c] = clip8(acc);
        }
}

// The horizontal pass over rows in[0..nrows) (pixels of `s`'s strides).
void hrows_scalar(const ImageU8 &s, const uint8_t *const *in, uint8_t *const *out, int nrows,
                  const AxisTaps &t) {
    const int64_t C = s.channels;
    for (int r = 0; r < nrows; ++r)
        for (int64_t i = 0; i < t.out_size; ++i) {
            const int32_t *k = &t.weights[(size_t)i * t.ksize];
            const uint8_t *p = in[r] + t.first[i] * s.stride_x;
            for (int64_t c = 0; c < C; ++c) {
                int32_t acc = kHalf;
                for (int64_t j = 0; j < t.count[i]; ++j)
                    acc += (int32_t)p[j * s.stride_x + c * s.stride_c] * k[j];
                out[r][i * C + c] = clip8(acc);
            }
        }
}

// ---------------------------------------------------------------- AVX2 --
#ifdef VELKARON_RESAMPLE_AVX2

// Rows of packed bytes (pixels of any size): 16 output bytes a step.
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

// Four rows of three channels in pixels of P bytes; output pixels of three.
template <int P>
__attribute__((target("avx2"))) void hrows4_rgb_avx2(const uint8_t *const *in, uint8_t *const *out,
                                                     int64_t width, const AxisTaps &t) {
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

#endif  // VELKARON_RESAMPLE_AVX2

// ------------------------------------------------------------- dispatch --

[[maybe_unused]] bool packed(const ImageU8 &s) { return s.stride_c == 1 && s.stride_x == s.channels; }

void vrow(const ImageU8 &s, int64_t row0, const AxisTaps &t, int64_t yy, uint8_t *out) {
#ifdef VELKARON_RESAMPLE_AVX2
    if (vector_on() && packed(s)) {
        const uint8_t *base = s.data + (t.first[yy] - row0) * s.stride_y;
        vrow_avx2(base, s.stride_y, &t.weights[(size_t)yy * t.ksize], t.count[yy], s.width * s.channels, out);
        return;
    }
    if (vector_on() && s.stride_c == 1 && s.stride_x == 4 && s.channels == 3) {
        // Pixels with an unused fourth byte: every byte through the vector
        // loop, then the three channels kept.
        thread_local std::vector<uint8_t> wide;
        wide.resize((size_t)(4 * s.width));
        const uint8_t *base = s.data + (t.first[yy] - row0) * s.stride_y;
        // up to the last pixel's third channel: its unused byte is not read
        vrow_avx2(base, s.stride_y, &t.weights[(size_t)yy * t.ksize], t.count[yy], 4 * s.width - 1,
                  wide.data());
        for (int64_t x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c) out[3 * x + c] = wide[(size_t)(4 * x + c)];
        return;
    }
#endif
    vrow_scalar(s, row0, t, yy, out);
}

void hrows(const ImageU8 &s, const uint8_t *const *in, uint8_t *const *out, int nrows, const AxisTaps &t) {
#ifdef VELKARON_RESAMPLE_AVX2
    if (nrows == 4 && vector_on() && s.channels == 3 && s.stride_c == 1 &&
        (s.stride_x == 3 || s.stride_x == 4)) {
        (s.stride_x == 3 ? hrows4_rgb_avx2<3> : hrows4_rgb_avx2<4>)(in, out, s.width, t);
        return;
    }
#endif
    hrows_scalar(s, in, out, nrows, t);
}

// The horizontal pass over rows y0..y1 of `s`, kRowBlock at a time, each
// output row taken from `row_out(y)` (y counted from y0) and handed to `done(y)`.
template <typename Out, typename Done>
void hpass(const ImageU8 &s, int64_t y0, int64_t y1, const AxisTaps &t, Out row_out, Done done) {
    for (int64_t y = y0; y < y1; y += kRowBlock) {
        const int n = (int)std::min<int64_t>(kRowBlock, y1 - y);
        const uint8_t *in[kRowBlock];
        uint8_t *out[kRowBlock];
        for (int r = 0; r < n; ++r) {
            in[r] = s.data + (y + r) * s.stride_y;
            out[r] = row_out(y + r - y0);
        }
        hrows(s, in, out, n, t);
        for (int r = 0; r < n; ++r) done(y + r - y0);
    }
}

struct PackedSink final : RowSink {
    uint8_t *dst;
    int64_t row_bytes;
    PackedSink(uint8_t *d, int64_t b) : dst(d), row_bytes(b) {}
    uint8_t *begin_row(int64_t y) override { return dst + y * row_bytes; }
    void end_row(int64_t) override {}
};

// Rows land in a small scratch (up to kRowBlock begun at once) and leave it
// through the image-to-tensor operation, one row at a time into the planes of
// the whole tensor.
struct TensorSink final : RowSink {
    int64_t w;
    TensorSpec tensor;
    float *dst;
    int64_t row_bytes;
    std::vector<uint8_t> scratch;
    float lut[3 * 256];

    TensorSink(int64_t h, int64_t w_, bool reverse, float div, const float *m, const float *s, float *d)
        : w(w_),
          tensor{3, reverse, div, m, s, vector_on() ? ImagePath::automatic : ImagePath::table, h * w_},
          dst(d),
          row_bytes(3 * w_ + kRowPad),
          scratch((size_t)(kRowBlock * row_bytes), 0) {
        image_tensor_table(tensor, lut);
        tensor.table = lut;
    }
    uint8_t *begin_row(int64_t y) override { return scratch.data() + (y % kRowBlock) * row_bytes; }
    void end_row(int64_t y) override {
        const uint8_t *row = scratch.data() + (y % kRowBlock) * row_bytes;
        hwc_u8_to_chw_f32(ImageU8{row, 1, w, 3, 3 * w, 3, 1}, tensor, dst + y * w);
    }
};

}  // namespace

void set_resample_vector(bool on) { g_vector = on; }
bool resample_vector_active() { return vector_on(); }

AxisTaps bilinear_taps(int64_t in_size, int64_t out_size) {
    AxisTaps t;
    t.in_size = in_size;
    t.out_size = out_size;
    const double scale = (double)in_size / (double)out_size;
    const double filterscale = scale < 1.0 ? 1.0 : scale;  // upscaling keeps the unit support
    const double support = 1.0 * filterscale;
    t.ksize = (int)std::ceil(support) * 2 + 1;
    const double ss = 1.0 / filterscale;
    t.first.resize((size_t)out_size);
    t.count.resize((size_t)out_size);
    t.weights.assign((size_t)out_size * t.ksize, 0);
    std::vector<double> w((size_t)t.ksize);
    for (int64_t i = 0; i < out_size; ++i) {
        const double center = ((double)i + 0.5) * scale;
        int64_t lo = (int64_t)(center - support + 0.5);
        int64_t hi = (int64_t)(center + support + 0.5);
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, in_size);
        const int64_t n = std::min<int64_t>(hi - lo, t.ksize);
        double sum = 0.0;
        for (int64_t x = 0; x < n; ++x) {
            w[x] = triangle(((double)(x + lo) - center + 0.5) * ss);
            sum += w[x];
        }
        int32_t *k = &t.weights[(size_t)i * t.ksize];
        for (int64_t x = 0; x < n; ++x) {
            const double v = sum != 0.0 ? w[x] / sum : w[x];
            k[x] = v < 0.0 ? (int32_t)(-0.5 + v * (1 << kBits)) : (int32_t)(0.5 + v * (1 << kBits));
        }
        t.first[i] = (int32_t)lo;
        t.count[i] = (int32_t)std::max<int64_t>(n, 0);
    }
    // Each weight as hi * 2^11 + lo with both parts in int16 (weights are at
    // most 2^22), so vector loops multiply pixels and weights exactly in 16-bit lanes.
    t.npairs = (t.ksize + 1) / 2;
    t.pair_lo.assign((size_t)out_size * t.npairs, 0);
    t.pair_hi.assign((size_t)out_size * t.npairs, 0);
    for (int64_t i = 0; i < out_size; ++i)
        for (int64_t j = 0; j < t.count[i]; ++j) {
            const int32_t k = t.weights[(size_t)i * t.ksize + j];
            const uint32_t lo16 = (uint32_t)(k & 2047), hi16 = (uint32_t)(uint16_t)(int16_t)(k >> 11);
            const int shift = (j & 1) ? 16 : 0;
            t.pair_lo[(size_t)i * t.npairs + j / 2] |= (int32_t)(lo16 << shift);
            t.pair_hi[(size_t)i * t.npairs + j / 2] |= (int32_t)(hi16 << shift);
        }
    return t;
}

void resize_bilinear(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order, RowSink &sink) {
    const int64_t h = src.height, w = src.width, C = src.channels;
    const bool need_h = out_w != w, need_v = out_h != h;
    if (!need_h && !need_v) {
        for (int64_t y = 0; y < h; ++y) {
            uint8_t *o = sink.begin_row(y);
            for (int64_t x = 0; x < w; ++x)
                for (int64_t c = 0; c < C; ++c)
                    o[x * C + c] = src.data[y * src.stride_y + x * src.stride_x + c * src.stride_c];
            sink.end_row(y);
        }
        return;
    }
    if (!need_v) {
        const AxisTaps th = bilinear_taps(w, out_w);
        hpass(
            src, 0, h, th, [&](int64_t y) { return sink.begin_row(y); }, [&](int64_t y) { sink.end_row(y); });
        return;
    }
    const AxisTaps tv = bilinear_taps(h, out_h);
    if (!need_h) {
        for (int64_t y = 0; y < out_h; ++y) {
            vrow(src, 0, tv, y, sink.begin_row(y));
            sink.end_row(y);
        }
        return;
    }
    const AxisTaps th = bilinear_taps(w, out_w);
    std::vector<uint8_t> tmp;
    if (order == PassOrder::horizontal_first) {
        // Only the source rows the vertical taps read.
        const int64_t y0 = tv.first[0], y1 = tv.first[out_h - 1] + tv.count[out_h - 1];
        const int64_t row_bytes = out_w * C;
        tmp.resize((size_t)((y1 - y0) * row_bytes + kRowPad));
        hpass(src, y0, y1, th, [&](int64_t y) { return tmp.data() + y * row_bytes; }, [](int64_t) {});
        const ImageU8 mid{tmp.data(), y1 - y0, out_w, C, row_bytes, C, 1};
        for (int64_t y = 0; y < out_h; ++y) {
            vrow(mid, y0, tv, y, sink.begin_row(y));
            sink.end_row(y);
        }
    } else {
        const int64_t row_bytes = w * C;
        tmp.resize((size_t)(out_h * row_bytes + kRowPad));
        for (int64_t y = 0; y < out_h; ++y) vrow(src, 0, tv, y, tmp.data() + y * row_bytes);
        const ImageU8 mid{tmp.data(), out_h, w, C, row_bytes, C, 1};
        hpass(
            mid, 0, out_h, th, [&](int64_t y) { return sink.begin_row(y); },
            [&](int64_t y) { sink.end_row(y); });
    }
}

void resize_bilinear_u8(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order, uint8_t *dst) {
    PackedSink sink(dst, out_w * src.channels);
    resize_bilinear(src, out_h, out_w, order, sink);
}

void resize_bilinear_to_chw_f32(const ImageU8 &src, int64_t out_h, int64_t out_w, PassOrder order,
                                bool reverse_channels, float divisor, const float *mean, const float *stdev,
                                float *dst) {
    TensorSink sink(out_h, out_w, reverse_channels, divisor, mean, stdev, dst);
    resize_bilinear(src, out_h, out_w, order, sink);
}

}  // namespace velkaron::kernels
