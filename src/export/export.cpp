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
#include <limits>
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

std::string_view exportKind(ExportFormat f) {
    return f == ExportFormat::Mp3 ? "MP3 320 kbps" : f == ExportFormat::Wav16 ? "WAV 16-bit" : "WAV 24-bit";
}

std::string exportDetail(ExportFormat f, int rate) {
    return std::string(exportKind(f)) + " · " + toFixed(rate / 1000.0, 1) + " kHz";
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

// Both edges of a master held under `ceiling`.
void fadeLoudEdges(RenderResult& m, double ceiling) {
    fadeLoudEdge(m, dbToG(ceiling - kTruePeakSpread), false);
    fadeLoudEdge(m, dbToG(ceiling - kTruePeakSpread), true);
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

namespace {

// peakExcess from the two peaks read (dB).
double excessOver(double checkDb, double truePeakDb, double ceiling) {
    return std::max(checkDb - (ceiling - kTruePeakSpread), truePeakDb - (ceiling - kCeilingMargin));
}

} // namespace

double peakExcess(const float* L, const float* R, std::size_t n, double ceiling) {
    return excessOver(gToDb(checkPeak(L, R, n)), gToDb(truePeak(L, R, n)), ceiling);
}

double holdCeiling(RenderResult& m, const MasteringSettings& s) {
    if (!s.lim.on || m.frames() == 0) return 0;
    fadeLoudEdges(m, s.lim.ceiling);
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
Status encodeMp3Again(int& encodings, const LameApi& lame, const RenderResult& m, DitherSource& dither,
                      std::int16_t* qL, std::int16_t* qR, std::vector<std::uint8_t>& bytes,
                      const std::function<bool()>& stopped) {
    ++encodings;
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
Outcome<DeliveredFigures> checkMp3(int& encodings, const LameApi& lame, RenderResult& m,
                                   const MasteringSettings& s, DitherSource& dither, std::int16_t* qL,
                                   std::int16_t* qR, std::vector<std::uint8_t>& bytes,
                                   const std::function<bool()>& stopped) {
    using Result = Outcome<DeliveredFigures>;
    for (int encoding = 1;; ++encoding) {
        auto delivered = measureMp3(bytes, m.sr, s.lim.ceiling);
        if (!delivered.ok() || !s.lim.on || !(delivered.value->excess > 0) || encoding == kMp3Encodings)
            return delivered;
        const double margin = kMp3RetryMargin * static_cast<double>(1 << (encoding - 1));
        scaleMaster(m, -delivered.value->excess - margin);
        if (auto again = encodeMp3Again(encodings, lame, m, dither, qL, qR, bytes, stopped); !again.ok())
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

using Quantized = std::vector<std::int16_t, NoInitAllocator<std::int16_t>>;

// One bar from 0 to 1 over the export's steps. Each step is given a stretch of the bar ahead; a
// step nobody could plan (a level correction) takes half of what is left before `limit`. The bar
// never moves back.
struct ExportBar {
    const std::function<void(double)>& report;
    double shown = 0, from = 0, to = 0;

    void stretch(double a, double b) {
        from = std::max(a, shown);
        to = std::max(b, from);
    }
    void extra(double limit) { stretch(shown, shown + (limit - shown) / 2); }
    void at(double f) {
        const double v = from + (to - from) * std::clamp(f, 0.0, 1.0);
        if (!(v > shown)) return;
        shown = v;
        if (report) report(v);
    }
    FractionProgress fraction() {
        return [this](double f) { at(f); };
    }
};

// One export in progress: what it renders, with which settings, into which buffers.
struct ExportRun {
    const AudioBuffer* buffer; // null when the export starts from a kept limiter input alone
    ExportFormat format;
    int rate = 0;
    std::size_t len = 0;
    MasteringSettings s; // the settings of the render being made: a levelled export corrects them
    LevelState levelling;
    DitherSource& dither;
    const ExportHooks& hooks;
    ExportBar bar;
    // The chain up to the maximizer, kept by a levelled export so that its corrections run the
    // maximizer alone: the caller's, or one rendered here.
    LimiterInput* pre = nullptr;
    std::optional<LimiterInput> ownPre{};
    RenderResult m{};
    Quantized qL{}, qR{}; // an MP3 master quantised to 16 bits
    ByteSink* sink = nullptr;
    int encodings = 0;

    bool mp3() const { return format == ExportFormat::Mp3; }
    bool stopped() const { return hooks.stopped && hooks.stopped(); }
    StopQuestion stopQuestion() const {
        return [this] { return stopped(); };
    }
    void step(const std::string& title) const {
        if (hooks.step) hooks.step(title);
    }
};

Status allocate(ExportRun& run) {
    try {
        run.m.L.resize(run.len);
        run.m.R.resize(run.len);
        if (run.mp3()) {
            run.qL.resize(run.len);
            run.qR.resize(run.len);
        }
    } catch (const std::bad_alloc&) {
        return Status::failure(kOutOfMemoryRender);
    }
    return succeeded();
}

// Renders the master with run.s over the bar's current stretch: the maximizer alone over the kept
// limiter input when there is one, else the whole chain.
Status renderMaster(ExportRun& run) {
    if (run.pre) return limiterPassInto(*run.pre, run.s, run.m, run.bar.fraction(), run.stopQuestion());
    RenderFeed feed;
    feed.wake = [&run, &feed] {
        if (run.stopped()) feed.stop.store(true);
    };
    auto rendered = renderInto(
        *run.buffer, run.s, run.m, feed, [&run](int percent) { run.bar.at(percent / 100.0); }, run.rate);
    if (!rendered.ok()) return Status::failure(rendered.error);
    run.bar.at(1);
    return succeeded();
}

// The figures of a master as it will be delivered.
struct MasterFigures {
    double lufs = 0, truePeakDb = 0;
};

// Holds the master under its ceiling (holdCeiling) and measures it: its loudness on a second
// thread while the peaks are read, each of them once. The scaling moves both figures by its dB.
MasterFigures holdAndMeasure(RenderResult& m, const MasteringSettings& s) {
    const std::size_t n = m.frames();
    const bool hold = s.lim.on && n > 0;
    if (hold) fadeLoudEdges(m, s.lim.ceiling);
    double lufs = 0;
    bool measured = false;
    auto measure = [&] {
        try {
            lufs = measureLUFS(m.L.data(), m.R.data(), n, m.sr);
            measured = true;
        } catch (const std::bad_alloc&) {
        }
    };
    std::thread loudness;
    try {
        loudness = std::thread(measure);
    } catch (const std::system_error&) {
        measure(); // no thread to be had: the same work, in sequence
    }
    const double peak = gToDb(truePeak(m.L.data(), m.R.data(), n));
    double scale = 0;
    if (hold) {
        const double excess = excessOver(gToDb(checkPeak(m.L.data(), m.R.data(), n)), peak, s.lim.ceiling);
        if (excess > 0) scale = -excess;
    }
    if (loudness.joinable()) loudness.join();
    if (!measured) throw std::bad_alloc();
    if (scale < 0) scaleMaster(m, scale);
    return {lufs + scale, peak + scale};
}

// Encodes the final master: a WAV straight into the sink, an MP3 into `mp3Bytes`, to be checked
// before it is handed over. Asks whether to stop before each block.
Outcome<std::uint64_t> encodeMaster(ExportRun& run, const LameApi* lame, ByteSink& sink,
                                    std::vector<std::uint8_t>& mp3Bytes) {
    const double frames = static_cast<double>(std::max<std::size_t>(run.len, 1));
    auto available = [&run, frames](std::size_t upTo) {
        run.bar.at(static_cast<double>(upTo) / frames);
        return !run.stopped();
    };
    if (run.mp3()) {
        quantizeMp3(run.m.L.data(), run.m.R.data(), 0, run.len, run.dither, run.qL.data(), run.qR.data());
        ByteSink memory = memorySink(mp3Bytes);
        return encodeMp3Quantized(*lame, run.qL.data(), run.qR.data(), run.len, run.rate, memory, {},
                                  available);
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
                                             std::vector<std::uint8_t>& bytes, double renderLufs) {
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
                if (run.stopped()) return Result::failure(kRenderStopped);
                const double gainBefore = run.s.lim.gain, IBefore = renderI;
                const bool wasOn = run.s.lim.on;
                run.s = next;
                ++run.levelling.corrections;
                run.step(kExportRenderTitle);
                run.bar.extra(1);
                if (auto again = renderMaster(run); !again.ok()) return Result::failure(again.error);
                renderI = holdAndMeasure(run.m, run.s).lufs;
                if (wasOn) slope = levelSlope(gainBefore, IBefore, run.s.lim.gain, renderI);
                rendered = true;
            }
            if (!rendered && trim == lastTrim && run.s.lim.gain == lastGain) break; // nothing left to change
            scaleMaster(run.m, rendered ? trim : trim - lastTrim);
            draws = 0;
            leastExcess = std::numeric_limits<double>::infinity();
        }
        run.step(kExportMp3Title);
        run.bar.extra(1);
        if (auto again = encodeMp3Again(run.encodings, lame, run.m, run.dither, run.qL.data(), run.qR.data(),
                                        bytes, run.hooks.stopped);
            !again.ok())
            return Result::failure(again.error);
        ++encodings;
        ++draws;
        current = measureMp3(bytes, run.rate, ceiling);
    }
    if (!kept) // no encoding held the ceiling: the last one is lowered until it does
        return checkMp3(run.encodings, lame, run.m, run.s, run.dither, run.qL.data(), run.qR.data(), bytes,
                        run.hooks.stopped);
    bytes = std::move(kept->bytes);
    run.s = kept->settings;
    return Result::success(kept->figures);
}

// The MP3 as delivered: decoded and checked against its ceiling (which may lower and encode it
// again); a levelled one is brought to its target as decoded.
Outcome<DeliveredFigures> deliverMp3(ExportRun& run, const LameApi& lame, std::vector<std::uint8_t>& bytes,
                                     double renderLufs) {
    if (run.levelling.level) return deliverLevelledMp3(run, lame, bytes, renderLufs);
    return checkMp3(run.encodings, lame, run.m, run.s, run.dither, run.qL.data(), run.qR.data(), bytes,
                    run.hooks.stopped);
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

namespace {

// A plain sequence: render, hold and measure, level corrections (a WAV's), encoding, then an MP3's
// delivery checks. A levelled export keeps the chain up to the maximizer, so that its corrections
// run the maximizer alone.
Outcome<ExportReport> runExport(ExportRun& run, std::string_view fileName,
                                const MasteringSettings& settings) {
    using Result = Outcome<ExportReport>;
    // The encoder library is looked for first, so that a missing one fails before the render.
    const LameApi* lame = nullptr;
    if (run.mp3()) {
        auto loaded = loadLame();
        if (!loaded.ok()) return Result::failure(loaded.error);
        lame = *loaded.value;
    }

    // The bar: the render (the chain up to the maximizer and the maximizer, or the maximizer
    // alone), the measure, a levelled WAV's corrections, the encoding, an MP3's checks.
    const bool levelled = run.levelling.level.has_value();
    const double renderEnd = run.pre ? 0.3 : 0.6, measureEnd = renderEnd + 0.05;
    const double encodeStart = levelled && !run.mp3() ? measureEnd + 0.1 : measureEnd;
    const double encodeEnd = run.mp3() ? 0.9 : 1.0;
    run.step(kExportRenderTitle);
    try {
        if (levelled && !run.pre) {
            run.bar.stretch(0, 0.5);
            auto in =
                renderLimiterInput(*run.buffer, settings, run.rate, run.bar.fraction(), run.stopQuestion());
            if (!in.ok()) return Result::failure(in.error);
            run.ownPre = std::move(*in.value);
            run.pre = &*run.ownPre;
        }
        run.bar.stretch(run.bar.shown, renderEnd);
        if (auto allocated = allocate(run); !allocated.ok()) return Result::failure(allocated.error);
        if (auto rendered = renderMaster(run); !rendered.ok()) return Result::failure(rendered.error);

        run.step(kExportMeasureTitle);
        run.bar.stretch(renderEnd, measureEnd);
        MasterFigures figures = holdAndMeasure(run.m, run.s);
        run.bar.at(1);
        if (!run.mp3()) {
            // A levelled WAV is delivered as measured here: corrected until it lies on its target.
            while (auto next = levelCorrection(run.s, figures.lufs, run.levelling)) {
                if (run.stopped()) return Result::failure(kRenderStopped);
                run.s = *next;
                run.step(kExportRenderTitle);
                run.bar.extra(encodeStart);
                if (auto again = renderMaster(run); !again.ok()) return Result::failure(again.error);
                figures = holdAndMeasure(run.m, run.s);
            }
        }

        run.step(run.mp3() ? kExportMp3Title : kExportWavTitle);
        run.bar.stretch(encodeStart, encodeEnd);
        std::vector<std::uint8_t> mp3Bytes;
        Outcome<std::uint64_t> encoded = encodeMaster(run, lame, *run.sink, mp3Bytes);
        ++run.encodings;
        if (!encoded.ok()) return Result::failure(encoded.error);

        ExportReport report;
        report.format = run.format;
        report.sampleRate = run.rate;
        report.frames = run.len;
        report.lufs = figures.lufs;
        report.truePeak = figures.truePeakDb;
        report.bytes = *encoded.value;
        if (run.mp3()) {
            run.bar.stretch(encodeEnd, 1);
            auto delivered = deliverMp3(run, *lame, mp3Bytes, figures.lufs);
            if (!delivered.ok()) return Result::failure(delivered.error);
            if (auto written = writeBytes(*run.sink, mp3Bytes); !written.ok())
                return Result::failure(written.error);
            report.frames = delivered.value->frames;
            report.lufs = delivered.value->lufs;
            report.truePeak = delivered.value->truePeakDb;
            report.bytes = mp3Bytes.size();
        }
        run.bar.stretch(1, 1);
        run.bar.at(1);
        report.limOn = run.s.lim.on;
        report.limGain = run.s.lim.gain;
        report.corrections = run.levelling.corrections;
        report.encodings = run.encodings;
        report.name = exportName(fileName, run.format);
        report.summary = exportSummary(report.lufs, report.truePeak);
        return Result::success(std::move(report));
    } catch (const std::bad_alloc&) {
        return Result::failure(kOutOfMemoryRender);
    }
}

} // namespace

Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& settings,
                                   ExportFormat format, ByteSink& sink, const ExportHooks& hooks,
                                   DitherSource& dither, std::optional<ExportLevel> level,
                                   LimiterInput* pre) {
    const AudioBuffer& buffer = track.buffer;
    if (buffer.sampleRate <= 0 || buffer.channels.empty())
        return Outcome<ExportReport>::failure("Aucune piste chargée");
    const int rate = exportSampleRate(format, buffer.sampleRate);
    ExportRun run{&buffer,
                  format,
                  rate,
                  renderLength(buffer.frames(), buffer.sampleRate, rate),
                  settings,
                  LevelState{level},
                  dither,
                  hooks,
                  ExportBar{hooks.progress}};
    run.sink = &sink;
    if (pre && pre->chain && pre->sr == rate && pre->len == run.len &&
        sameBeforeLimiter(pre->settings, settings))
        run.pre = pre; // else rendered for other settings or another rate: of no use here
    return runExport(run, track.fileName, settings);
}

Outcome<ExportReport> exportMaster(std::string_view fileName, LimiterInput& pre,
                                   const MasteringSettings& settings, ExportFormat format, ByteSink& sink,
                                   const ExportHooks& hooks, DitherSource& dither,
                                   std::optional<ExportLevel> level) {
    if (!pre.chain || pre.sr <= 0 || exportSampleRate(format, pre.sr) != pre.sr ||
        !sameBeforeLimiter(pre.settings, settings))
        return Outcome<ExportReport>::failure("Aucune piste chargée");
    ExportRun run{nullptr, format,   pre.sr,
                  pre.len, settings, LevelState{level},
                  dither,  hooks,    ExportBar{hooks.progress}};
    run.sink = &sink;
    run.pre = &pre;
    return runExport(run, fileName, settings);
}

} // namespace selvo
