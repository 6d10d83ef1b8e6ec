// Delivered masters, checked on the files themselves: real-music-like material (generated loud
// electronic, clipped chiptune-like and orchestral-like tracks, plus each file of
// SELVO_BENCH_TRACKS, a colon-separated list) mastered as `selvo-cli master` does (auto-level at
// the delivered rate, then a levelled export) with each of the eight presets at -14, -9 and
// -8 LUFS, in WAV 24, WAV 16 and MP3. Each delivered file is decoded (FFmpeg, which honours the
// MP3 info tag as gapless players do) and measured: its loudness miss, by our meter and by
// libebur128; its true peak over the ceiling by an 8x oversampled peak (the tests' reference
// meter: 64 taps per position, flat to 0.47 of the rate), by libsoxr's very high quality 8x
// up-sampling (which passes more of the band's top) by libebur128 and by FFmpeg's ebur128 filter; for MP3,
// its length and its alignment with the master rendered with the same settings. One line per case on stderr,
// the worst figures as counters.
//
//   bench_delivery                 # 20-second tracks, every case (a few minutes)
//   bench_delivery --quick         # 8-second tracks, two presets (CI smoke)
//   SELVO_BENCH_MATERIAL=orch SELVO_BENCH_PRESET=Neutre bench_delivery   # one material, one preset
//   SELVO_BENCH_FORMAT=mp3 SELVO_BENCH_SEEDS=8 bench_delivery   # MP3 only, each case with 8 dithers
//
// The dither of every case is seeded (7 unless SELVO_BENCH_SEEDS asks for several, seeds 1..N):
// each seed is a different noise, as each export from the desk is.
#include "base/file_read.hpp"
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/autolevel.hpp"
#include "export/export.hpp"
#include "export/mp3.hpp"
#include "export/render.hpp"
#include "intake/decode.hpp"

#include "../tests/dsp/reference_peak.hpp"
#include "../tests/export/music_like.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef SELVO_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace {

using namespace selvo;
using namespace selvo::testing;

bool gQuick = false;
struct Material {
    std::string name;
    LoadedTrack track;
};

std::vector<Material> materials() {
    const double seconds = gQuick ? 8 : 20;
    std::vector<Material> out;
    out.push_back({"électro forte", LoadedTrack{loudElectronic(seconds), "electro", {}, {}}});
    out.push_back({"chiptune écrêtée", LoadedTrack{clippedChiptune(seconds), "chiptune", {}, {}}});
    out.push_back({"orchestrale", LoadedTrack{orchestral(seconds * 1.5), "orchestre", {}, {}}});
    if (const char* list = std::getenv("SELVO_BENCH_TRACKS")) {
        std::string all = list;
        for (std::size_t at = 0; at <= all.size();) {
            const std::size_t end = std::min(all.find(':', at), all.size());
            const std::string path = all.substr(at, end - at);
            at = end + 1;
            if (path.empty()) continue;
            const auto file = readWholeFile(path);
            if (!file.ok()) continue;
            Outcome<DecodedAudio> d = decodeAudio(*file.value, 44100);
            if (!d.ok()) continue;
            const std::string base = path.substr(path.find_last_of('/') + 1);
            out.push_back({base, LoadedTrack{std::move(d.value->audio), base, {}, {}}});
        }
    }
    return out;
}

// Largest |sample| of both channels upsampled 8x by libsoxr (very high quality).
double oversampledPeak(const AudioBuffer& a) {
    double m = 0;
    for (const auto& ch : a.channels) {
        std::vector<float> up;
        if (!resampleChannel(ch, a.sampleRate, a.sampleRate * 8, up).ok()) return NAN;
        for (float v : up) m = std::max(m, static_cast<double>(std::fabs(v)));
    }
    return m;
}

