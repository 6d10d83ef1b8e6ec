// Offline render, auto-level and export of a 4-minute stereo 44.1 kHz track (the demo pattern
// repeated), one core, beside libmp3lame encoding the same samples on its own. Also: the peak
// memory of an export against the decoded track, and the highest true peak above the ceiling of
// masters made with the maximizer on (demo with every preset; extra files from
// SELVO_BENCH_TRACKS, a colon-separated list).
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/autolevel.hpp"
#include "export/demo_track.hpp"
#include "export/export.hpp"
#include "export/mp3.hpp"
#include "export/render.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifdef SELVO_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace {

using namespace selvo;

constexpr double kSeconds = 240;

const LoadedTrack& track() {
    static const LoadedTrack t = demoTrack(kSeconds);
    return t;
}

// The default chain with saturation on.
MasteringSettings renderSettings() {
    auto s = DEFAULT();
    s.sat.on = true;
    return s;
}

void realTime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

ByteSink nullSink() {
    return ByteSink{[](std::span<const std::uint8_t>) { return true; }, {}};
}

void BM_Render(benchmark::State& state) {
    track(); // made outside the timing
    const auto s = renderSettings();
    for (auto _ : state) {
        auto r = renderOffline(track().buffer, s);
        benchmark::DoNotOptimize(r.value->L.data());
    }
    realTime(state);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same pushed 10 dB into the maximizer, as a master levelled to -8 LUFS is: its true-peak
// estimate then runs on nearly every frame instead of being skipped.
void BM_RenderLoud(benchmark::State& state) {
    track();
    auto s = renderSettings();
    s.lim.on = true;
    s.lim.gain = 10;
    for (auto _ : state) {
        auto r = renderOffline(track().buffer, s);
        benchmark::DoNotOptimize(r.value->L.data());
    }
    realTime(state);
}
BENCHMARK(BM_RenderLoud)->Unit(benchmark::kMillisecond)->Iterations(2);

// A target for which the search runs all four passes, found on the 20-second demo (the long track
// repeats its pattern, so it measures alike).
double fourPassTarget() {
    const LoadedTrack shortDemo = demoTrack();
    for (double target : {-14.0, -12.0, -10.0, -9.0, -8.0, -7.0, -6.0}) {
        auto s = renderSettings();
        auto r = autoLevel(shortDemo.buffer, s, target);
        if (r.ok() && r.value->passes.size() == 4) return target;
    }
    return -14;
}

void BM_AutoLevel4Passes(benchmark::State& state) {
    track();
    const double target = fourPassTarget();
    std::size_t passes = 0;
    for (auto _ : state) {
        auto s = renderSettings();
        auto r = autoLevel(track().buffer, s, target);
        passes = r.value->passes.size();
    }
    if (passes != 4) state.SkipWithError("the search did not run four passes");
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["target"] = target;
    realTime(state);
}
BENCHMARK(BM_AutoLevel4Passes)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ExportWav24(benchmark::State& state) {
    track();
    const auto s = renderSettings();
    for (auto _ : state) {
        ByteSink sink = nullSink();
        auto r = exportMaster(track(), s, ExportFormat::Wav24, sink);
        benchmark::DoNotOptimize(r.value->bytes);
    }
    realTime(state);
}
BENCHMARK(BM_ExportWav24)->Unit(benchmark::kMillisecond)->Iterations(2);

// The master that the MP3 cases encode.
const RenderResult& master() {
    static const RenderResult m = *renderOffline(track().buffer, renderSettings()).value;
    return m;
}

const LameApi* lameOrSkip(benchmark::State& state) {
    auto lame = loadLame();
    if (!lame.ok()) state.SkipWithError(kLameMissing);
    return lame.ok() ? *lame.value : nullptr;
}

void BM_EncodeMp3(benchmark::State& state) {
    const LameApi* lame = lameOrSkip(state);
    if (!lame) return;
    const auto& m = master();
    DitherSource dither(1);
    for (auto _ : state) {
        ByteSink sink = nullSink();
        auto r = encodeMp3(*lame, m.L.data(), m.R.data(), m.frames(), m.sr, sink, {}, dither);
        benchmark::DoNotOptimize(r.value);
    }
    realTime(state);
}
BENCHMARK(BM_EncodeMp3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The master quantised to 16 bits, for libmp3lame on its own.
struct Pcm16 {
    std::vector<short> L, R;
    int sr = 0;
};
const Pcm16& master16() {
    static const Pcm16 p = [] {
        const auto& m = master();
        DitherSource dither(1);
        Pcm16 q{std::vector<short>(m.frames()), std::vector<short>(m.frames()), m.sr};
        quantizeMp3(m.L.data(), m.R.data(), 0, m.frames(), dither, q.L.data(), q.R.data());
        return q;
    }();
    return p;
}

// libmp3lame on its own: the same samples already in 16 bits, the same settings and blocks.
void lameAlone(const LameApi& lame, const Pcm16& pcm) {
    std::vector<unsigned char> out(kMp3Block * 5 / 4 + 7200);
    const std::size_t frames = pcm.L.size();
    void* h = lame.init();
    lame.setNumChannels(h, 2);
    lame.setInSamplerate(h, pcm.sr);
    lame.setOutSamplerate(h, pcm.sr);
    lame.setVbr(h, 0);
    lame.setBrate(h, kMp3KbitPerSecond);
    lame.setWriteVbrTag(h, 0);
    lame.initParams(h);
    for (std::size_t i = 0; i < frames; i += kMp3Block) {
        const int n = static_cast<int>(std::min(kMp3Block, frames - i));
        benchmark::DoNotOptimize(lame.encodeBuffer(h, pcm.L.data() + i, pcm.R.data() + i, n, out.data(),
                                                   static_cast<int>(out.size())));
    }
    benchmark::DoNotOptimize(lame.encodeFlush(h, out.data(), static_cast<int>(out.size())));
    lame.close(h);
}

void BM_LameAlone(benchmark::State& state) {
    const LameApi* lame = lameOrSkip(state);
    if (!lame) return;
    const Pcm16& pcm = master16();
    for (auto _ : state) lameAlone(*lame, pcm);
    realTime(state);
}
BENCHMARK(BM_LameAlone)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExportMp3(benchmark::State& state) {
    if (!lameOrSkip(state)) return;
    track();
    const auto s = renderSettings();
    for (auto _ : state) {
        ByteSink sink = nullSink();
        auto r = exportMaster(track(), s, ExportFormat::Mp3, sink);
        benchmark::DoNotOptimize(r.value->bytes);
    }
    realTime(state);
}
BENCHMARK(BM_ExportMp3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The targets as paired figures: on a shared machine the speed drifts by tens of percent over
// seconds, so each round runs every case once, one after the other, and the ratios are taken
// per round (wall time) and over the best time of each case. Rounds: SELVO_BENCH_ROUNDS (5).
void BM_TargetRatios(benchmark::State& state) {
    const LameApi* lame = lameOrSkip(state);
    if (!lame) return;
    track();
    const Pcm16& pcm = master16();
    const auto s = renderSettings();
    const double target = fourPassTarget();
    const char* env = std::getenv("SELVO_BENCH_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 5;
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    enum { Render, Auto, Wav, Lame, Mp3, kCases };
    std::vector<double> best(kCases, 1e300);
    std::vector<std::vector<double>> perRound(kCases);
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            double t[kCases];
            t[Render] =
                timed([&] { benchmark::DoNotOptimize(renderOffline(track().buffer, s).value->L.data()); });
            t[Auto] = timed([&] {
                auto copy = s;
                benchmark::DoNotOptimize(autoLevel(track().buffer, copy, target).value->I);
            });
            t[Wav] = timed([&] {
                ByteSink sink = nullSink();
                benchmark::DoNotOptimize(exportMaster(track(), s, ExportFormat::Wav24, sink).value->bytes);
            });
            t[Lame] = timed([&] { lameAlone(*lame, pcm); });
            t[Mp3] = timed([&] {
                ByteSink sink = nullSink();
                benchmark::DoNotOptimize(exportMaster(track(), s, ExportFormat::Mp3, sink).value->bytes);
            });
            for (int c = 0; c < kCases; ++c) {
                best[static_cast<std::size_t>(c)] = std::min(best[static_cast<std::size_t>(c)], t[c]);
                perRound[static_cast<std::size_t>(c)].push_back(t[c]);
            }
        }
    }
    auto median = [&](int num, int den) {
        std::vector<double> q;
        for (std::size_t r = 0; r < perRound[0].size(); ++r)
            q.push_back(perRound[static_cast<std::size_t>(num)][r] /
                        perRound[static_cast<std::size_t>(den)][r]);
        std::sort(q.begin(), q.end());
        return q[q.size() / 2];
    };
    auto b = [&](int c) { return best[static_cast<std::size_t>(c)]; };
    state.counters["render_xrt"] = kSeconds / b(Render);
    state.counters["auto_best"] = b(Auto) / b(Render);
    state.counters["auto_med"] = median(Auto, Render);
    state.counters["wav_best"] = b(Wav) / b(Render);
    state.counters["wav_med"] = median(Wav, Render);
    state.counters["mp3_best"] = b(Mp3) / b(Lame);
    state.counters["mp3_med"] = median(Mp3, Lame);
    state.counters["lame_s"] = b(Lame);
    state.counters["mp3_s"] = b(Mp3);
}
BENCHMARK(BM_TargetRatios)->Unit(benchmark::kMillisecond)->Iterations(1);

// Resident memory in bytes from /proc/self/status ("VmRSS:" or "VmHWM:").
double procBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) * 1024;
    return 0;
}

