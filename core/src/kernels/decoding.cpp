/*
 * Provides float32 exp, sum, maximum, softmax, top-k and masked greedy decoding, with scalar loops
 * here and vector routines from namespace paths. have_avx2_fma and have_avx2 decide at run time
 * which of the two is used. softmax_f32 runs max_f32, exp_shifted and sum_f32 in that order, and
 * masked_greedy_decode calls it for each time step before argmax_f32. Both selection functions
 * order scores through less_nan_last. g_exp_source is unsynchronised global state, to be set
 * before concurrent use.
 */
#include "decoding_paths.hpp"

#include <velkaron/kernels/decoding.hpp>
#include <velkaron/kernels/simd.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velkaron::kernels::decoding {

namespace {
using namespace paths;

// 2^e for -126 <= e <= 127, exactly.
inline float pow2i(int e) {
    uint32_t bits = (uint32_t)(e + 127) << 23;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// p * 2^q with one rounding, as a hardware scale does, for -150 <= q <= 128:
// the first factor keeps the product exact, the second rounds once.
inline float scale(float p, int q) {
    // The shift rounds down, so an odd q splits unevenly: -3 becomes -2 and -1. Neither part
    // leaves the range pow2i can represent.
    int half = q >> 1;
    return (p * pow2i(half)) * pow2i(q - half);
}

float exp_core(float x) {
    // NaN must leave first, because both range tests are false for it and the integer conversion
    // of q would then be undefined.
    if (x != x) return x;
    if (x >= kXmax) return INFINITY;
    if (x <= kXmin) return 0.0f;
    float q = x * kLog2e;
    q = q + kMagic;
    q = q - kMagic;  // round to nearest
    float r = std::fma(q, kLn2Hi, x);
    r = std::fma(q, kLn2Lo, r);
    // The third part of the reduction constant is zero, so r keeps its value; the step mirrors the
    // one in exp8_avx2.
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
    for (size_t i = 0; i < n; ++i) out[i] = exp_core(x[(ptrdiff_t)i * stride] - m);
}

ExpSource g_exp_source = ExpSource::Vector;

void exp_shifted(const float *x, ptrdiff_t stride, size_t n, float m, float *out) {
    // Libm replaces both polynomial paths, so this test comes before the CPU check.
    if (g_exp_source == ExpSource::Libm) {
        for (size_t i = 0; i < n; ++i) out[i] = std::exp(x[(ptrdiff_t)i * stride] - m);
        return;
    }
    if (kernels::have_avx2_fma()) return exp_shifted_avx2(x, stride, n, m, out);
    exp_shifted_portable(x, stride, n, m, out);
}
}  // namespace

void set_exp_source(ExpSource source) { g_exp_source = source; }

// Goes through the same dispatch as arrays, with a shift of 0, so a single value gets the same
// result as it would inside an array under the same setting.
float exp_f32(float x) {
    float out;
    exp_shifted(&x, 1, 1, 0.0f, &out);
    return out;
}

namespace {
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
        // The bound is the end of the last full block: n = 20 gives 16, so items 8 to 15 go into
        // the lanes and 16 to 19 are added singly afterwards.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// Ascending order with NaN above every number.
bool less_nan_last(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}
}  // namespace

float sum_f32(const float *a, size_t n) { return 0.0f + pairwise(a, n); }

float max_f32(const float *a, size_t n) {
    if (kernels::have_avx2_fma()) return max_avx2(a, n);
    return max_portable(a, n);
}

// Finds the maximum first and then its first position, so ties go to the lowest index and the
// first NaN wins over any number. n must be at least 1, since the maximum reads a[0].
size_t argmax_f32(const float *a, size_t n) {
    float m = max_f32(a, n);
    bool nan = m != m;
    for (size_t i = 0; i < n; ++i)
        if (nan ? a[i] != a[i] : a[i] == m) return i;
    return 0;
}

void softmax_f32(const float *x, ptrdiff_t stride, size_t n, float *out) {
    // max_f32 needs contiguous data, so strided input is packed into out and processed in place
    // from there.
    if (stride != 1) {
        for (size_t i = 0; i < n; ++i) out[i] = x[(ptrdiff_t)i * stride];
        x = out;
    }
    exp_shifted(x, 1, n, max_f32(x, n), out);
    float s = sum_f32(out, n);
    for (size_t i = 0; i < n; ++i) out[i] = out[i] / s;
}

// Best entries go last in out. Up to 32 of them are kept in a small sorted array during one pass;
// a larger k sorts an index list instead. k must be at most n on both routes.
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
        const bool avx2 = kernels::have_avx2();
        for (size_t i = 0; i < n; ++i) {
            // Skipping is valid only with k entries kept and a number as the worst; before that,
            // every entry has to be inserted. The position returned may be a hit or the start of
            // the short tail, so the tests below still decide.
            if (avx2 && m == k && !worst_nan) {
                i = skip_at_or_below(p, i, n, worst);
                if (i >= n) break;
            }
            const int64_t c = (int64_t)i;
            if (m == k) {
                // Not better than the worst kept: a number at or below it
                // (a later index loses ties), or any number against NaN.
                const float x = p[i];
                if (worst_nan ? !std::isnan(x) : x <= worst) continue;
                if (!better(c, best[k - 1])) continue;  // NaN against NaN: the later index loses
            }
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
    // partial_sort is not stable, but the index tie-break in better leaves no two entries equal,
    // so the result is still repeatable.
    std::partial_sort(idx.begin(), idx.begin() + (ptrdiff_t)k, idx.end(), better);
    for (size_t i = 0; i < k; ++i) out[i] = idx[k - 1 - i];
}

// Equal scores are settled by lower source and then lower token. c is taken by value because it is
// reordered, and k must not exceed its size.
std::vector<Candidate> select_ascending(std::vector<Candidate> c, size_t k) {
    auto better = [](const Candidate &a, const Candidate &b) {
        if (less_nan_last(b.score, a.score)) return true;
        if (less_nan_last(a.score, b.score)) return false;
        if (a.source != b.source) return a.source < b.source;
        return a.token < b.token;
    };
    std::partial_sort(c.begin(), c.begin() + (ptrdiff_t)k, c.end(), better);
    std::vector<Candidate> out(c.rbegin() + (ptrdiff_t)(c.size() - k), c.rend());
    return out;
}

void masked_greedy_decode(const float *logits, int64_t row_stride, int64_t t_len, int64_t v_len,
                          const int64_t *allowed, size_t n_allowed, int32_t end_id, const int32_t ignored[3],
                          float *scratch, GreedyReading &out) {
    out.ids.clear();
    out.confidence = 1.0f;
    const size_t v = (size_t)v_len;
    float *p = scratch, *mask = scratch + v, *q = scratch + 2 * v;
    for (int64_t t = 0; t < t_len; ++t) {
        softmax_f32(logits + t * row_stride, 1, v, p);
        for (size_t i = 0; i < v; ++i) mask[i] = 0.0f;
        for (size_t j = 0; j < n_allowed; ++j) {
            const int64_t id = allowed[j];
            // Ids outside the vocabulary are passed over, and assigning rather than adding means a
            // repeated id counts once.
            if (id >= 0 && id < v_len) mask[id] = p[id];
        }
        const float s = sum_f32(mask, v);
        const float *chosen = p;
        // Rescales the allowed probabilities to sum to 1: 0.2 and 0.3 become 0.4 and 0.6. With
        // nothing allowed, the full distribution stands.
        if (s > 0.0f) {
            for (size_t i = 0; i < v; ++i) q[i] = mask[i] / s;
            chosen = q;
        }
        const size_t k = argmax_f32(chosen, v);
        out.confidence = out.confidence * chosen[k];
        if ((int64_t)k == end_id) break;
        const int64_t id = (int64_t)k;
        if (id != ignored[0] && id != ignored[1] && id != ignored[2]) out.ids.push_back((int32_t)k);
    }
}

}  // namespace velkaron::kernels::decoding
