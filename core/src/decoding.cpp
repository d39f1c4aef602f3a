#include <velkaron/decoding.hpp>

#include <cmath>
#include <cstring>

namespace velkaron::kernels {

// Inlined into the loops below, whose FMA clones then use the instruction
// instead of a library call (same exactly rounded results either way).
__attribute__((always_inline)) static inline float exp_impl(float x) {
    // The same constants and operation order as NumPy's SIMD float32 exp, so
    // that every result matches it to the bit.
    const float xmax = 88.72283935546875f, xmin = -103.97208404541015625f;
    if (std::isnan(x)) return x;
    if (x >= xmax) return INFINITY;
    if (x <= xmin) return 0.0f;
    const float log2e = 1.442695040888963407359924681001892137f;
    const float magic = 0x1.800000p+23f;  // adding and removing it rounds to an integer
    float q = x * log2e;
    q = q + magic;
    q = q - magic;
    float r = std::fma(q, -6.93145752e-1f, x);
    r = std::fma(q, -1.42860677e-6f, r);
    r = std::fma(q, 0.0f, r);
    float num = std::fma(5.082762527590693718096e-04f, r, 6.757896990527504603057e-03f);
    num = std::fma(num, r, 5.114512081637298353406e-02f);
    num = std::fma(num, r, 2.473615434895520810817e-01f);
    num = std::fma(num, r, 7.257664613233124478488e-01f);
    num = std::fma(num, r, 9.999999999980870924916e-01f);
    float den = std::fma(2.159509375685829852307e-02f, r, -2.742335390411667452936e-01f);
    den = std::fma(den, r, 1.0f);
    const float p = num / den;
    const int e = (int) q;
    if (e >= -126 && e <= 127) {
        // p * 2^e in one rounded multiply, as an exact scaling would round it
        const uint32_t bits = (uint32_t) (e + 127) << 23;
        float scale;
        std::memcpy(&scale, &bits, sizeof scale);
        return p * scale;
    }
    return std::ldexp(p, e);
}

float exp_f32(float x) { return exp_impl(x); }

static float pairwise(const float *a, size_t n) {
    if (n < 8) {
        float res = -0.0f;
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

float sum_f32(const float *a, size_t n) { return 0.0f + pairwise(a, n); }

__attribute__((target_clones("fma", "default"))) void softmax_f32(const float *x, size_t n, float *out) {
    float m = x[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) { m = x[i]; break; }
        if (x[i] > m) m = x[i];
    }
    for (size_t i = 0; i < n; ++i) out[i] = exp_impl(x[i] - m);
    const float s = sum_f32(out, n);
    for (size_t i = 0; i < n; ++i) out[i] = out[i] / s;
}

size_t argmax_f32(const float *a, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return i;
        if (a[i] > a[k]) k = i;
    }
    return k;
}

void masked_greedy_decode(const float *logits, int64_t row_stride, int64_t t_len, int64_t v_len,
                          const int64_t *allowed, size_t n_allowed, int32_t end_id, const int32_t ignored[3],
                          float *scratch, GreedyReading &out) {
    out.ids.clear();
    out.confidence = 1.0f;
    const size_t v = (size_t) v_len;
    float *p = scratch, *mask = scratch + v, *q = scratch + 2 * v;
    for (int64_t t = 0; t < t_len; ++t) {
        softmax_f32(logits + t * row_stride, v, p);
        for (size_t i = 0; i < v; ++i) mask[i] = 0.0f;
        for (size_t j = 0; j < n_allowed; ++j) {
            const int64_t id = allowed[j];
            if (id >= 0 && id < v_len) mask[id] = p[id];
        }
        const float s = sum_f32(mask, v);
        const float *chosen = p;
        if (s > 0.0f) {
            for (size_t i = 0; i < v; ++i) q[i] = mask[i] / s;
            chosen = q;
        }
        const size_t k = argmax_f32(chosen, v);
        out.confidence = out.confidence * chosen[k];
        if ((int64_t) k == end_id) break;
        const int64_t id = (int64_t) k;
        if (id != ignored[0] && id != ignored[1] && id != ignored[2]) out.ids.push_back((int32_t) k);
    }
}

}  // namespace velkaron::kernels
