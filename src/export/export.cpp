#include "export/export.hpp"

#include "base/format.hpp"
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/autolevel.hpp"
#include "export/mp3.hpp"
#include "export/wav.hpp"
#include "intake/decode.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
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

double holdCeiling(RenderResult& m, const MasteringSettings& s) {
    if (!s.lim.on || m.frames() == 0) return 0;
    const double peak = checkPeak(m.L.data(), m.R.data(), m.frames());
    const double allowed = dbToG(s.lim.ceiling - kCeilingMargin);
    if (!(peak > allowed)) return 0;
    const auto trim = static_cast<float>(allowed / peak);
    for (std::size_t i = 0; i < m.frames(); ++i) {
        m.L[i] *= trim;
        m.R[i] *= trim;
    }
    return gToDb(trim);
}

namespace {

constexpr double kMp3RetryMargin = 0.05; // dB

struct DeliveredFigures {
    std::size_t frames = 0;
    double lufs = 0, truePeakDb = 0;
};

// Decodes the MP3 that was written, as a player would, and measures it. When its peak between
// samples lies above the ceiling (the encoding moves peaks), the encoder's input is lowered by
// the excess and the master encoded again, twice at most; the figures are those of the bytes
// finally kept.
Outcome<DeliveredFigures> checkMp3(const LameApi& lame, RenderResult& m, const MasteringSettings& s,
                                   DitherSource& dither, std::int16_t* qL, std::int16_t* qR,
                                   std::vector<std::uint8_t>& bytes) {
    using Result = Outcome<DeliveredFigures>;
    for (int attempt = 0;; ++attempt) {
        const Outcome<DecodedAudio> d = decodeAudio(bytes, m.sr);
        if (!d.ok() || d.value->audio.channels.size() != 2) return Result::failure("MP3 écrit illisible");
        const AudioBuffer& audio = d.value->audio;
        const auto& ch = audio.channels;
        const std::size_t n = ch[0].size();
        const double tp = truePeak(ch[0].data(), ch[1].data(), n);
        const double peak = std::max(tp, checkPeak(ch[0].data(), ch[1].data(), n));
        const double excess = gToDb(peak) - (s.lim.ceiling - kCeilingMargin);
        if (!s.lim.on || !(excess > 0) || attempt == 2) {
            DeliveredFigures f;
            f.frames = n;
            f.lufs = measureLUFS(ch[0].data(), ch[1].data(), n, audio.sampleRate);
            f.truePeakDb = gToDb(tp);
            return Result::success(f);
        }
        // The encoder's own error moves with its input: lower a little more than the excess.
        const auto trim = static_cast<float>(dbToG(-excess - kMp3RetryMargin * (attempt + 1)));
        for (std::size_t i = 0; i < m.frames(); ++i) {
            m.L[i] *= trim;
            m.R[i] *= trim;
        }
        quantizeMp3(m.L.data(), m.R.data(), 0, m.frames(), dither, qL, qR);
        bytes.clear();
        ByteSink memory = memorySink(bytes);
        auto again = encodeMp3Quantized(lame, qL, qR, m.frames(), m.sr, memory, {}, {});
        if (!again.ok()) return Result::failure(again.error);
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

} // namespace

// The render runs on its own thread, publishing its final frames as it goes; the encoder follows
// it block by block on the calling thread, which also makes every report of progress, in the
// order a render-then-encode sequence would. Loudness and true peak are measured by the
// rendering thread once the render is whole, while the encoder finishes.
Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& s, ExportFormat format,
                                   ByteSink& sink, const ExportHooks& hooks) {
    DitherSource dither;
    return exportMaster(track, s, format, sink, hooks, dither);
}

Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& settings,
                                   ExportFormat format, ByteSink& sink, const ExportHooks& hooks,
                                   DitherSource& dither, std::optional<ExportLevel> level) {
    using Result = Outcome<ExportReport>;
    auto step = [&](const std::string& title) {
        if (hooks.step) hooks.step(title);
    };
    const AudioBuffer& buffer = track.buffer;
    if (buffer.sampleRate <= 0 || buffer.channels.empty()) return Result::failure("Aucune piste chargée");

    // The settings of the render being made: a levelled export may correct the maximizer gain.
    MasteringSettings s = settings;
    LevelState levelling{level};
    const int& corrections = levelling.corrections;
    ExportReport report;
    report.format = format;
    report.sampleRate = exportSampleRate(format, buffer.sampleRate);

    // The encoder library is looked for first, so that a missing one fails before the render.
    const LameApi* lame = nullptr;
    if (format == ExportFormat::Mp3) {
        auto loaded = loadLame();
        if (!loaded.ok()) return Result::failure(loaded.error);
        lame = *loaded.value;
    }

    step(kExportRenderTitle);
    const std::size_t len = renderLength(buffer.frames(), buffer.sampleRate, report.sampleRate);
    RenderResult m;
    Pipeline p;
    // An MP3 master is quantised to 16 bits by the rendering thread as its frames become final
    // (in order, with the same dither stream), so the encoding thread only runs the encoder.
    std::vector<std::int16_t, NoInitAllocator<std::int16_t>> qL, qR;
    try {
        m.L.resize(len);
        m.R.resize(len);
        if (format == ExportFormat::Mp3) {
            qL.resize(len);
            qR.resize(len);
        }
        p.percents.reserve(20);
    } catch (const std::bad_alloc&) {
        return Result::failure("Mémoire insuffisante pour le rendu");
    }
    p.feed.wake = [&p] {
        std::lock_guard lock(p.m);
        p.cv.notify_all();
    };

    auto renderAndMeasure = [&] {
        std::string error;
        double lufs = 0, peak = 0;
        try {
            for (;;) {
                // A corrective render reports no percentages: the first one has reached 95 %.
                auto rendered =
                    renderInto(buffer, s, m, p.feed,
                               corrections > 0 ? PercentProgress{} : PercentProgress{[&](int percent) {
                                   std::lock_guard lock(p.m);
                                   p.percents.push_back(percent);
                                   p.cv.notify_all();
                               }},
                               report.sampleRate);
                if (!rendered.ok()) {
                    error = rendered.error;
                    break;
                }
                if (p.feed.stop.load()) {
                    error = kRenderStopped; // the encoder has given up: nothing left to measure for
                    break;
                }
                holdCeiling(m, s);
                lufs = measureLUFS(m.L.data(), m.R.data(), m.frames(), m.sr);
                // An MP3 is levelled on its decoded bytes, once encoded.
                if (format == ExportFormat::Mp3) break;
                auto next = levelCorrection(s, lufs, levelling);
                if (!next) break;
                s = *next;
            }
            if (error.empty()) {
                if (format == ExportFormat::Mp3)
                    quantizeMp3(m.L.data(), m.R.data(), 0, len, dither, qL.data(), qR.data());
                peak = gToDb(truePeak(m.L.data(), m.R.data(), m.frames()));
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
    };

    std::thread worker;
    JoinRender joinRender{p, worker};
    try {
        worker = std::thread(renderAndMeasure);
    } catch (const std::system_error&) {
        renderAndMeasure(); // no thread to be had: the same work, in sequence
    }

    const bool mp3 = format == ExportFormat::Mp3;
    const std::string encodeTitle = mp3 ? kExportMp3Title : kExportWavTitle;
    std::size_t shown = 0;      // render percentages reported
    bool encoding = false;      // the measure and encode titles have been reported
    int heldEncodePercent = -1; // the encoder's last percentage, held until the render is over
    auto reportProgress = [&] {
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
    };
    // The encoder starts once the master is final: rendered, checked against its ceiling (which
    // may scale it) and measured.
    auto available = [&](std::size_t) {
        for (;;) {
            reportProgress();
            std::unique_lock lock(p.m);
            if (p.finished) return p.error.empty();
            p.cv.wait(lock, [&] { return p.finished || p.percents.size() > shown; });
        }
    };
    auto encodeProgress = [&](int percent) {
        reportProgress();
        if (encoding)
            step(encodeTitle + " " + std::to_string(percent) + " %");
        else
            heldEncodePercent = percent;
    };

    Outcome<std::uint64_t> encoded;
    std::vector<std::uint8_t> mp3Bytes; // the MP3 is checked before it is handed over
    if (mp3) {
        ByteSink memory = memorySink(mp3Bytes);
        encoded = encodeMp3Quantized(*lame, qL.data(), qR.data(), len, report.sampleRate, memory,
                                     encodeProgress, available);
    } else {
        encoded = encodeWav(m.L.data(), m.R.data(), len, report.sampleRate,
                            format == ExportFormat::Wav16 ? 16 : 24, sink, dither, available);
    }
    if (!encoded.ok()) p.feed.stop.store(true);
    if (worker.joinable()) worker.join();

    // A render that failed on its own speaks first, as it would have before any encoding.
    const bool stoppedHere = !encoded.ok() && p.error == kRenderStopped;
    if (!p.error.empty() && !stoppedHere) return Result::failure(p.error);
    if (!encoded.ok()) return Result::failure(encoded.error);
    reportProgress();

    report.frames = len;
    report.lufs = p.lufs;
    report.truePeak = p.truePeakDb;
    if (mp3) {
        auto delivered = checkMp3(*lame, m, s, dither, qL.data(), qR.data(), mp3Bytes);
        if (!delivered.ok()) return Result::failure(delivered.error);
        // A levelled MP3 is corrected on what it decodes to: rendered again with the gain moved
        // by the miss, held under its ceiling, encoded and checked like the first.
        while (auto next = levelCorrection(s, delivered.value->lufs, levelling)) {
            s = *next;
            step(kExportRenderTitle);
            RenderFeed feed;
            auto rendered = renderInto(buffer, s, m, feed, {}, report.sampleRate);
            if (!rendered.ok()) return Result::failure(rendered.error);
            holdCeiling(m, s);
            quantizeMp3(m.L.data(), m.R.data(), 0, len, dither, qL.data(), qR.data());
            step(kExportMp3Title);
            mp3Bytes.clear();
            ByteSink memory = memorySink(mp3Bytes);
            auto again =
                encodeMp3Quantized(*lame, qL.data(), qR.data(), len, report.sampleRate, memory, {}, {});
            if (!again.ok()) return Result::failure(again.error);
            delivered = checkMp3(*lame, m, s, dither, qL.data(), qR.data(), mp3Bytes);
            if (!delivered.ok()) return Result::failure(delivered.error);
        }
        report.frames = delivered.value->frames;
        report.lufs = delivered.value->lufs;
        report.truePeak = delivered.value->truePeakDb;
        constexpr std::size_t kChunk = 1 << 16;
        for (std::size_t at = 0; at < mp3Bytes.size(); at += kChunk) {
            const std::size_t n = std::min(kChunk, mp3Bytes.size() - at);
            if (!sink.write(std::span<const std::uint8_t>(mp3Bytes.data() + at, n)))
                return Result::failure(sinkError(sink));
        }
        encoded = Outcome<std::uint64_t>::success(mp3Bytes.size());
    }
    report.bytes = *encoded.value;
    report.limOn = s.lim.on;
    report.limGain = s.lim.gain;
    report.corrections = corrections;
    report.name = exportName(track.fileName, format);
    report.summary = exportSummary(report.lufs, report.truePeak);
    return Result::success(std::move(report));
}

} // namespace selvo