// FFmpeg's own true-peak meter (`-af ebur128=peak=true`) on the delivered file, in dBFS: the
// "Peak:" of its summary. NAN when ffmpeg cannot be run.
double ffmpegTruePeak(const std::vector<std::uint8_t>& bytes, ExportFormat fmt) {
    char path[] = "/tmp/selvo-delivery-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return NAN;
    const std::string file = std::string(path) + "." + std::string(exportExtension(fmt));
    close(fd);
    std::remove(path);
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    } else {
        return NAN;
    }
    const std::string cmd =
        "ffmpeg -hide_banner -nostats -nostdin -i '" + file + "' -af ebur128=peak=true -f null - 2>&1";
    double peak = NAN;
    if (FILE* out = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, out))
            if (const char* at = std::strstr(line, "Peak:")) peak = std::strtod(at + 5, nullptr);
        pclose(out);
    }
    std::remove(file.c_str());
    return peak;
}

struct PeerFigures {
    double I = NAN, truePeakDb = NAN;
};

PeerFigures ebur128Figures(const AudioBuffer& a) {
    PeerFigures f;
#ifdef SELVO_HAVE_EBUR128
    const std::size_t n = a.frames();
    std::vector<float> inter(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        inter[2 * i] = a.channels[0][i];
        inter[2 * i + 1] = a.channels[1][i];
    }
    ebur128_state* st =
        ebur128_init(2, static_cast<unsigned long>(a.sampleRate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, inter.data(), n);
    double I = 0, p0 = 0, p1 = 0;
    ebur128_loudness_global(st, &I);
    ebur128_true_peak(st, 0, &p0);
    ebur128_true_peak(st, 1, &p1);
    ebur128_destroy(&st);
    f.I = I;
    f.truePeakDb = gToDb(std::max(p0, p1));
#else
    (void)a;
#endif
    return f;
}

// The lag (in frames) at which `decoded` best matches `master`, searched within +-maxLag over a
// stretch of the middle of the track.
int alignmentLag(const RenderResult& master, const AudioBuffer& decoded, int maxLag) {
    const std::size_t n = std::min(master.frames(), decoded.frames());
    const std::size_t len = std::min<std::size_t>(16384, n / 2);
    const std::size_t from = n / 2 - len / 2;
    if (n < 2 * static_cast<std::size_t>(maxLag) + len) return 0;
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double s = 0;
        for (std::size_t i = from; i < from + len; ++i) {
            const std::size_t j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + lag);
            s += static_cast<double>(master.L[i]) * decoded.channels[0][j] +
                 static_cast<double>(master.R[i]) * decoded.channels[1][j];
        }
        if (s > bestScore) {
            bestScore = s;
            best = lag;
        }
    }
    return best;
}

struct Worst {
    double miss = 0, missPeer = 0;                                        // |LU| among reachable cases
    double over8x = -1e9, overSox = -1e9, overPeer = -1e9, overFf = -1e9; // dB over the ceiling
    int unreached = 0, badLength = 0, badAlign = 0, failures = 0, cases = 0, corrected = 0;
    int mp3Cases = 0, mp3Encodings = 0; // levelled MP3s delivered and the encodings they took
    std::string missCase, overCase, overSoxCase, overPeerCase, overFfCase;
};

