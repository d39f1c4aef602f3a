#include <velkaron/decoding.hpp>

#include <algorithm>
#include <cmath>

namespace velkaron::decoding {

float exp_f32(float x) {
    // Constants and operation order of NumPy's float32 exp loop; every fused
    // multiply-add there is an explicit fma here (contraction is off).
    constexpr float kXmax = 88.72283935546875f, kXmin = -103.97208404541015625f;
    constexpr float kLn2Hi = -6.93145752e-1f, kLn2Lo = -1.42860677e-6f;
    constexpr float kP0 = 9.999999999980870924916e-01f, kP1 = 7.257664613233124478488e-01f,
                    kP2 = 2.473615434895520810817e-01f, kP3 = 5.114512081637298353406e-02f,
                    kP4 = 6.757896990527504603057e-03f, kP5 = 5.082762527590693718096e-04f;
    constexpr float kQ0 = 1.0f, kQ1 = -2.742335390411667452936e-01f, kQ2 = 2.159509375685829852307e-02f;
    constexpr float kMagic = 0x1.800000p+23f, kLog2e = 1.442695040888963407359924681001892137f;
    if (std::isnan(x)) return x;
    if (x >= kXmax) return INFINITY;
    if (x <= kXmin) return 0.0f;
    float q = x * kLog2e;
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
    return std::ldexp(num / den, (int) q);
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
    float m = a[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] > m) m = a[i];
    }
    return m;
}

size_t argmax_f32(const float *a, size_t n) {
    size_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return i;
        if (a[i] > a[best]) best = i;
    }
    return best;
}

void softmax_f32(const float *x, ptrdiff_t stride, size_t n, float *out) {
    float m = x[0];
    bool nan = false;
    for (size_t i = 0; i < n; ++i) {
        float v = x[(ptrdiff_t) i * stride];
        if (std::isnan(v)) nan = true;
        else if (v > m) m = v;
    }
    if (nan) m = NAN;
    for (size_t i = 0; i < n; ++i) out[i] = exp_f32(x[(ptrdiff_t) i * stride] - m);
    float s = sum_f32(out, n);
    for (size_t i = 0; i < n; ++i) out[i] = out[i] / s;
}

void top_k_ascending(const float *p, size_t n, size_t k, int64_t *out) {
    std::vector<int64_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = (int64_t) i;
    // Best first: higher value, then lower index.
    auto better = [p](int64_t a, int64_t b) {
        if (less_nan_last(p[b], p[a])) return true;
        if (less_nan_last(p[a], p[b])) return false;
        return a < b;
    };
    std::partial_sort(idx.begin(), idx.begin() + (ptrdiff_t) k, idx.end(), better);
    for (size_t i = 0; i < k; ++i) out[i] = idx[k - 1 - i];
}

std::vector<Candidate> select_ascending(std::vector<Candidate> c, size_t k) {
    auto better = [](const Candidate &a, const Candidate &b) {
        if (less_nan_last(b.score, a.score)) return true;
        if (less_nan_last(a.score, b.score)) return false;
        if (a.source != b.source) return a.source < b.source;
        return a.token < b.token;
    };
    std::partial_sort(c.begin(), c.begin() + (ptrdiff_t) k, c.end(), better);
    std::vector<Candidate> out(c.rbegin() + (ptrdiff_t) (c.size() - k), c.rend());
    return out;
}

}  // namespace velkaron::decoding
