/*
 * Computes exp, sum, maximum, softmax and top-k over float32 arrays, and builds a masked greedy
 * decoder from them. The exp, maximum and top-k scan have AVX2 paths picked at run time, with
 * portable loops as the fallback. softmax_f32 chains max_f32, exp_shifted and sum_f32;
 * masked_greedy_decode runs it once per time step and then takes argmax_f32. g_exp_source is a
 * plain global without synchronisation, so set it before other threads start computing.
 */
#include <velkaron/decoding.hpp>
#include <velkaron/simd.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef VELKARON_HAVE_AVX2
#include <immintrin.h>
#endif

namespace velkaron::decoding {

namespace {
// 2^e for -126 <= e <= 127, exactly.
inline float pow2i(int e) {
    // Writes the biased exponent straight into the float's bits: e = 3 gives 130 << 23, which is
    // 8.0. One step outside the range, e = -127 would give zero and e = 128 infinity.
    uint32_t bits = (uint32_t)(e + 127) << 23;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// p * 2^q with one rounding, as a hardware scale does, for -150 <= q <= 128:
// the first factor keeps the product exact, the second rounds once.
inline float scale(float p, int q) {
    // 2^q may not be a normal float, so it is applied in two parts: q = 128 becomes 64 and 64, q =
    // -149 becomes -75 and -74. Both parts stay within pow2i's range.
    int half = q >> 1;
    return (p * pow2i(half)) * pow2i(q - half);
}

// Constants and operation order of NumPy's float32 exp loop; every fused
// multiply-add there is an explicit fma here (contraction is off).
constexpr float kXmax = 88.72283935546875f, kXmin = -103.97208404541015625f;
// ln 2, negated and split in two, so that subtracting q * ln 2 from x loses less precision than
// with a single constant.
constexpr float kLn2Hi = -6.93145752e-1f, kLn2Lo = -1.42860677e-6f;
// Numerator (P) and denominator (Q) of a rational approximation to e^r, evaluated by Horner's rule
// from the highest coefficient down.
constexpr float kP0 = 9.999999999980870924916e-01f, kP1 = 7.257664613233124478488e-01f,
                kP2 = 2.473615434895520810817e-01f, kP3 = 5.114512081637298353406e-02f,
                kP4 = 6.757896990527504603057e-03f, kP5 = 5.082762527590693718096e-04f;
constexpr float kQ0 = 1.0f, kQ1 = -2.742335390411667452936e-01f, kQ2 = 2.159509375685829852307e-02f;
// kMagic is 1.5 * 2^23. Floats of that size have no fraction bits, so adding it rounds to a whole
// number and subtracting it recovers that number.
constexpr float kMagic = 0x1.800000p+23f, kLog2e = 1.442695040888963407359924681001892137f;

// Computes e^x as 2^q * e^r, where q is x / ln 2 rounded to a whole number and r is the remainder.
// For x = 1, q is 1 and r about 0.307, so e^r is about 1.359 and doubling it gives 2.718.
float exp_core(float x) {
    if (x != x) return x;
    // These two exits also keep q within -150 to 128, the range that scale accepts.
    if (x >= kXmax) return INFINITY;
    if (x <= kXmin) return 0.0f;
    float q = x * kLog2e;
    // The two steps must stay separate: a build that lets the compiler reassociate floats could
    // cancel kMagic and leave q unrounded.
    q = q + kMagic;
    q = q - kMagic;  // round to nearest
    float r = std::fma(q, kLn2Hi, x);
    r = std::fma(q, kLn2Lo, r);
    r = std::fma(q, 0.0f, r);
    float num = std::fma(kP5, r, kP4);
    num = std::fma(num, r, kP3);
    num = std::fma(num, r, kP2);
    num = std::fma(num, r, kP1);
    num = std::fma(num, r, kP0);
    float den = std::fma(kQ2, r, kQ1);
    den = std::fma(den, r, kQ0);
    return scale(num / den, (int)q);
}

void exp_shifted_portable(const float *x, ptrdiff_t stride, size_t n, float m, float *out) {
    // Element i is read before it is written, so with stride 1 out may be the same array as x;
    // softmax_f32 depends on this.
    for (size_t i = 0; i < n; ++i) out[i] = exp_core(x[(ptrdiff_t)i * stride] - m);
}

// The same steps eight lanes at a time. The tail runs through the same lanes,
// padded, rather than exp_core: without FMA in the baseline build exp_core's
// fused multiply-adds are library calls.
#ifdef VELKARON_HAVE_AVX2
__attribute__((target("avx2,fma"))) inline __m256 exp8_avx2(__m256 x8) {
    const __m256 xmax = _mm256_set1_ps(kXmax), xmin = _mm256_set1_ps(kXmin), zero = _mm256_setzero_ps();
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256i bias = _mm256_set1_epi32(127);
    __m256 nan = _mm256_cmp_ps(x8, x8, _CMP_UNORD_Q);
    __m256 over = _mm256_cmp_ps(x8, xmax, _CMP_GE_OQ);
    __m256 under = _mm256_cmp_ps(x8, xmin, _CMP_LE_OQ);
    // NaN and out-of-range lanes are computed as exp(0), which keeps the integer conversion and
    // exponent bits in range. Their real results are blended in at the end.
    __m256 v = _mm256_blendv_ps(x8, zero, _mm256_or_ps(nan, _mm256_or_ps(over, under)));
    __m256 q = _mm256_mul_ps(v, _mm256_set1_ps(kLog2e));
    q = _mm256_add_ps(q, _mm256_set1_ps(kMagic));
    q = _mm256_sub_ps(q, _mm256_set1_ps(kMagic));
    __m256 r = _mm256_fmadd_ps(q, _mm256_set1_ps(kLn2Hi), v);
    r = _mm256_fmadd_ps(q, _mm256_set1_ps(kLn2Lo), r);
    r = _mm256_fmadd_ps(q, zero, r);
    __m256 num = _mm256_fmadd_ps(_mm256_set1_ps(kP5), r, _mm256_set1_ps(kP4));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP3));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP2));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP1));
    num = _mm256_fmadd_ps(num, r, _mm256_set1_ps(kP0));
    __m256 den = _mm256_fmadd_ps(_mm256_set1_ps(kQ2), r, _mm256_set1_ps(kQ1));
    den = _mm256_fmadd_ps(den, r, _mm256_set1_ps(kQ0));
    __m256 poly = _mm256_div_ps(num, den);
    __m256i qi = _mm256_cvtps_epi32(q);  // integral already: exact
    __m256i half = _mm256_srai_epi32(qi, 1);
    __m256i rest = _mm256_sub_epi32(qi, half);
    __m256 p1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(rest, bias), 23));
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(poly, p1), p2);
    // Ordered comparisons are false for NaN, so the three masks never overlap and a lane takes at
    // most one of these replacements.
    y = _mm256_blendv_ps(y, zero, under);
    y = _mm256_blendv_ps(y, inf, over);
    return _mm256_blendv_ps(y, x8, nan);
}

