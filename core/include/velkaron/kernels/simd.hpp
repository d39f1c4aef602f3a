// Which hand-written vector paths this build compiles. The AVX2 loops need
// x86-64 and GNU-style target attributes (GCC, Clang); each is chosen at run
// time by a CPU check and has a scalar path beside it giving the same values.
// Elsewhere, or with VELKARON_NO_SIMD (the scalar-only build), only the scalar
// paths are built.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELKARON_NO_SIMD)
#define VELKARON_HAVE_AVX2 1
#endif

namespace velkaron::kernels {

// Whether the AVX2 loops can run: built (above) and on a machine that has
// AVX2.
inline bool have_avx2() {
#ifdef VELKARON_HAVE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// Whether the AVX2 loops that also use FMA can run.
inline bool have_avx2_fma() {
#ifdef VELKARON_HAVE_AVX2
    static const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2_fma;
#else
    return false;
#endif
}

}  // namespace velkaron::kernels
