// Pure C++ kernels of the token decoders: softmax over one score row and the
// choices greedy decoding and beam search make from it. Values match NumPy
// computing the same formula in float32, bit for bit. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::decoding {

// NumPy's float32 exp (the vectorised loop it runs on x86-64 with AVX2/FMA3 or
// AVX512F): Cody-Waite reduction, a 5/2 rational polynomial, exact scaling.
float exp_f32(float x);

// np.sum of a contiguous float32 array: pairwise summation in float32.
float sum_f32(const float *a, size_t n);

// np.max: NaN when any element is NaN. n >= 1.
float max_f32(const float *a, size_t n);

// np.argmax: the first NaN when there is one, else the first highest value.
size_t argmax_f32(const float *a, size_t n);

// out = exp(x - max(x)) / sum(exp(x - max(x))), every step in float32, as
// NumPy computes it. `stride` is in elements; n >= 1; out holds n floats.
void softmax_f32(const float *x, ptrdiff_t stride, size_t n, float *out);

// The indices of the k highest of p[0..n), in ascending order of value (the
// last is the best). Equal values rank the lower index higher; NaN ranks above
// every number. k <= n.
void top_k_ascending(const float *p, size_t n, size_t k, int64_t *out);

// One expansion of a beam: its new score, the token placed and the beam it extends.
struct Candidate {
    float score;
    int64_t token;
    int32_t source;
};

// Keep the k best candidates, in ascending order of score (the last is the
// best). Equal scores rank the lower source beam, then the lower token,
// higher; NaN ranks above every number. k <= candidates.size().
std::vector<Candidate> select_ascending(std::vector<Candidate> candidates, size_t k);

}  // namespace velkaron::decoding
