#include "export/export.hpp"

#include "base/format.hpp"
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/autolevel.hpp"
#include "export/mp3.hpp"
#include "export/wav.hpp"
#include "intake/decode.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace selvo {

std::optional<ExportFormat> exportFormatFromValue(std::string_view value) {
    if (value == "24") return ExportFormat::Wav24;
    if (value == "16") return ExportFormat::Wav16;
    if (value == "mp3") return ExportFormat::Mp3;
    return std::nullopt;
}

std::string_view exportFormatValue(ExportFormat f) {
    switch (f) {
    case ExportFormat::Wav16:
        return "16";
    case ExportFormat::Mp3:
        return "mp3";
    case ExportFormat::Wav24:
        break;
    }
    return "24";
}

std::string_view exportFormatLabel(ExportFormat f) {
    switch (f) {
    case ExportFormat::Wav16:
        return "WAV 16-bit (dither)";
    case ExportFormat::Mp3:
        return "MP3 320 kbps";
    case ExportFormat::Wav24:
        break;
    }
    return "WAV 24-bit";
}

std::string_view exportMimeType(ExportFormat f) {
    return f == ExportFormat::Mp3 ? "audio/mpeg" : "audio/wav";
}

std::string_view exportExtension(ExportFormat f) {
    return f == ExportFormat::Mp3 ? "mp3" : "wav";
}

int exportSampleRate(ExportFormat f, int trackRate) {
    if (f != ExportFormat::Mp3) return trackRate;
    if (trackRate == 32000 || trackRate == 44100 || trackRate == 48000) return trackRate;
    return trackRate > 0 && trackRate % 48000 == 0 ? 48000 : 44100;
}

std::string exportName(std::string_view fileName, ExportFormat f) {
    return std::string(fileName) + " - Master." + std::string(exportExtension(f));
}

std::string exportSummary(double lufs, double truePeakDb) {
    return fmtL(lufs) + " LUFS · " + toFixed(truePeakDb, 1) + " dBTP";
}

std::string exportDetail(ExportFormat f, int rate) {
    const std::string kind = f == ExportFormat::Mp3     ? std::string("MP3 320 kbps")
                             : f == ExportFormat::Wav16 ? std::string("WAV 16-bit")
                                                        : std::string("WAV 24-bit");
    return kind + " · " + toFixed(rate / 1000.0, 1) + " kHz";
}

namespace {

// The peak between samples at the start or the end of the master (`fromEnd`), the silence
// beyond it included: on the intervals within TpCheck's reach of the edge.
double edgePeak(const RenderResult& m, bool fromEnd) {
    constexpr int kReach = TpCheck::kTaps;
    const std::size_t n = m.frames();
    if (n < 2 * kReach) return checkPeak(m.L.data(), m.R.data(), n);
    static const TpCheck check;
    float buf[4 * kReach] = {};
    double out[2 * kReach];
    double peak = 0;
    for (const SampleVector* x : {&m.L, &m.R}) {
        // The start: kReach frames of silence, then 2 kReach of the master. The end: 2 kReach of
        // the master, then silence. Each window read lies within the master and the silence on
        // its side (out[k] reads buf[k + 1 .. k + kReach]).
        std::fill(buf, buf + 4 * kReach, 0.0f);
        if (fromEnd)
            std::copy_n(x->data() + n - 2 * kReach, 2 * kReach, buf);
        else
            std::copy_n(x->data(), 2 * kReach, buf + kReach);
        check.framePeaks(buf + kReach, 2 * kReach, out);
        for (double v : out) peak = std::max(peak, v);
    }
    return peak;
}

// Fades the first or last kEdgeFadeMs of the master (`fromEnd`) when the step between them and
// the silence beyond reads over `allowed`.
void fadeLoudEdge(RenderResult& m, double allowed, bool fromEnd) {
    if (!(edgePeak(m, fromEnd) > allowed)) return;
    const std::size_t n = m.frames();
    const std::size_t fade =
        std::min<std::size_t>(n, static_cast<std::size_t>(framesPer(m.sr, 1000 / kEdgeFadeMs)));
    constexpr double pi = std::numbers::pi;
    for (std::size_t k = 0; k < fade; ++k) {
        const auto g = static_cast<float>(
            0.5 - 0.5 * std::cos(pi * (static_cast<double>(k) + 0.5) / static_cast<double>(fade)));
        const std::size_t i = fromEnd ? n - 1 - k : k;
        m.L[i] *= g;
        m.R[i] *= g;
    }
}

// The whole master scaled by `db` (0 or less).
void scaleMaster(RenderResult& m, double db) {
    const auto g = static_cast<float>(dbToG(db));
    for (std::size_t i = 0; i < m.frames(); ++i) {
        m.L[i] *= g;
        m.R[i] *= g;
    }
}

} // namespace