// Peak resident memory while a track is made and exported (24-bit WAV to a discarding sink),
// measured from before the track existed, over the decoded track's size.
void BM_ExportPeakMemory(benchmark::State& state) {
    for (auto _ : state) {
        const double before = procBytes("VmRSS:");
        { std::ofstream("/proc/self/clear_refs") << "5"; } // resets the high-water mark
        const LoadedTrack t = demoTrack(kSeconds);
        const double trackBytes =
            static_cast<double>(t.buffer.frames() * t.buffer.channels.size() * sizeof(float));
        ByteSink sink = nullSink();
        auto r = exportMaster(t, renderSettings(), ExportFormat::Wav24, sink);
        benchmark::DoNotOptimize(r.value->bytes);
        state.counters["track_MB"] = trackBytes / 1e6;
        state.counters["peak_MB"] = (procBytes("VmHWM:") - before) / 1e6;
        state.counters["peak_per_track"] = (procBytes("VmHWM:") - before) / trackBytes;
    }
}
BENCHMARK(BM_ExportPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef SELVO_HAVE_EBUR128
double ebur128TruePeakDb(const RenderResult& m) {
    std::vector<float> inter(2 * m.frames());
    for (std::size_t i = 0; i < m.frames(); ++i) {
        inter[2 * i] = m.L[i];
        inter[2 * i + 1] = m.R[i];
    }
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(m.sr), EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, inter.data(), m.frames());
    double a = 0, b = 0;
    ebur128_true_peak(st, 0, &a);
    ebur128_true_peak(st, 1, &b);
    ebur128_destroy(&st);
    return gToDb(std::max(a, b));
}
#endif

