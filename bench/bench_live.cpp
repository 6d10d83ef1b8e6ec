// Cost of the live graph per 128-frame quantum with every module on, at 44.1 and 96 kHz: the
// chain plus the dry path, monitor gains, meter, level match and the three analysers, with the
// command queue and state hand-over around them (LiveEngine::audioQuantum, what the device
// callback runs). rt_share = time of one quantum / the quantum's duration (0.05 = 5 % of one
// core). BM_ChainOnly runs the same chain alone in the same program, so the ratio of the two is
// what the live graph adds. BM_LiveQuantumKnobs also pushes a settings change every 50 ms of
// audio (all parameters gliding, the saturation curve replaced).
#include "engine/live_engine.hpp"
#include "intake/track.hpp"

#include "bench_util.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace selvo;

// The loudest preset, with every module switched on.
MasteringSettings everyModuleOn() {
    MasteringSettings s = *presetSettings("Club / EDM fort").value;
    s.eq.on = s.comp.on = s.sat.on = s.width.on = s.lim.on = true;
    return s;
}

std::shared_ptr<const LoadedTrack> track(int fs) {
    auto t = std::make_shared<LoadedTrack>();
    t->buffer.sampleRate = fs;
    const auto n = static_cast<std::size_t>(fs) * 4;
    t->buffer.channels.assign(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / fs;
        t->buffer.channels[0][i] = static_cast<float>(0.6 * std::sin(2 * std::numbers::pi * 110 * x));
        t->buffer.channels[1][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 2750 * x));
    }
    return t;
}

std::unique_ptr<LiveEngine> playingEngine(int fs) {
    auto created = LiveEngine::create(everyModuleOn(), LiveEngine::Output::Manual);
    if (!created.ok()) return nullptr;
    auto e = std::move(*created.value);
    const auto t = track(fs);
    if (!e->loadTrack({t, &t->buffer}).ok()) return nullptr;
    e->setLoop(true);
    e->setMatch(true);
    e->play();
    e->renderQuanta(nullptr, nullptr, 200);
    return e;
}

void BM_LiveQuantum(benchmark::State& state) {
    const int fs = static_cast<int>(state.range(0));
    auto e = playingEngine(fs);
    if (!e) {
        state.SkipWithError("no engine");
        return;
    }
    float L[kQuantum], R[kQuantum];
    for (auto _ : state) {
        e->audioQuantum(L, R);
        benchmark::DoNotOptimize(L);
    }
    setShare(state, fs);
}
BENCHMARK(BM_LiveQuantum)->Arg(44100)->Arg(96000);

void BM_LiveQuantumKnobs(benchmark::State& state) {
    const int fs = static_cast<int>(state.range(0));
    auto e = playingEngine(fs);
    if (!e) {
        state.SkipWithError("no engine");
        return;
    }
    MasteringSettings s = everyModuleOn();
    const int every = static_cast<int>(0.05 * fs / kQuantum);
    float L[kQuantum], R[kQuantum];
    int q = 0, k = 0;
    for (auto _ : state) {
        if (++q == every) {
            // Control-side work: measured apart from the audio thread's, so paused here.
            state.PauseTiming();
            q = 0;
            ++k;
            s.input = k % 5;
            s.sat.drive = 20 + k % 40;
            s.comp.thr = -10 - k % 12;
            e->setSettings(s);
            state.ResumeTiming();
        }
        e->audioQuantum(L, R);
        benchmark::DoNotOptimize(L);
    }
    setShare(state, fs);
}
BENCHMARK(BM_LiveQuantumKnobs)->Arg(44100)->Arg(96000);

void BM_ChainOnly(benchmark::State& state) {
    const int fs = static_cast<int>(state.range(0));
    auto chain = makeChain(fs, ChainMode::Live, everyModuleOn());
    const auto t = track(fs);
    const auto& l = t->buffer.channels[0];
    const auto& r = t->buffer.channels[1];
    float L[kQuantum], R[kQuantum];
    std::size_t at = 0;
    for (auto _ : state) {
        process(*chain, &l[at], &r[at], L, R, kQuantum);
        benchmark::DoNotOptimize(L);
        at += kQuantum;
        if (at + kQuantum > l.size()) at = 0;
    }
    setShare(state, fs);
}
BENCHMARK(BM_ChainOnly)->Arg(44100)->Arg(96000);

} // namespace

BENCHMARK_MAIN();