double peakExcess(const float* L, const float* R, std::size_t n, double ceiling) {
    const double check = gToDb(checkPeak(L, R, n)) - (ceiling - kTruePeakSpread);
    const double meter = gToDb(truePeak(L, R, n)) - (ceiling - kCeilingMargin);
    return std::max(check, meter);
}

double holdCeiling(RenderResult& m, const MasteringSettings& s) {
    if (!s.lim.on || m.frames() == 0) return 0;
    fadeLoudEdge(m, dbToG(s.lim.ceiling - kTruePeakSpread), false);
    fadeLoudEdge(m, dbToG(s.lim.ceiling - kTruePeakSpread), true);
    const double excess = peakExcess(m.L.data(), m.R.data(), m.frames(), s.lim.ceiling);
    if (!(excess > 0)) return 0;
    scaleMaster(m, -excess);
    return -excess;
}

namespace {

constexpr double kMp3RetryMargin = 0.05; // dB: the first re-encoding's margin, doubled at each one after
constexpr int kMp3Encodings = 5; // encodings of one master at most, while its peaks exceed the ceiling

struct DeliveredFigures {
    std::size_t frames = 0;
    double lufs = 0, truePeakDb = 0;
    double excess = 0; // peakExcess against the ceiling (dB; negative when under it)
};

// Decodes the MP3 that was written, as a player would, and measures it.
Outcome<DeliveredFigures> measureMp3(const std::vector<std::uint8_t>& bytes, int rate, double ceiling) {
    using Result = Outcome<DeliveredFigures>;
    const Outcome<DecodedAudio> d = decodeAudio(bytes, rate);
    if (!d.ok() || d.value->audio.channels.size() != 2) return Result::failure("MP3 écrit illisible");
    const AudioBuffer& audio = d.value->audio;
    const auto& ch = audio.channels;
    DeliveredFigures f;
    f.frames = ch[0].size();
    f.lufs = measureLUFS(ch[0].data(), ch[1].data(), f.frames, audio.sampleRate);
    f.truePeakDb = gToDb(truePeak(ch[0].data(), ch[1].data(), f.frames));
    f.excess = peakExcess(ch[0].data(), ch[1].data(), f.frames, ceiling);
    return Result::success(f);
}

// Encodes the master as it stands into `bytes`, quantised with the dither's next stretch: each
// encoding of the same master is a new draw of the encoder's noise.
Status encodeMp3Again(const LameApi& lame, const RenderResult& m, DitherSource& dither, std::int16_t* qL,
                      std::int16_t* qR, std::vector<std::uint8_t>& bytes,
                      const std::function<bool()>& stopped) {
    quantizeMp3(m.L.data(), m.R.data(), 0, m.frames(), dither, qL, qR);
    bytes.clear();
    ByteSink memory = memorySink(bytes);
    FramesAvailable available;
    if (stopped) available = [&stopped](std::size_t) { return !stopped(); };
    auto encoded = encodeMp3Quantized(lame, qL, qR, m.frames(), m.sr, memory, {}, available);
    if (!encoded.ok()) return Status::failure(encoded.error);
    return succeeded();
}

// Checks the MP3 that was written against the ceiling. While its peak between samples lies
// above it (the encoding moves peaks, differently at each encoding), the encoder's input is
// lowered by the excess and a growing margin and the master encoded again; the figures are
// those of the bytes finally kept.
Outcome<DeliveredFigures> checkMp3(const LameApi& lame, RenderResult& m, const MasteringSettings& s,
                                   DitherSource& dither, std::int16_t* qL, std::int16_t* qR,
                                   std::vector<std::uint8_t>& bytes, const std::function<bool()>& stopped) {
    using Result = Outcome<DeliveredFigures>;
    for (int encoding = 1;; ++encoding) {
        auto delivered = measureMp3(bytes, m.sr, s.lim.ceiling);
        if (!delivered.ok() || !s.lim.on || !(delivered.value->excess > 0) || encoding == kMp3Encodings)
            return delivered;
        const double margin = kMp3RetryMargin * static_cast<double>(1 << (encoding - 1));
        scaleMaster(m, -delivered.value->excess - margin);
        if (auto again = encodeMp3Again(lame, m, dither, qL, qR, bytes, stopped); !again.ok())
            return Result::failure(again.error);
    }
}

// The settings a levelled export renders with next, or nothing when the delivered master is
// close enough to the target, when the corrections are spent, or when the gain cannot move.
// Each correction learns the slope from the render before it.
struct LevelState {
    std::optional<ExportLevel> level;
    int corrections = 0;
    double lastGain = 0, lastI = 0; // the render before the last correction
    bool hasLast = false;
};

std::optional<MasteringSettings> levelCorrection(const MasteringSettings& cur, double lufs, LevelState& st) {
    if (!st.level || st.corrections >= kExportLevelCorrections) return std::nullopt;
    if (!(std::fabs(st.level->target - lufs) > kAutoLevelTolerance)) return std::nullopt;
    if (st.hasLast && cur.lim.on) st.level->slope = levelSlope(st.lastGain, st.lastI, cur.lim.gain, lufs);
    MasteringSettings next = cur;
    if (!stepTowardsTarget(next, lufs, st.level->target, st.level->slope)) return std::nullopt;
    st.lastGain = cur.lim.gain;
    st.lastI = lufs;
    st.hasLast = cur.lim.on;
    ++st.corrections;
    return next;
}

// What the rendering thread shares with the calling thread, which encodes and reports.
struct Pipeline {
    std::mutex m;
    std::condition_variable cv;
    RenderFeed feed;
    std::vector<int> percents; // the render's progress, in order
    bool finished = false;     // render and measurements are over, well or not
    std::string error;         // why the render failed
    double lufs = 0, truePeakDb = 0;
};

// Stops the render if it is still running and waits for its thread, whatever way the caller leaves.
struct JoinRender {
    Pipeline& p;
    std::thread& t;
    ~JoinRender() {
        if (!t.joinable()) return;
        p.feed.stop.store(true);
        t.join();
    }
};

using Quantized = std::vector<std::int16_t, NoInitAllocator<std::int16_t>>;

// One export in progress: what it renders, with which settings, into which buffers.
struct ExportRun {
    const AudioBuffer& buffer;
    ExportFormat format;
    int rate = 0;
    std::size_t len = 0;
    MasteringSettings s; // the settings of the render being made: a levelled export corrects them
    LevelState levelling;
    DitherSource& dither;
    RenderResult m;
    // An MP3 master is quantised to 16 bits by the rendering thread once it is final, so the
    // encoding thread only runs the encoder.
    Quantized qL, qR;
    Pipeline p;
    std::function<bool()> stopped{}; // ExportHooks::stopped

