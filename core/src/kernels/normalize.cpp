/*
 * Normalises interleaved pixels by channel and rescales arrays of any strides, and reports whether
 * every result stayed finite. The entry points switch on the element type and enter a template
 * made for it, which reads elements through as_double and ORs a check of each result into an
 * accumulator. True means that no infinity or NaN came out; the loops don't stop at the first bad
 * value, so the output is filled either way. Output is packed in C order whatever the strides of
 * the source, and normalising picks a flat loop when the pixels lie contiguously.
 */
#include <velkaron/kernels/normalize.hpp>

#include <cstring>
#include <vector>

namespace velkaron::kernels {

namespace {

// Loads through memcpy: NumPy arrays may be unaligned.
template <typename T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Marks half-precision elements at compile time: sizeof gives the right two-byte step, while
// as_double converts the bits as a half and not as a uint16_t integer.
struct Half {
    uint16_t bits;
};

// The common widening step. It is exact for integers up to 32 bits and for float; 64-bit integers
// beyond 2^53 and long double are rounded to double here.
template <typename T>
inline double as_double(const char *p) {
    return (double)load<T>(p);
}
template <>
inline double as_double<Half>(const char *p) {
    return (double)half_to_float(load<uint16_t>(p));
}
template <>
inline double as_double<bool>(const char *p) {
    // Read as a byte, since a bool object holding anything but 0 or 1 is undefined behaviour; any
    // non-zero byte counts as 1.
    return load<uint8_t>(p) != 0 ? 1.0 : 0.0;
}

// Non-zero for infinity or NaN: x - x is +0.0 for every finite x and NaN
// otherwise. Its bits are ORed into an accumulator; subtract and OR vectorise
// on every x86-64, where a 64-bit integer compare would not.
inline uint64_t bad(double v) {
    // Relies on IEEE arithmetic: under options such as -ffast-math a compiler may fold v - v to
    // zero, and every check would then pass.
    double z = v - v;
    uint64_t b;
    std::memcpy(&b, &z, sizeof b);
    return b;
}
inline uint64_t bad(float v) {
    float z = v - v;
    uint32_t b;
    std::memcpy(&b, &z, sizeof b);
    return b;
}
// A half is infinite or NaN exactly when its five exponent bits are all ones: 0x7c00 (infinity) is
// caught, 0x7bff (65504, the largest finite half) is not.
inline uint64_t bad_half(uint16_t h) { return (h & 0x7c00u) == 0x7c00u; }

// Inner loops take restrict pointers and values, so stores to the output
// cannot be taken to alias the factors and the loops vectorise.
template <typename T>
uint64_t normalize_run(const char *__restrict src, int64_t len, const double *__restrict mp,
                       const double *__restrict sp, int64_t block, double *__restrict out) {
    constexpr int64_t es = (int64_t)sizeof(T);
    uint64_t acc = 0;
    int64_t i = 0;
    // src must start at channel 0 and block must be a multiple of the channel count, so that entry
    // t of mp and sp belongs to element i + t in every block.
    for (; i + block <= len; i += block) {
        for (int64_t t = 0; t < block; ++t) {
            double r = (as_double<T>(src + (i + t) * es) - mp[t]) / sp[t];
            out[i + t] = r;
            acc |= bad(r);
        }
    }
    // The tail begins on a block boundary, so t restarts at 0 and stays in step with the channels.
    // With block 24 and len 30, elements 24 to 29 use entries 0 to 5.
    for (int64_t t = 0; i < len; ++i, ++t) {
        double r = (as_double<T>(src + i * es) - mp[t]) / sp[t];
        out[i] = r;
        acc |= bad(r);
    }
    return acc;
}

// The cast binds before the product, so the multiplication runs in O's precision: float input with
// a float factor is multiplied in float32, not in double and rounded afterwards.
template <typename T, typename O, typename F>
uint64_t scale_run(const char *__restrict src, int64_t n, int64_t step, F f, O *__restrict out) {
    constexpr int64_t es = (int64_t)sizeof(T);
    uint64_t acc = 0;
    // Contiguous input gets a loop of its own, whose step is a compile-time constant and can be
    // vectorised; the other loop takes any step, including 0 for a lone element.
    if (step == es) {
        for (int64_t i = 0; i < n; ++i) {
            O r = (O)as_double<T>(src + i * es) * f;
            out[i] = r;
            acc |= bad(r);
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            O r = (O)as_double<T>(src + i * step) * f;
            out[i] = r;
            acc |= bad(r);
        }
    }
    return acc;
}

// k is the number of output channels. The source must have 1 or k channels, and mean_in and std_in
// must each hold 1 or k values; none of this is checked here.
template <typename T>
bool normalize_t(const HwcView &s, const double *mean_in, int64_t n_mean, const double *std_in, int64_t n_std,
                 int64_t k, double *dst) {
    // Per output channel: the mean and divisor that broadcasting pairs with it.
    std::vector<double> mean(k), stdev(k);
    for (int64_t j = 0; j < k; ++j) {
        mean[j] = mean_in[n_mean == 1 ? 0 : j];
        stdev[j] = std_in[n_std == 1 ? 0 : j];
    }
    // A step of 0 makes every output channel read the same source element, which broadcasts a
    // one-channel image to k channels.
    const int64_t sc = s.channels == 1 ? 0 : s.stride_c;
    const int64_t es = (int64_t)sizeof(T);
    // With k == 1 the channel stride plays no part, and sc is 0 then, so it is not compared with
    // the element size.
    if (s.channels == k && (k == 1 || sc == es) && s.stride_x == k * es) {
        // Rows of contiguous pixels: one flat loop per row (per image when the
        // rows follow each other), against the channel pattern repeated over a
        // block, so the loop runs without a per-element channel index.
        constexpr int64_t reps = 8;
        const int64_t block = k * reps;
        std::vector<double> mb(block), sb(block);
        for (int64_t t = 0; t < block; ++t) {
            mb[t] = mean[t % k];
            sb[t] = stdev[t % k];
        }
        const double *mp = mb.data(), *sp = sb.data();
        const int64_t row_len = s.width * k;
        // Rows without padding join into one run: 640 RGB bytes-per-channel pixels give row_len
        // 1920, and a stride_y of 1920 makes the whole image a single run. Otherwise each row
        // starts again at channel 0.
        const bool flat = s.stride_y == row_len * es;
        const int64_t rows = flat ? 1 : s.height, len = flat ? row_len * s.height : row_len;
        uint64_t any_bad = 0;
        for (int64_t y = 0; y < rows; ++y)
            any_bad |= normalize_run<T>(s.data + y * s.stride_y, len, mp, sp, block, dst + y * len);
        return !any_bad;
    }
    uint64_t any_bad = 0;
    for (int64_t y = 0; y < s.height; ++y) {
        const char *row = s.data + y * s.stride_y;
        double *out = dst + y * s.width * k;
        if (k == 3) {
            // Local copies cannot be changed by the stores through out, so the compiler need not
            // reload the factors for each pixel.
            const double m0 = mean[0], m1 = mean[1], m2 = mean[2];
            const double d0 = stdev[0], d1 = stdev[1], d2 = stdev[2];
            for (int64_t x = 0; x < s.width; ++x) {
                const char *px = row + x * s.stride_x;
                double r0 = (as_double<T>(px) - m0) / d0;
                double r1 = (as_double<T>(px + sc) - m1) / d1;
                double r2 = (as_double<T>(px + 2 * sc) - m2) / d2;
                out[3 * x] = r0;
                out[3 * x + 1] = r1;
                out[3 * x + 2] = r2;
                any_bad |= bad(r0) | bad(r1) | bad(r2);
            }
        } else {
            for (int64_t x = 0; x < s.width; ++x) {
                const char *px = row + x * s.stride_x;
                for (int64_t j = 0; j < k; ++j) {
                    double r = (as_double<T>(px + j * sc) - mean[j]) / stdev[j];
                    out[x * k + j] = r;
                    any_bad |= bad(r);
                }
            }
        }
    }
    return !any_bad;
}

// Calls inner(row, n, step) for each run of n elements `step` bytes apart,
// covering every element of `v` in C order. Dimensions that follow each other
// in memory are merged first, so a contiguous array is one run.
template <typename Inner>
void for_each_run(const NdView &v, Inner &&inner) {
    // Shape (2, 3, 4) with strides (48, 16, 4) merges twice, 48 being 16 * 3 and 16 being 4 * 4,
    // and ends as one run of 24 elements 4 bytes apart.
    std::vector<int64_t> shape, strides;
    for (int i = 0; i < v.ndim; ++i) {
        // An empty array makes no call to inner, so the callers' accumulators stay 0 and they
        // return true. Dimensions of size 1 are dropped because their stride is never stepped and
        // could block a merge.
        if (v.shape[i] == 0) return;
        if (v.shape[i] == 1) continue;
        if (!shape.empty() && strides.back() == v.strides[i] * v.shape[i]) {
            shape.back() *= v.shape[i];
            strides.back() = v.strides[i];
        } else {
            shape.push_back(v.shape[i]);
            strides.push_back(v.strides[i]);
        }
    }
    // A zero-dimensional array, or one whose dimensions are all 1, still holds one element.
    if (shape.empty()) {
        inner(v.data, 1, 0);
        return;
    }
    const int last = (int)shape.size() - 1;
    std::vector<int64_t> idx(shape.size(), 0);
    const char *row = v.data;
    for (;;) {
        inner(row, shape[last], strides[last]);
        int d = last - 1;
        // Counts like an odometer over the outer dimensions: when one is used up, its whole extent
        // is taken back from row and the next one out advances. Passing the outermost ends the
        // walk.
        for (; d >= 0; --d) {
            row += strides[d];
            if (++idx[d] < shape[d]) break;
            row -= strides[d] * shape[d];
            idx[d] = 0;
        }
        if (d < 0) return;
    }
}

// The lambda moves dst on by each run's length, which packs the output and depends on for_each_run
// visiting the runs in C order.
template <typename T>
bool rescale_f64(const NdView &v, double factor, double *dst) {
    uint64_t any_bad = 0;
    for_each_run(v, [&](const char *row, int64_t n, int64_t step) {
        any_bad |= scale_run<T, double>(row, n, step, factor, dst);
        dst += n;
    });
    return !any_bad;
}

bool rescale_f32(const NdView &v, double factor, float *dst) {
    uint64_t any_bad = 0;
    for_each_run(v, [&](const char *row, int64_t n, int64_t step) {
        any_bad |= scale_run<float, float>(row, n, step, (float)factor, dst);
        dst += n;
    });
    return !any_bad;
}

bool rescale_f16(const NdView &v, double factor, uint16_t *dst) {
    // NumPy multiplies two halves in float32, where the product is exact, and
    // rounds it once to half.
    const double f = (double)half_to_float(half_from_double(factor));
    uint64_t any_bad = 0;
    for_each_run(v, [&](const char *row, int64_t n, int64_t step) {
        for (int64_t i = 0; i < n; ++i) {
            uint16_t r = half_from_double((double)half_to_float(load<uint16_t>(row + i * step)) * f);
            dst[i] = r;
            // Tested after rounding, so a finite product of 65520 or more, which becomes infinity
            // as a half, also counts as bad.
            any_bad |= bad_half(r);
        }
        dst += n;
    });
    return !any_bad;
}

}  // namespace

bool normalize_hwc(const HwcView &s, const double *mean, int64_t n_mean, const double *stdev, int64_t n_stdev,
                   int64_t k, double *dst) {
    switch (s.type) {
        case Elem::b1: return normalize_t<bool>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::i8: return normalize_t<int8_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::i16: return normalize_t<int16_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::i32: return normalize_t<int32_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::i64: return normalize_t<int64_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::u8: return normalize_t<uint8_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::u16: return normalize_t<uint16_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::u32: return normalize_t<uint32_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::u64: return normalize_t<uint64_t>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::f16: return normalize_t<Half>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::f32: return normalize_t<float>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::f64: return normalize_t<double>(s, mean, n_mean, stdev, n_stdev, k, dst);
        case Elem::f80: return normalize_t<long double>(s, mean, n_mean, stdev, n_stdev, k, dst);
    }
    // Reached only with a value that is none of the listed types; nothing has been written then.
    return false;
}

// The element type that rescale writes for the types it handles; the caller's dst must be sized
// and aligned for it.
Elem rescale_result(Elem src) { return src == Elem::f16 || src == Elem::f32 ? src : Elem::f64; }

bool rescale(const NdView &v, double factor, void *dst) {
    double *d = static_cast<double *>(dst);
    switch (v.type) {
        case Elem::b1: return rescale_f64<bool>(v, factor, d);
        case Elem::i8: return rescale_f64<int8_t>(v, factor, d);
        case Elem::i16: return rescale_f64<int16_t>(v, factor, d);
        case Elem::i32: return rescale_f64<int32_t>(v, factor, d);
        case Elem::i64: return rescale_f64<int64_t>(v, factor, d);
        case Elem::u8: return rescale_f64<uint8_t>(v, factor, d);
        case Elem::u16: return rescale_f64<uint16_t>(v, factor, d);
        case Elem::u32: return rescale_f64<uint32_t>(v, factor, d);
        case Elem::u64: return rescale_f64<uint64_t>(v, factor, d);
        case Elem::f64: return rescale_f64<double>(v, factor, d);
        case Elem::f32: return rescale_f32(v, factor, static_cast<float *>(dst));
        case Elem::f16: return rescale_f16(v, factor, static_cast<uint16_t *>(dst));
        case Elem::f80: return false;  // the caller keeps long double in NumPy
    }
    return false;
}

// Reads four-byte floats without looking at v.type, so the caller must pass an f32 view. An empty
// view is finite.
bool all_finite_f32(const NdView &v) {
    uint64_t any_bad = 0;
    for_each_run(v, [&](const char *row, int64_t n, int64_t step) {
        for (int64_t i = 0; i < n; ++i) any_bad |= bad(load<float>(row + i * step));
    });
    return !any_bad;
}

}  // namespace velkaron::kernels
