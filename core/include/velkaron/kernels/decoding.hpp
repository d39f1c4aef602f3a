// Pure C++ kernels of the token decoders: softmax over one score row, the
// region-masked greedy decoding of the plate readers, and the choices the
// legacy reader's greedy decoding and beam search make. Values match NumPy
// computing the same formula in float32, bit for bit. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels::decoding {

// NumPy's float32 exp (the vectorised loop it runs on x86-64 with AVX2/FMA3 or
// AVX512F): Cody-Waite reduction, a 5/2 rational polynomial, exact scaling.
float exp_f32(float x);

// Which float32 exp NumPy runs on this machine: its vectorised algorithm (the
// default, as above) or, on machines and builds without that loop, the C
// library's expf. Every kernel here follows the choice, so softmax keeps
// matching NumPy; a module sets it once at import (match_numpy_exp, numpy.hpp).
enum class ExpSource { Vector, Libm };
void set_exp_source(ExpSource source);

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

struct GreedyReading {
    std::vector<int32_t> ids;  // chosen class ids, ignored ids left out
    float confidence = 1.0f;   // product of the chosen probabilities
};

// Greedy decoding of one t_len x v_len table (row stride in floats). At each
// position: probabilities by softmax; the ids in `allowed` (negative ids and
// ids >= v_len address nothing) keep theirs, renormalised by their float32
// sum when it is above 0, else the unmasked probabilities are used; the
// argmax is taken and its probability multiplied into the confidence. Id
// `end_id` stops after being counted; the three `ignored` ids add no id.
// `scratch` holds at least 3 * v_len floats.
void masked_greedy_decode(const float *logits, int64_t row_stride, int64_t t_len, int64_t v_len,
                          const int64_t *allowed, size_t n_allowed, int32_t end_id, const int32_t ignored[3],
                          float *scratch, GreedyReading &out);

}  // namespace velkaron::kernels::decoding
