// Element types of the buffers the kernels read, and IEEE half conversions
// with NumPy's rules. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkaron::kernels {

// bool; signed and unsigned integers of 1 to 8 bytes; IEEE half, single and
// double; the platform's long double.
enum class Elem : uint8_t { b1, i8, i16, i32, i64, u8, u16, u32, u64, f16, f32, f64, f80 };

// Bytes per element of `t` in a buffer.
size_t elem_size(Elem t);

// The exact float value of an IEEE half. NaN payloads and signs are kept, as
// NumPy's half-to-float conversion keeps them.
float half_to_float(uint16_t h);

// A double rounded to the nearest IEEE half (ties to even), as NumPy rounds.
uint16_t half_from_double(double d);

}  // namespace velkaron::kernels
