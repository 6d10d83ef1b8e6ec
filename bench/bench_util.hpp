#pragma once
// Shared by the benchmark programs.
#include "engine/chain.hpp" // kQuantum

#include <benchmark/benchmark.h>

namespace selvo {

// rt_share: CPU time of one 128-frame quantum over the quantum's duration at fs (0.05 = 5 % of
// one core in real time).
inline void setShare(benchmark::State& state, double fs) {
    state.counters["rt_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kQuantum / fs,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace selvo
