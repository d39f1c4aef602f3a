// Softmax and region-masked greedy decoding over float32 score tables, with
// the values NumPy gives for the same float32 formulas. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron::kernels {

// exp(x) in float32 as NumPy's vectorised float32 exp computes it on x86-64
// with FMA (Cody-Waite reduction, rational approximation, exact scaling).
// Checked bit for bit against np.exp over every float32 in [-105, 0].
float exp_f32(float x);

// np.sum of a contiguous float32 vector: NumPy's pairwise summation
// (8 accumulators, blocks of 128), added to an initial 0.
float sum_f32(const float *a, size_t n);

// out = e / sum(e), e = exp(x - max(x)); a NaN anywhere gives NaN throughout,
// as in NumPy. n must be at least 1.
void softmax_f32(const float *x, size_t n, float *out);

// Index of the largest element, the first on ties; the first NaN wins, as np.argmax.
size_t argmax_f32(const float *a, size_t n);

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

}  // namespace velkaron::kernels
