// Which hand-written vector paths this build compiles. The AVX2 loops need
// x86-64 and GNU-style target attributes (GCC, Clang); each is chosen at run
// time by a CPU check and has a scalar path beside it giving the same values.
// Elsewhere, or with VELKARON_NO_SIMD (the scalar-only build), only the scalar
// paths are built.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELKARON_NO_SIMD)
#define VELKARON_HAVE_AVX2 1
#endif