__attribute__((target("avx2,fma"))) void exp_shifted_avx2(const float *x, ptrdiff_t stride, size_t n, float m,
                                                          float *out) {
    const __m256 shift = _mm256_set1_ps(m);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x8;
        if (stride == 1) {
            x8 = _mm256_loadu_ps(x + i);
        } else {
            alignas(32) float g[8];
            for (int j = 0; j < 8; ++j) g[j] = x[(ptrdiff_t)(i + j) * stride];
            x8 = _mm256_load_ps(g);
        }
        _mm256_storeu_ps(out + i, exp8_avx2(_mm256_sub_ps(x8, shift)));
    }
    if (i < n) {
        alignas(32) float g[8];
        // Unused lanes hold m, which becomes 0 after the shift when m is finite; their results are
        // not copied out. With n = 11 the last block has three real lanes and five padded ones.
        for (size_t j = 0; j < 8; ++j) g[j] = i + j < n ? x[(ptrdiff_t)(i + j) * stride] : m;
        _mm256_store_ps(g, exp8_avx2(_mm256_sub_ps(_mm256_load_ps(g), shift)));
        for (size_t j = 0; i + j < n; ++j) out[i + j] = g[j];
    }
}
#endif

// The highest value; NaN when there is one, as in NumPy.
float max_portable(const float *a, size_t n) {
    float m = a[0];
    bool nan = false;
    for (size_t i = 0; i < n; ++i) {
        // NaN is tracked separately because a[i] > m is false whenever either side is NaN, so the
        // running maximum would skip a later NaN or stick at a leading one.
        nan |= a[i] != a[i];
        m = a[i] > m ? a[i] : m;
    }
    return nan ? NAN : m;
}

