#include <velkaron/kernels/elements.hpp>

#include <cmath>
#include <cstring>

namespace velkaron::kernels {

size_t elem_size(Elem t) {
    switch (t) {
        case Elem::b1:
        case Elem::i8:
        case Elem::u8: return 1;
        case Elem::i16:
        case Elem::u16:
        case Elem::f16: return 2;
        case Elem::i32:
        case Elem::u32:
        case Elem::f32: return 4;
        case Elem::i64:
        case Elem::u64:
        case Elem::f64: return 8;
        case Elem::f80: return sizeof(long double);
    }
    return 0;
}

float half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu, mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        float v = (float)mant * 0x1p-24f;  // zero or subnormal, exact
        std::memcpy(&bits, &v, sizeof bits);
        bits |= sign;
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

uint16_t half_from_double(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    const uint16_t sign = (uint16_t)((u >> 48) & 0x8000u);
    u &= 0x7fffffffffffffffull;
    double a;
    std::memcpy(&a, &u, sizeof a);
    if (std::isnan(a)) return sign | 0x7e00u;
    if (a >= 65520.0) return sign | 0x7c00u;  // rounds beyond the largest half
    if (a < 0x1p-14) {
        // Subnormal range: the half's bits are the value in units of 2^-24,
        // rounded to nearest even (1024 is the smallest normal, also right).
        return sign | (uint16_t)std::nearbyint(a * 0x1p24);
    }
    // Normal: rebias the exponent and round the 52-bit mantissa to 10 bits.
    const int64_t exp = (int64_t)(u >> 52) - 1023 + 15;
    uint64_t v = ((uint64_t)exp << 52) | (u & 0x000fffffffffffffull);
    v += (1ull << 41) - 1 + ((v >> 42) & 1);
    return sign | (uint16_t)(v >> 42);
}

}  // namespace velkaron::kernels
