// analyzeTrack on a 4-minute stereo 44.1 kHz track, reported as a multiple of real time, beside
// libebur128 measuring integrated loudness and loudness range of the same track (one of the three
// passes the analysis makes).
#include "intake/analysis.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#ifdef SELVO_HAVE_EBUR128
#include <ebur128.h>
#endif

// Heap accounting for this program: bytes live now and the peak since the last reset, so the
// analysis's working memory can be set beside the track's size.
namespace {
std::atomic<std::size_t> gLive{0}, gPeak{0};
} // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t live = gLive += n;
    std::size_t peak = gPeak.load();
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + 16;
}
// The size header makes this free() match the malloc() above, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    gLive -= *reinterpret_cast<std::size_t*>(base);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr double kRate = 44100;
constexpr double kSeconds = 240;

// Music-like material: a kick every 0.5 s, a bass line and noise, slightly different per channel.
struct Track {
    std::vector<float> L, R;
    Track() {
        const auto n = static_cast<std::size_t>(kRate * kSeconds);
        L.resize(n);
        R.resize(n);
        std::mt19937 rng(42);
        std::normal_distribution<float> g(0, 0.05f);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double beat = std::fmod(t, 0.5);
            const double kick = 0.6 * std::exp(-beat * 30) * std::sin(2 * std::numbers::pi * 55 * beat);
            const double bass = 0.2 * std::sin(2 * std::numbers::pi * 110 * t);
            L[i] = static_cast<float>(kick + bass + g(rng));
            R[i] = static_cast<float>(kick + 0.9 * bass + g(rng));
        }
    }
};

const Track& track() {
    static const Track t;
    return t;
}

void setRealTime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_analyzeTrack(benchmark::State& state) {
    const Track& t = track();
    const std::size_t before = gLive.load();
    gPeak = before;
    for (auto _ : state) {
        auto a = selvo::analyzeTrack(t.L.data(), t.R.data(), t.L.size(), kRate);
        benchmark::DoNotOptimize(a);
    }
    setRealTime(state);
    // Peak heap taken by the analysis over what was live before, as a share of the track's samples.
    const double work = static_cast<double>(gPeak.load() - before);
    state.counters["work_MB"] = work / 1e6;
    state.counters["work_per_track"] = work / static_cast<double>((t.L.size() + t.R.size()) * sizeof(float));
}
BENCHMARK(BM_analyzeTrack)->Unit(benchmark::kMillisecond);

#ifdef SELVO_HAVE_EBUR128
void BM_ebur128_loudnessAndRange(benchmark::State& state) {
    const Track& t = track();
    std::vector<float> inter(t.L.size() * 2);
    for (std::size_t i = 0; i < t.L.size(); ++i) {
        inter[2 * i] = t.L[i];
        inter[2 * i + 1] = t.R[i];
    }
    for (auto _ : state) {
        ebur128_state* st =
            ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_I | EBUR128_MODE_LRA);
        ebur128_add_frames_float(st, inter.data(), t.L.size());
        double I = 0, lra = 0;
        ebur128_loudness_global(st, &I);
        ebur128_loudness_range(st, &lra);
        benchmark::DoNotOptimize(I + lra);
        ebur128_destroy(&st);
    }
    setRealTime(state);
}
BENCHMARK(BM_ebur128_loudnessAndRange)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
