#pragma once
// How the hot loops ask for vector code, on any compiler and processor.
//
// SELVO_AVX2_CLONES before a function's definition: on x86-64 it is built twice, for AVX2 and for
// the baseline, and the program picks one by the CPU when it loads; elsewhere it is built once,
// for the target.
// SELVO_O3 before a function's definition: GCC optimises it at -O3 (its vectoriser needs more
// than -O2 allows); clang vectorises such loops at -O2 already.
// SELVO_IVDEP before a loop: its iterations carry no dependence through memory.
// (Windows has no ifunc to pick a clone at load time: there the baseline is built alone.)
#if defined(__x86_64__) && !defined(_WIN32)
#define SELVO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SELVO_AVX2_CLONES
#endif

#if defined(__clang__)
#define SELVO_O3
#define SELVO_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#else
#define SELVO_O3 __attribute__((optimize("O3")))
#define SELVO_IVDEP _Pragma("GCC ivdep")
#endif