// Masters each track with each preset, auto-levelled to -14 and -9 LUFS, and reports the highest
// true peak above the ceiling (ours, and libebur128's reading of the same masters).
void BM_TruePeakOvershoot(benchmark::State& state) {
    std::vector<LoadedTrack> tracks;
    tracks.push_back(demoTrack());
    if (const char* list = std::getenv("SELVO_BENCH_TRACKS")) {
        std::string all(list);
        for (std::size_t at = 0; at <= all.size();) {
            const std::size_t end = std::min(all.find(':', at), all.size());
            if (end > at) {
                auto loaded = loadTrackFile(all.substr(at, end - at));
                if (loaded.ok()) tracks.push_back(std::move(*loaded.value));
            }
            at = end + 1;
        }
    }
    double worst = -100, worstPeer = -100;
    int masters = 0;
    for (auto _ : state) {
        for (const auto& t : tracks) {
            for (const auto& p : PRESETS()) {
                for (double target : {-14.0, -9.0}) {
                    MasteringSettings s = *presetSettings(p.name).value;
                    if (!autoLevel(t.buffer, s, target).ok()) {
                        state.SkipWithError("auto-level failed");
                        return;
                    }
                    auto m = renderOffline(t.buffer, s);
                    const double tp =
                        gToDb(truePeak(m.value->L.data(), m.value->R.data(), m.value->frames()));
                    worst = std::max(worst, tp - s.lim.ceiling);
#ifdef SELVO_HAVE_EBUR128
                    worstPeer = std::max(worstPeer, ebur128TruePeakDb(*m.value) - s.lim.ceiling);
#endif
                    ++masters;
                }
            }
        }
    }
    state.counters["tracks"] = static_cast<double>(tracks.size());
    state.counters["masters"] = masters;
    state.counters["overshoot_dB"] = worst;
    state.counters["overshoot_ebur128_dB"] = worstPeer;
}
BENCHMARK(BM_TruePeakOvershoot)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
