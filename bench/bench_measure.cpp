// The measurement core on a 4-minute stereo 44.1 kHz track held in memory, side by side with
// libebur128 on the same samples (modes I and TRUE_PEAK), and the cost of one integrated()
// reading after an hour of live metering. The ratios (peer time / our time) are printed after
// the table, from CPU time (the machine is shared; wall time follows its load).
#include "dsp/limiter.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#ifdef SELVO_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace {

constexpr double kRate = 44100;
constexpr double kSeconds = 240;

// Music-like material with a quiet intro and a quiet break, so that both gates have work:
// kick, bass, a few partials and noise, slightly different per channel.
struct Track {
    // The same samples in two layouts: L and R are separate planes for the selvo calls,
    // interleaved is the single L,R,L,R buffer that libebur128 takes. Each plane holds 44100 * 240
    // = 10,584,000 floats.
    std::vector<float> L, R, interleaved;
    Track() {
        const auto n = static_cast<std::size_t>(kRate * kSeconds);
        L.resize(n);
        R.resize(n);
        interleaved.resize(2 * n);
        // The fixed seed gives each run of the program the same noise. L draws before R in each
        // frame, so swapping those two lines would change the material.
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0, 0.04f);
        constexpr double pi = std::numbers::pi;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            // Against the full level, the first 20 s are about 26 dB down (0.05) and the stretch
            // between 120 s and 140 s about 16 dB down (0.15).
            const double level = t < 20 ? 0.05 : (t > 120 && t < 140) ? 0.15 : 1.0;
            // The kick restarts every half second. By then its envelope has fallen to exp(-15),
            // about 3e-7, so the restart makes no audible step.
            const double beat = std::fmod(t, 0.5);
            const double kick = 0.5 * std::exp(-beat * 30) * std::sin(2 * pi * 55 * beat);
            const double bass = 0.2 * std::sin(2 * pi * 110 * t);
            const double keys = 0.1 * (std::sin(2 * pi * 440 * t) + 0.5 * std::sin(2 * pi * 1320 * t + 1) +
                                       0.3 * std::sin(2 * pi * 5280 * t));
            L[i] = static_cast<float>(level * (kick + bass + keys) + level * noise(rng));
            R[i] = static_cast<float>(level * (kick + 0.9 * bass + 0.8 * keys) + level * noise(rng));
            interleaved[2 * i] = L[i];
            interleaved[2 * i + 1] = R[i];
        }
    }
    std::size_t frames() const { return L.size(); }
};

// The track is built on the first call. Each benchmark calls this before its timing loop, so the
// synthesis is never part of a measured time.
const Track& track() {
    static const Track t;
    return t;
}

// Call this after the loop, when iterations() holds the final count. The rate counter divides the
// audio seconds processed by the time spent: 10 iterations in 2 s give 10 * 240 / 2 = 1200 times
// real time.
void realTime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Selvo_IntegratedAndTruePeak(benchmark::State& state) {
    const auto& t = track();
    double I = 0, tp = 0;
    for (auto _ : state) {
        // Two separate passes over the track, one per measurement, while the libebur128
        // counterpart gets both values from one feed of the samples.
        I = selvo::measureLUFS(t.L.data(), t.R.data(), t.frames(), kRate);
        tp = selvo::truePeak(t.L.data(), t.R.data(), t.frames());
        benchmark::DoNotOptimize(I);
        benchmark::DoNotOptimize(tp);
    }
    state.counters["I_LUFS"] = I;
    // truePeak returns a linear amplitude, so it is converted to dB here, outside the timed loop.
    state.counters["TP_dB"] = 20 * std::log10(tp);
    realTime(state);
}
BENCHMARK(Selvo_IntegratedAndTruePeak)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Selvo_Integrated(benchmark::State& state) {
    const auto& t = track();
    for (auto _ : state)
        benchmark::DoNotOptimize(selvo::measureLUFS(t.L.data(), t.R.data(), t.frames(), kRate));
    realTime(state);
}
BENCHMARK(Selvo_Integrated)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Selvo_TruePeak(benchmark::State& state) {
    const auto& t = track();
    for (auto _ : state) benchmark::DoNotOptimize(selvo::truePeak(t.L.data(), t.R.data(), t.frames()));
    realTime(state);
}
BENCHMARK(Selvo_TruePeak)->Unit(benchmark::kMillisecond)->MinTime(1.0);