#ifdef VELKARON_HAVE_AVX2
__attribute__((target("avx2,fma"))) float max_avx2(const float *a, size_t n) {
    __m256 m8 = _mm256_set1_ps(a[0]), nan8 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(a + i);
        nan8 = _mm256_or_ps(nan8, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        m8 = _mm256_max_ps(v, m8);  // v > m ? v : m
    }
    if (_mm256_movemask_ps(nan8)) return NAN;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m8);
    float m = max_portable(lanes, 8);
    // The comparator treats a NaN second argument as larger, so a NaN from the tail beats the
    // vector result. With n below 8 no block has run and the tail is the whole array.
    return i < n ? std::max(
                       m, max_portable(a + i, n - i), [](float x, float y) { return x < y || y != y; })
                 : m;
}
#endif

ExpSource g_exp_source = ExpSource::Vector;

void exp_shifted(const float *x, ptrdiff_t stride, size_t n, float m, float *out) {
    if (g_exp_source == ExpSource::Libm) {
        for (size_t i = 0; i < n; ++i) out[i] = std::exp(x[(ptrdiff_t)i * stride] - m);
        return;
    }
#ifdef VELKARON_HAVE_AVX2
    // Both features are needed because the target function uses both instruction sets. The static
    // makes the CPU check run once, on first use.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) return exp_shifted_avx2(x, stride, n, m, out);
#endif
    exp_shifted_portable(x, stride, n, m, out);
}
}  // namespace

void set_exp_source(ExpSource source) { g_exp_source = source; }

float exp_f32(float x) {
    float out;
    exp_shifted(&x, 1, 1, 0.0f, &out);
    return out;
}

namespace {
// The grouping of the additions fixes how the result rounds, so changing the block size or lane
// order changes result bits.
float pairwise(const float *a, size_t n) {
    if (n < 8) {
        float res = 0.0f;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        float r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The left part is cut to a multiple of 8: n = 300 splits into 144 and 156, and both are above
    // 128 and split again.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// Ascending order with NaN above every number.
bool less_nan_last(float a, float b) {
    // Two NaNs compare as equal, which gives std::partial_sort the strict weak ordering it
    // requires; plain < would not once NaN appears.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}
}  // namespace

// Adding 0.0f turns a sum of -0.0 into +0.0 and leaves other values alone.
float sum_f32(const float *a, size_t n) { return 0.0f + pairwise(a, n); }

float max_f32(const float *a, size_t n) {
#ifdef VELKARON_HAVE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) return max_avx2(a, n);
#endif
    return max_portable(a, n);
}

size_t argmax_f32(const float *a, size_t n) {
    float m = max_f32(a, n);
    bool nan = m != m;
    for (size_t i = 0; i < n; ++i)
        if (nan ? a[i] != a[i] : a[i] == m) return i;
    return 0;
}

// Shifting by the maximum puts the largest exponent at 0, so finite input cannot overflow. {1, 2,
// 3} becomes {-2, -1, 0}, whose exps 0.135, 0.368 and 1 sum to 1.503, giving 0.090, 0.245 and
// 0.665.
void softmax_f32(const float *x, ptrdiff_t stride, size_t n, float *out) {
    if (stride != 1) {
        for (size_t i = 0; i < n; ++i) out[i] = x[(ptrdiff_t)i * stride];
        x = out;
    }
    exp_shifted(x, 1, n, max_f32(x, n), out);
    float s = sum_f32(out, n);
    for (size_t i = 0; i < n; ++i) out[i] = out[i] / s;
}

#ifdef VELKARON_HAVE_AVX2
// The first i' >= i below n - 7 whose value is not at or below `worst` (above
// it, or NaN), eight at a time; the last few are left to the caller.
__attribute__((target("avx2"))) size_t skip_at_or_below(const float *p, size_t i, size_t n, float worst) {
    const __m256 w = _mm256_set1_ps(worst);
    for (; i + 8 <= n; i += 8) {
        // The predicate is "not less than or equal, or unordered", so NaN lanes hit too. Bit j of
        // the mask is lane j, and counting trailing zeros finds the first hit.
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p + i), w, _CMP_NLE_UQ));
        if (hit) return i + (size_t)__builtin_ctz((unsigned)hit);
    }
    return i;
}
#endif