    bool mp3() const { return format == ExportFormat::Mp3; }
};

Status allocate(ExportRun& run) {
    try {
        run.m.L.resize(run.len);
        run.m.R.resize(run.len);
        if (run.mp3()) {
            run.qL.resize(run.len);
            run.qR.resize(run.len);
        }
        run.p.percents.reserve(20);
    } catch (const std::bad_alloc&) {
        return Status::failure("Mémoire insuffisante pour le rendu");
    }
    return succeeded();
}

// The rendering thread: renders, holds the ceiling, measures; a levelled WAV is rendered again
// while it misses its target (an MP3 is levelled on its decoded bytes, once encoded). Publishes
// the outcome to the pipeline.
void renderAndMeasure(ExportRun& run) {
    Pipeline& p = run.p;
    std::string error;
    double lufs = 0, peak = 0;
    try {
        for (;;) {
            // A corrective render reports no percentages: the first one has reached 95 %.
            PercentProgress progress;
            if (run.levelling.corrections == 0)
                progress = PercentProgress{[&p](int percent) {
                    std::lock_guard lock(p.m);
                    p.percents.push_back(percent);
                    p.cv.notify_all();
                }};
            auto rendered = renderInto(run.buffer, run.s, run.m, p.feed, progress, run.rate);
            if (!rendered.ok()) {
                error = rendered.error;
                break;
            }
            if (p.feed.stop.load()) {
                error = kRenderStopped; // the encoder has given up: nothing left to measure for
                break;
            }
            holdCeiling(run.m, run.s);
            lufs = measureLUFS(run.m.L.data(), run.m.R.data(), run.m.frames(), run.m.sr);
            if (run.mp3()) break;
            auto next = levelCorrection(run.s, lufs, run.levelling);
            if (!next) break;
            run.s = *next;
        }
        if (error.empty()) {
            if (run.mp3())
                quantizeMp3(run.m.L.data(), run.m.R.data(), 0, run.len, run.dither, run.qL.data(),
                            run.qR.data());
            peak = gToDb(truePeak(run.m.L.data(), run.m.R.data(), run.m.frames()));
        }
    } catch (const std::bad_alloc&) {
        error = "Mémoire insuffisante pour le rendu";
    }
    std::lock_guard lock(p.m);
    p.finished = true;
    p.error = std::move(error);
    p.lufs = lufs;
    p.truePeakDb = peak;
    p.cv.notify_all();
}

// The progress the calling thread reports while the render runs and the encoder follows it, in
// the order a render-then-encode sequence would: the render's percentages, then the measure and
// encode titles, then the encoder's percentages (held until the render is over).
struct ProgressRelay {
    Pipeline& p;
    const std::function<void(const std::string&)>& step;
    std::string encodeTitle;
    std::size_t shown = 0;      // render percentages reported
    bool encoding = false;      // the measure and encode titles have been reported
    int heldEncodePercent = -1; // the encoder's last percentage, held until the render is over