#ifdef SELVO_HAVE_EBUR128
// One fresh state per measurement, fed the whole interleaved buffer, as a one-shot measurement.
void ebur128Run(benchmark::State& state, int mode) {
    const auto& t = track();
    // A value whose mode bit is not set stays 0 and is not reported as a counter below.
    double I = 0, tp = 0;
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), mode);
        ebur128_add_frames_float(st, t.interleaved.data(), t.frames());
        // The tests use the single bits 1 << 2 and 1 << 5 because the library's mode constants
        // also contain the bits of the modes they depend on. Testing against EBUR128_MODE_I would
        // also be true for a run with TRUE_PEAK alone.
        if (mode & (1 << 2)) ebur128_loudness_global(st, &I);
        if (mode & (1 << 5)) {
            double a = 0, b = 0;
            ebur128_true_peak(st, 0, &a);
            ebur128_true_peak(st, 1, &b);
            // The library reports the peak per channel; the larger one is the figure comparable
            // with truePeak, which takes both channels.
            tp = std::max(a, b);
        }
        ebur128_destroy(&st);
        benchmark::DoNotOptimize(I);
        benchmark::DoNotOptimize(tp);
    }
    if (mode & (1 << 2)) {
        // Measured once more after the loop, so it costs the timing nothing. A positive dI_LU
        // means our reading is the louder one.
        const double ours = selvo::measureLUFS(t.L.data(), t.R.data(), t.frames(), kRate);
        state.counters["I_LUFS"] = I;
        state.counters["dI_LU"] = ours - I;
    }
    if (mode & (1 << 5)) state.counters["TP_dB"] = 20 * std::log10(tp);
    realTime(state);
}

