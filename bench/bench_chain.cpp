// Cost of the mastering chain: one 128-frame quantum with every module on (EQ, compressor,
// 4x-oversampled saturation, width, maximizer), at 44.1 and 96 kHz. The counter rt_share is the
// time of one quantum divided by the quantum's duration (0.01 = 1 % of one core in real time).
// The shaper alone is measured too, as it carries most of the cost.
#include "dsp/wave_shaper.hpp"
#include "engine/chain.hpp"

#include "bench_util.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace selvo;

MasteringSettings everyModuleOn() {
    MasteringSettings s = DEFAULT();
    s.eq.bands[0].g = 2;
    s.eq.bands[2].g = -2;
    s.eq.bands[4].g = 1.5;
    s.sat.on = true;
    s.sat.drive = 40;
    s.sat.mix = 60;
    s.width.w = 120;
    s.lim.gain = 6;
    return s;
}

std::vector<float> tone(double fs, std::size_t n, double f, double amp) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * f * double(i) / fs));
    return v;
}

void BM_ChainQuantum(benchmark::State& state) {
    const double fs = static_cast<double>(state.range(0));
    auto chain = makeChain(fs, ChainMode::Offline, everyModuleOn());
    const std::size_t n = 128 * 64;
    const auto l = tone(fs, n, 110, 0.7), r = tone(fs, n, 2750, 0.5);
    std::vector<float> ol(kQuantum), orr(kQuantum);
    std::size_t at = 0;
    for (auto _ : state) {
        process(*chain, &l[at], &r[at], ol.data(), orr.data(), kQuantum);
        benchmark::DoNotOptimize(ol.data());
        at = (at + kQuantum) % n;
    }
    setShare(state, fs);
}
BENCHMARK(BM_ChainQuantum)->Arg(44100)->Arg(96000);

void BM_LiveChainQuantumWhileGliding(benchmark::State& state) {
    // A live chain during knob moves: every parameter glides, filter coefficients are
    // recomputed every 32 frames.
    const double fs = static_cast<double>(state.range(0));
    MasteringSettings a = everyModuleOn(), b = a;
    b.eq.bands[1].g = 4;
    b.eq.bands[3].f = 6000;
    b.comp.thr = -20;
    b.width.w = 90;
    auto chain = makeChain(fs, ChainMode::Live, a);
    const ChainParams pa = chainParams(a), pb = chainParams(b);
    const auto l = tone(fs, kQuantum, 110, 0.7), r = tone(fs, kQuantum, 2750, 0.5);
    std::vector<float> ol(kQuantum), orr(kQuantum);
    int q = 0;
    for (auto _ : state) {
        if (q++ % 4 == 0) applyParams(*chain, (q / 4) % 2 ? pa : pb); // a new target every 4 quanta
        process(*chain, l.data(), r.data(), ol.data(), orr.data(), kQuantum);
        benchmark::DoNotOptimize(ol.data());
    }
    setShare(state, fs);
}
BENCHMARK(BM_LiveChainQuantumWhileGliding)->Arg(44100)->Arg(96000);

void BM_ShaperQuantum(benchmark::State& state) {
    const double fs = static_cast<double>(state.range(0));
    WaveShaper shaper;
    const auto curve = satCurve(40, 60);
    shaper.setCurve(curve.data(), kSatCurveSize);
    const auto l = tone(fs, kQuantum, 110, 0.2), r = tone(fs, kQuantum, 2750, 0.2);
    std::vector<float> ol(kQuantum), orr(kQuantum);
    for (auto _ : state) {
        shaper.process(l.data(), r.data(), ol.data(), orr.data(), kQuantum);
        benchmark::DoNotOptimize(ol.data());
    }
    setShare(state, fs);
}
BENCHMARK(BM_ShaperQuantum)->Arg(44100)->Arg(96000);

} // namespace

BENCHMARK_MAIN();