void BM_DeliveredMasters(benchmark::State& state) {
    auto mats = materials();
    // SELVO_BENCH_MATERIAL: only the materials whose name contains it.
    if (const char* only = std::getenv("SELVO_BENCH_MATERIAL"))
        std::erase_if(mats, [&](const Material& m) { return m.name.find(only) == std::string::npos; });
    std::vector<Preset> presets = PRESETS();
    if (gQuick) presets.resize(2);
    // SELVO_BENCH_PRESET: only the presets whose name contains it.
    if (const char* only = std::getenv("SELVO_BENCH_PRESET"))
        std::erase_if(presets, [&](const Preset& p) { return p.name.find(only) == std::string::npos; });
    const double targets[] = {-14, -9, -8};
    std::vector<ExportFormat> formats = {ExportFormat::Wav24, ExportFormat::Wav16, ExportFormat::Mp3};
    // SELVO_BENCH_FORMAT: one format ("24", "16" or "mp3").
    if (const char* only = std::getenv("SELVO_BENCH_FORMAT"))
        std::erase_if(formats, [&](ExportFormat f) { return exportFormatValue(f) != only; });
    std::vector<std::uint64_t> seeds{7};
    if (const char* n = std::getenv("SELVO_BENCH_SEEDS"); n && std::atoi(n) > 0) {
        seeds.clear();
        for (int k = 1; k <= std::atoi(n); ++k) seeds.push_back(static_cast<std::uint64_t>(k));
    }
    const bool haveLame = loadLame().ok();
    Worst w;
    const testing::ReferencePeak reference;
    std::fprintf(stderr, "%-18s %-28s %6s %5s %8s %8s %8s %8s %8s %8s %6s %s\n", "material", "preset",
                 "target", "fmt", "miss", "miss_eb", "over8x", "over_sox", "over_eb", "over_ff", "corr",
                 "mp3 length/lag");
    for (auto _ : state) {
        for (const auto& mat : mats)
            for (const auto& preset : presets)
                for (double target : targets)
                    for (ExportFormat fmt : formats)
                        for (std::uint64_t seed : seeds) {
                            if (fmt == ExportFormat::Mp3 && !haveLame) continue;
                            ++w.cases;
                            const std::string name =
                                mat.name + " / " + preset.name + " / " +
                                std::to_string(static_cast<int>(target)) + " / " +
                                std::string(exportFormatValue(fmt)) +
                                (seeds.size() > 1 ? " / seed " + std::to_string(seed) : "");
                            MasteringSettings s = *presetSettings(preset.name).value;
                            const int rate = exportSampleRate(fmt, mat.track.buffer.sampleRate);
                            auto level = autoLevel(mat.track.buffer, s, target, {}, rate);
                            std::vector<std::uint8_t> bytes;
                            ByteSink sink = memorySink(bytes);
                            DitherSource dither(seed);
                            auto ex = level.ok() ? exportMaster(mat.track, s, fmt, sink, {}, dither,
                                                                ExportLevel{target, level.value->slope})
                                                 : Outcome<ExportReport>::failure(level.error);
                            if (!ex.ok()) {
                                ++w.failures;
                                std::fprintf(stderr, "%s: %s\n", name.c_str(), ex.error.c_str());
                                continue;
                            }
                            const Outcome<DecodedAudio> d = decodeAudio(bytes, rate);
                            if (!d.ok() || d.value->audio.channels.size() != 2) {
                                ++w.failures;
                                std::fprintf(stderr, "%s: delivered file unreadable\n", name.c_str());
                                continue;
                            }
                            const auto& ch = d.value->audio.channels;
                            const double I =
                                measureLUFS(ch[0].data(), ch[1].data(), d.value->audio.frames(), rate);
                            const PeerFigures peer = ebur128Figures(d.value->audio);
                            const double ceiling = s.lim.ceiling;
                            const double over8x =
                                gToDb(reference(ch[0].data(), ch[1].data(), d.value->audio.frames())) -
                                ceiling;
                            const double overSox = gToDb(oversampledPeak(d.value->audio)) - ceiling;
                            const double overPeer = peer.truePeakDb - ceiling;
                            const double overFf = ffmpegTruePeak(bytes, fmt) - ceiling;
                            const bool atBound = ex.value->limGain >= kAutoLevelMaxGain ||
                                                 ex.value->limGain <= kAutoLevelMinGain;
                            const double miss = I - target, missPeer = peer.I - target;
                            const auto keepWorst = [&name](double v, double& worst, std::string& which) {
                                if (v > worst) {
                                    worst = v;
                                    which = name;
                                }
                            };
                            if (ex.value->corrections > 0) ++w.corrected;
                            if (fmt == ExportFormat::Mp3) {
                                ++w.mp3Cases;
                                w.mp3Encodings += ex.value->encodings;
                            }
                            if (atBound && std::fabs(miss) > kAutoLevelReached) {
                                ++w.unreached;
                            } else {
                                keepWorst(std::fabs(miss), w.miss, w.missCase);
                                w.missPeer = std::max(w.missPeer, std::fabs(missPeer));
                            }
                            keepWorst(over8x, w.over8x, w.overCase);
                            keepWorst(overSox, w.overSox, w.overSoxCase);
                            keepWorst(overFf, w.overFf, w.overFfCase);
                            keepWorst(overPeer, w.overPeer, w.overPeerCase);
                            std::string mp3;
                            if (fmt == ExportFormat::Mp3) {
                                const std::size_t want = renderLength(mat.track.buffer.frames(),
                                                                      mat.track.buffer.sampleRate, rate);
                                MasteringSettings used = s;
                                used.lim.on = ex.value->limOn;
                                used.lim.gain = ex.value->limGain;
                                const auto master = renderOffline(mat.track.buffer, used, {}, rate);
                                const int lag =
                                    master.ok() ? alignmentLag(*master.value, d.value->audio, 1200) : 9999;
                                if (d.value->audio.frames() != want) ++w.badLength;
                                if (lag != 0) ++w.badAlign;
                                mp3 = std::to_string(d.value->audio.frames()) + "/" + std::to_string(want) +
                                      " lag " + std::to_string(lag);
                            }
                            std::fprintf(
                                stderr,
                                "%-18s %-28s %6.0f %5s %+8.3f %+8.3f %+8.3f %+8.3f %+8.3f %+8.3f %6d %s%s\n",
                                mat.name.c_str(), preset.name.c_str(), target,
                                std::string(exportFormatValue(fmt)).c_str(), miss, missPeer, over8x, overSox,
                                overPeer, overFf, ex.value->corrections, mp3.c_str(),
                                atBound ? " (gain at its bound)" : "");
                        }
    }
    std::fprintf(stderr,
                 "\n%d cases, %d failures, %d out of reach, %d corrected at export\n"
                 "worst loudness miss (reachable): %.3f LU (%s); libebur128: %.3f LU\n"
                 "worst true peak over the ceiling: 8x %+.3f dB (%s); libsoxr 8x %+.3f dB (%s); "
                 "libebur128 %+.3f dB (%s); ffmpeg %+.3f dB (%s)\n"
                 "MP3: %d wrong lengths, %d misaligned\n",
                 w.cases, w.failures, w.unreached, w.corrected, w.miss, w.missCase.c_str(), w.missPeer,
                 w.over8x, w.overCase.c_str(), w.overSox, w.overSoxCase.c_str(), w.overPeer,
                 w.overPeerCase.c_str(), w.overFf, w.overFfCase.c_str(), w.badLength, w.badAlign);
    state.counters["cases"] = w.cases;
    state.counters["failures"] = w.failures;
    state.counters["unreached"] = w.unreached;
    state.counters["corrected"] = w.corrected;
    state.counters["mp3_encodings_avg"] =
        w.mp3Cases > 0 ? static_cast<double>(w.mp3Encodings) / w.mp3Cases : 0.0;
    state.counters["miss_LU"] = w.miss;
    state.counters["miss_ebur128_LU"] = w.missPeer;
    state.counters["over_8x_dB"] = w.over8x;
    state.counters["over_soxr_dB"] = w.overSox;
    state.counters["over_ebur128_dB"] = w.overPeer;
    state.counters["over_ffmpeg_dB"] = w.overFf;
    state.counters["mp3_bad_length"] = w.badLength;
    state.counters["mp3_misaligned"] = w.badAlign;
}
BENCHMARK(BM_DeliveredMasters)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            gQuick = true;
        else
            args.push_back(argv[i]);
    }
    if (const char* q = std::getenv("SELVO_BENCH_QUICK"); q && *q && std::strcmp(q, "0") != 0) gQuick = true;
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