void Ebur128_IntegratedAndTruePeak(benchmark::State& state) {
    ebur128Run(state, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
}
BENCHMARK(Ebur128_IntegratedAndTruePeak)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Ebur128_Integrated(benchmark::State& state) {
    ebur128Run(state, EBUR128_MODE_I);
}
BENCHMARK(Ebur128_Integrated)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Ebur128_TruePeak(benchmark::State& state) {
    ebur128Run(state, EBUR128_MODE_TRUE_PEAK);
}
BENCHMARK(Ebur128_TruePeak)->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif

// A meter after one hour of live metering: 36 000 gating blocks of a wandering level.
const selvo::LoudnessMeter& hourMeter() {
    static const selvo::LoudnessMeter m = [] {
        selvo::LoudnessMeter meter(48000);
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(0, 1);
        double level = -18;
        // A gating block spans four hops, so the first three hops complete none: 36003 hops leave
        // 36000 blocks, at ten per second one hour.
        for (int i = 0; i < 36003; ++i) {
            // A random walk with steps of at most 1 dB, held between -60 and -6.
            level = std::clamp(level + (u(rng) - 0.5) * 2, -60.0, -6.0);
            // The loudness formula inverted, from level to mean power: -18 gives 10^(-1.7309),
            // about 0.0186. The factor from 0.5 to 1.5 scatters the hops around it. Even the
            // quietest hop, about -63, stays above the -70 gate.
            meter.pushHop(std::pow(10.0, (level + 0.691) / 10) * (0.5 + u(rng)));
        }
        return meter;
    }();
    return m;
}

void Selvo_IntegratedReadingAfter1h(benchmark::State& state) {
    const auto& m = hourMeter();
    for (auto _ : state) benchmark::DoNotOptimize(m.integrated());
}
BENCHMARK(Selvo_IntegratedReadingAfter1h);

// The same reading by walking the block list twice.
void Walk_IntegratedReadingAfter1h(benchmark::State& state) {
    const auto& blocks = hourMeter().blocks();
    // The absolute gate of -70 LUFS as a power, about 1.17e-7, so that blocks are compared without
    // a logarithm each.
    const double abs = std::pow(10.0, (-70 + 0.691) / 10);
    for (auto _ : state) {
        double sum = 0;
        std::size_t count = 0;
        for (double b : blocks)
            if (b > abs) sum += b, ++count;
        // The relative gate lies 10 LU below the mean of the blocks that passed the first gate,
        // which is a factor of 0.1 in power. The division relies on count not being zero, which
        // the levels in hourMeter ensure.
        const double rel = sum / static_cast<double>(count) * 0.1;
        sum = 0;
        count = 0;
        for (double b : blocks)
            if (b > abs && b > rel) sum += b, ++count;
        benchmark::DoNotOptimize(selvo::lufsOf(sum / static_cast<double>(count)));
    }
}
BENCHMARK(Walk_IntegratedReadingAfter1h);

// The maximizer over the whole track in 128-frame quanta (an offline render's last stage).
void Selvo_LimiterOverTrack(benchmark::State& state) {
    const auto& t = track();
    std::vector<float> ol(t.frames()), orr(t.frames());
    for (auto _ : state) {
        // A new limiter per iteration, so no gain or delay state carries over from the previous
        // pass. Its construction is part of the measured time.
        selvo::SelvoLimiter lim(kRate);
        for (std::size_t i = 0; i < t.frames(); i += 128) {
            // The track is not a multiple of 128 frames: after 82,687 full quanta the last call
            // gets the remaining 64.
            const int n = static_cast<int>(std::min<std::size_t>(128, t.frames() - i));
            lim.process(t.L.data() + i, t.R.data() + i, ol.data() + i, orr.data() + i, n);
        }
        benchmark::DoNotOptimize(ol.data());
    }
    realTime(state);
}
BENCHMARK(Selvo_LimiterOverTrack)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each run's time per iteration and prints peer / ours after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows such as mean or median are skipped. The stored time is in the benchmark's
        // own unit, so both sides of a pair must be registered with the same Unit for the ratio to
        // hold.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const char* pairs[][3] = {
            {"Ebur128_IntegratedAndTruePeak", "Selvo_IntegratedAndTruePeak",
             "integrated + true peak vs libebur128"},
            {"Ebur128_Integrated", "Selvo_Integrated", "integrated vs libebur128 (mode I)"},
            {"Ebur128_TruePeak", "Selvo_TruePeak", "true peak vs libebur128 (mode TRUE_PEAK)"},
            {"Walk_IntegratedReadingAfter1h", "Selvo_IntegratedReadingAfter1h",
             "integrated() after 1 h vs walking"},
        };
        for (const auto& p : pairs) {
            // A benchmark that was filtered out or not built yields 0, and its pair is left out.
            // Otherwise a peer at 50 ms against ours at 20 ms prints 2.50x.
            const auto peer = find(p[0]), ours = find(p[1]);
            if (peer > 0 && ours > 0) std::printf("ratio %-45s %6.2fx faster\n", p[2], peer / ours);
        }
    }

  private:
    // A benchmark's time by its function name (the run name may add "/min_time:..." and such).
    double find(const std::string& fn) const {
        // The slash matters: a bare prefix test for Ebur128_Integrated would also accept
        // Ebur128_IntegratedAndTruePeak.
        for (const auto& [name, t] : times_)
            if (name == fn || name.rfind(fn + "/", 0) == 0) return t;
        return 0;
    }
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    bool tabular = false;
    // Scanned before Initialize, which removes the flags it recognises from argv.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--benchmark_counters_tabular=true") == 0) tabular = true;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto options = static_cast<RatioReporter::OutputOptions>(
        RatioReporter::OO_Defaults | (tabular ? RatioReporter::OO_Tabular : RatioReporter::OO_None));
    RatioReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