    void relay() {
        std::vector<int> percents;
        bool finished = false;
        {
            std::lock_guard lock(p.m);
            percents.assign(p.percents.begin() + static_cast<std::ptrdiff_t>(shown), p.percents.end());
            shown = p.percents.size();
            finished = p.finished;
        }
        for (int percent : percents)
            step(std::string(kExportRenderTitle) + " " + std::to_string(percent) + " %");
        if (!finished || encoding || !p.error.empty()) return;
        encoding = true;
        step(kExportMeasureTitle);
        step(encodeTitle);
        if (heldEncodePercent >= 0) step(encodeTitle + " " + std::to_string(heldEncodePercent) + " %");
    }
    // The encoder starts once the master is final: rendered, checked against its ceiling (which
    // may scale it) and measured. True when it is; false when the render failed.
    bool waitForMaster() {
        for (;;) {
            relay();
            std::unique_lock lock(p.m);
            if (p.finished) return p.error.empty();
            p.cv.wait(lock, [&] { return p.finished || p.percents.size() > shown; });
        }
    }
    void encoderPercent(int percent) {
        relay();
        if (encoding)
            step(encodeTitle + " " + std::to_string(percent) + " %");
        else
            heldEncodePercent = percent;
    }
};

// Encodes the master once the rendering thread has made it final: a WAV straight into the sink,
// an MP3 into `mp3Bytes`, to be checked before it is handed over.
Outcome<std::uint64_t> encodeMaster(ExportRun& run, const LameApi* lame, ProgressRelay& progress,
                                    ByteSink& sink, std::vector<std::uint8_t>& mp3Bytes) {
    auto available = [&run, &progress](std::size_t) {
        return !(run.stopped && run.stopped()) && progress.waitForMaster();
    };
    if (run.mp3()) {
        ByteSink memory = memorySink(mp3Bytes);
        return encodeMp3Quantized(
            *lame, run.qL.data(), run.qR.data(), run.len, run.rate, memory,
            [&progress](int percent) { progress.encoderPercent(percent); }, available);
    }
    return encodeWav(run.m.L.data(), run.m.R.data(), run.len, run.rate,
                     run.format == ExportFormat::Wav16 ? 16 : 24, sink, run.dither, available);
}

// A levelled MP3. Encoding leaves a master's loudness as it was (within a few thousandths of a
// LU), but raises its peaks between samples: a few tenths of a dB on a loud master, and not the
// same at each encoding, for the encoder's noise is drawn anew with each dither. So the level is
// set on the render, and the encodings only tell how far under the ceiling the render must lie:
// - an encoding over the ceiling is followed, once the master has been lowered for its peaks, by
//   other draws of the same master (up to kMp3Draws), its loudness unchanged;
// - when every draw lies over, the master is lowered by the least excess seen and kMp3Headroom;
// - an encoding under its target whose peaks lie further under the ceiling than kMp3Headroom
//   takes back the part of the lowering it does not need;
// - a master lowered, or off its target, has its maximizer gain corrected until the render
//   lowered that way lies on the target, then is encoded again.
// The encoding closest to the target among those under the ceiling is kept, with its settings.
constexpr int kMp3Draws = 3;          // encodings of one lowered master before it is lowered further
constexpr double kMp3Headroom = 0.05; // dB a master is lowered by beyond the excess of its encodings
constexpr int kMp3LevelEncodings = 8; // a levelled MP3's encodings, the first included
constexpr int kMp3LevelRenders = 6;   // a levelled MP3's renders after the first

struct KeptMp3 {
    DeliveredFigures figures;
    std::vector<std::uint8_t> bytes;
    MasteringSettings settings;
};

Outcome<DeliveredFigures> deliverLevelledMp3(ExportRun& run, const LameApi& lame,
                                             std::vector<std::uint8_t>& bytes, double renderLufs,
                                             const std::function<void(const std::string&)>& step) {
    using Result = Outcome<DeliveredFigures>;
    const double target = run.levelling.level->target;
    double slope = run.levelling.level->slope;
    const double ceiling = run.s.lim.ceiling;
    const auto miss = [target](const DeliveredFigures& f) { return std::fabs(f.lufs - target); };
    double renderI = renderLufs; // the render as held under the ceiling, before any lowering
    double trim = 0;             // dB the render is lowered by before encoding
    double leastExcess =
        std::numeric_limits<double>::infinity(); // among the draws of the master as it stands
    int encodings = 1, draws = 1;
    std::optional<KeptMp3> kept;
    auto current = measureMp3(bytes, run.rate, ceiling);
    for (;;) {
        if (!current.ok()) return current;
        const DeliveredFigures& f = *current.value;
        const bool holds = !run.s.lim.on || !(f.excess > 0);
        leastExcess = std::min(leastExcess, f.excess);
        if (holds && (!kept || miss(f) < miss(kept->figures))) kept = KeptMp3{f, bytes, run.s};
        if ((holds && miss(f) <= kAutoLevelTolerance) || encodings >= kMp3LevelEncodings) break;

        if (holds || trim == 0 || draws >= kMp3Draws) {
            // Lower the master for its peaks, then bring the render back to the target.
            const double lastTrim = trim;
            if (!holds)
                trim -= leastExcess + kMp3Headroom;
            else if (f.lufs < target && f.excess < -kMp3Headroom)
                trim = std::min(0.0, trim - f.excess - kMp3Headroom); // take back a lowering not needed
            const double lastGain = run.s.lim.gain;
            bool rendered = false;
            while (std::fabs(renderI + trim - target) > kAutoLevelTolerance &&
                   run.levelling.corrections < kMp3LevelRenders) {
                MasteringSettings next = run.s;
                if (!stepTowardsTarget(next, renderI + trim, target, slope)) break; // held at a bound
                if (run.stopped && run.stopped()) return Result::failure(kRenderStopped);
                const double gainBefore = run.s.lim.gain, IBefore = renderI;
                const bool wasOn = run.s.lim.on;
                run.s = next;
                ++run.levelling.corrections;
                step(kExportRenderTitle);
                RenderFeed feed;
                auto again = renderInto(run.buffer, run.s, run.m, feed, {}, run.rate);
                if (!again.ok()) return Result::failure(again.error);
                holdCeiling(run.m, run.s);
                renderI = measureLUFS(run.m.L.data(), run.m.R.data(), run.m.frames(), run.m.sr);
                if (wasOn) slope = levelSlope(gainBefore, IBefore, run.s.lim.gain, renderI);
                rendered = true;
            }
            if (!rendered && trim == lastTrim && run.s.lim.gain == lastGain) break; // nothing left to change
            scaleMaster(run.m, rendered ? trim : trim - lastTrim);
            draws = 0;
            leastExcess = std::numeric_limits<double>::infinity();
        }
        step(kExportMp3Title);
        if (auto again =
                encodeMp3Again(lame, run.m, run.dither, run.qL.data(), run.qR.data(), bytes, run.stopped);
            !again.ok())
            return Result::failure(again.error);
        ++encodings;
        ++draws;
        current = measureMp3(bytes, run.rate, ceiling);
    }
    if (!kept) // no encoding held the ceiling: the last one is lowered until it does
        return checkMp3(lame, run.m, run.s, run.dither, run.qL.data(), run.qR.data(), bytes, run.stopped);
    bytes = std::move(kept->bytes);
    run.s = kept->settings;
    return Result::success(kept->figures);
}

// The MP3 as delivered: decoded and checked against its ceiling (which may lower and encode it
// again); a levelled one is brought to its target as decoded.
Outcome<DeliveredFigures> deliverMp3(ExportRun& run, const LameApi& lame, std::vector<std::uint8_t>& bytes,
                                     double renderLufs, const std::function<void(const std::string&)>& step) {
    if (run.levelling.level) return deliverLevelledMp3(run, lame, bytes, renderLufs, step);
    return checkMp3(lame, run.m, run.s, run.dither, run.qL.data(), run.qR.data(), bytes, run.stopped);
}

Status writeBytes(ByteSink& sink, const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kChunk = 1 << 16;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        if (!sink.write(std::span<const std::uint8_t>(bytes.data() + at, n)))
            return Status::failure(sinkError(sink));
    }
    return succeeded();
}

} // namespace

Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& s, ExportFormat format,
                                   ByteSink& sink, const ExportHooks& hooks) {
    DitherSource dither;
    return exportMaster(track, s, format, sink, hooks, dither);
}