// Writes the indices of the k best values with the best last. For {0.1, 0.7, 0.7, 0.3} and k = 2
// it gives {2, 1}, as index 1 wins the tie. k must not exceed n, or unfilled slots of best would
// be read.
void top_k_ascending(const float *p, size_t n, size_t k, int64_t *out) {
    // Best first: higher value, then lower index.
    auto better = [p](int64_t a, int64_t b) {
        if (less_nan_last(p[b], p[a])) return true;
        if (less_nan_last(p[a], p[b])) return false;
        return a < b;
    };
    constexpr size_t kScan = 32;
    if (k <= kScan) {
        // One pass over the vocabulary, the k best kept in order: most
        // entries fail the one test against the worst kept.
        int64_t best[kScan];
        size_t m = 0;
        if (k == 0) return;
        float worst = 0.0f;  // p[best[k - 1]] once k are kept
        bool worst_nan = false;
#ifdef VELKARON_HAVE_AVX2
        static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
        for (size_t i = 0; i < n; ++i) {
#ifdef VELKARON_HAVE_AVX2
            if (avx2 && m == k && !worst_nan) {
                i = skip_at_or_below(p, i, n, worst);
                if (i >= n) break;
            }
#endif
            const int64_t c = (int64_t)i;
            if (m == k) {
                // Not better than the worst kept: a number at or below it
                // (a later index loses ties), or any number against NaN.
                const float x = p[i];
                if (worst_nan ? !std::isnan(x) : x <= worst) continue;
                if (!better(c, best[k - 1])) continue;  // NaN against NaN: the later index loses
            }
            // While filling, the new entry takes the next free slot; once full, it overwrites the
            // worst. The loop then moves it up past the entries it beats.
            size_t j = m < k ? m++ : k - 1;
            for (; j > 0 && better(c, best[j - 1]); --j) best[j] = best[j - 1];
            best[j] = c;
            if (m == k) {
                worst = p[best[k - 1]];
                worst_nan = std::isnan(worst);
            }
        }
        for (size_t i = 0; i < k; ++i) out[i] = best[k - 1 - i];
        return;
    }
    std::vector<int64_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = (int64_t)i;
    std::partial_sort(idx.begin(), idx.begin() + (ptrdiff_t)k, idx.end(), better);
    for (size_t i = 0; i < k; ++i) out[i] = idx[k - 1 - i];
}

std::vector<Candidate> select_ascending(std::vector<Candidate> c, size_t k) {
    auto better = [](const Candidate &a, const Candidate &b) {
        if (less_nan_last(b.score, a.score)) return true;
        if (less_nan_last(a.score, b.score)) return false;
        if (a.source != b.source) return a.source < b.source;
        return a.token < b.token;
    };
    std::partial_sort(c.begin(), c.begin() + (ptrdiff_t)k, c.end(), better);
    // Walking backwards, the first size - k entries are the rejected ones. With five candidates
    // and k = 2 the copy takes index 1, then index 0, leaving the best last.
    std::vector<Candidate> out(c.rbegin() + (ptrdiff_t)(c.size() - k), c.rend());
    return out;
}

void masked_greedy_decode(const float *logits, int64_t row_stride, int64_t t_len, int64_t v_len,
                          const int64_t *allowed, size_t n_allowed, int32_t end_id, const int32_t ignored[3],
                          float *scratch, GreedyReading &out) {
    out.ids.clear();
    out.confidence = 1.0f;
    // scratch must hold 3 * v_len floats: the probabilities, the masked copy and the renormalised
    // copy.
    const size_t v = (size_t)v_len;
    float *p = scratch, *mask = scratch + v, *q = scratch + 2 * v;
    for (int64_t t = 0; t < t_len; ++t) {
        softmax_f32(logits + t * row_stride, 1, v, p);
        for (size_t i = 0; i < v; ++i) mask[i] = 0.0f;
        for (size_t j = 0; j < n_allowed; ++j) {
            const int64_t id = allowed[j];
            if (id >= 0 && id < v_len) mask[id] = p[id];
        }
        const float s = sum_f32(mask, v);
        const float *chosen = p;
        // If no allowed id has any probability, or the sum is NaN, the unmasked probabilities are
        // used, which also avoids dividing by zero.
        if (s > 0.0f) {
            for (size_t i = 0; i < v; ++i) q[i] = mask[i] / s;
            chosen = q;
        }
        const size_t k = argmax_f32(chosen, v);
        // Multiplied in before the end and ignored checks, so those tokens count towards the
        // confidence too: 0.9 followed by an end token at 0.8 gives 0.72.
        out.confidence = out.confidence * chosen[k];
        if ((int64_t)k == end_id) break;
        const int64_t id = (int64_t)k;
        if (id != ignored[0] && id != ignored[1] && id != ignored[2]) out.ids.push_back((int32_t)k);
    }
}

}  // namespace velkaron::decoding