// The render runs on its own thread and measures the master once it is whole; the encoder waits
// for it on the calling thread, which also makes every report of progress.
Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& settings,
                                   ExportFormat format, ByteSink& sink, const ExportHooks& hooks,
                                   DitherSource& dither, std::optional<ExportLevel> level) {
    using Result = Outcome<ExportReport>;
    const std::function<void(const std::string&)> step = [&](const std::string& title) {
        if (hooks.step) hooks.step(title);
    };
    const AudioBuffer& buffer = track.buffer;
    if (buffer.sampleRate <= 0 || buffer.channels.empty()) return Result::failure("Aucune piste chargée");

    const int rate = exportSampleRate(format, buffer.sampleRate);
    ExportRun run{buffer,   format,
                  rate,     renderLength(buffer.frames(), buffer.sampleRate, rate),
                  settings, LevelState{level},
                  dither,   {},
                  {},       {},
                  {}};

    run.stopped = hooks.stopped;

    // The encoder library is looked for first, so that a missing one fails before the render.
    const LameApi* lame = nullptr;
    if (run.mp3()) {
        auto loaded = loadLame();
        if (!loaded.ok()) return Result::failure(loaded.error);
        lame = *loaded.value;
    }

    step(kExportRenderTitle);
    if (auto allocated = allocate(run); !allocated.ok()) return Result::failure(allocated.error);
    Pipeline& p = run.p;
    p.feed.wake = [&p] {
        std::lock_guard lock(p.m);
        p.cv.notify_all();
    };

    std::thread worker;
    JoinRender joinRender{p, worker};
    try {
        worker = std::thread([&run] { renderAndMeasure(run); });
    } catch (const std::system_error&) {
        renderAndMeasure(run); // no thread to be had: the same work, in sequence
    }

    ProgressRelay progress{p, step, run.mp3() ? kExportMp3Title : kExportWavTitle};
    std::vector<std::uint8_t> mp3Bytes;
    Outcome<std::uint64_t> encoded = encodeMaster(run, lame, progress, sink, mp3Bytes);
    if (!encoded.ok()) p.feed.stop.store(true);
    if (worker.joinable()) worker.join();

    // A render that failed on its own speaks first, as it would have before any encoding.
    const bool stoppedHere = !encoded.ok() && p.error == kRenderStopped;
    if (!p.error.empty() && !stoppedHere) return Result::failure(p.error);
    if (!encoded.ok()) return Result::failure(encoded.error);
    progress.relay();

    ExportReport report;
    report.format = format;
    report.sampleRate = rate;
    report.frames = run.len;
    report.lufs = p.lufs;
    report.truePeak = p.truePeakDb;
    report.bytes = *encoded.value;
    if (run.mp3()) {
        auto delivered = deliverMp3(run, *lame, mp3Bytes, p.lufs, step);
        if (!delivered.ok()) return Result::failure(delivered.error);
        if (auto written = writeBytes(sink, mp3Bytes); !written.ok()) return Result::failure(written.error);
        report.frames = delivered.value->frames;
        report.lufs = delivered.value->lufs;
        report.truePeak = delivered.value->truePeakDb;
        report.bytes = mp3Bytes.size();
    }
    report.limOn = run.s.lim.on;
    report.limGain = run.s.lim.gain;
    report.corrections = run.levelling.corrections;
    report.name = exportName(track.fileName, format);
    report.summary = exportSummary(report.lufs, report.truePeak);
    return Result::success(std::move(report));
}

} // namespace selvo
