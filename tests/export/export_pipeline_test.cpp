// The export renders on one thread while the encoder follows on the caller's: its bytes, report
// and progress must be those of a render, a measurement and an encoding made one after another.
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/export.hpp"
#include "export/mp3.hpp"
#include "export/wav.hpp"
#include "intake/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace selvo {
namespace {

LoadedTrack noisyTone(int sr, double seconds) {
    LoadedTrack t;
    t.fileName = "Piste";
    t.buffer.sampleRate = sr;
    const auto n = static_cast<std::size_t>(seconds * sr);
    t.buffer.channels.assign(2, std::vector<float>(n));
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / sr;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.05;
        t.buffer.channels[0][i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 110 * x) + noise);
        t.buffer.channels[1][i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 165 * x) - noise);
    }
    return t;
}

struct Sequential {
    std::vector<std::uint8_t> bytes;
    double lufs = 0, truePeak = 0;
    double excess = 0; // of an MP3's peaks, decoded, over what its ceiling allows
    std::size_t frames = 0;
};

// Render, measure, then encode, one after another.
Sequential sequentialExport(const LoadedTrack& track, const MasteringSettings& s, ExportFormat f) {
    Sequential out;
    const int rate = exportSampleRate(f, track.buffer.sampleRate);
    auto render = renderOffline(track.buffer, s, {}, rate);
    EXPECT_TRUE(render.ok());
    auto& m = *render.value;
    holdCeiling(m, s);
    out.frames = m.frames();
    out.lufs = measureLUFS(m.L.data(), m.R.data(), m.frames(), m.sr);
    out.truePeak = gToDb(selvo::truePeak(m.L.data(), m.R.data(), m.frames()));
    ByteSink sink = memorySink(out.bytes);
    DitherSource dither(7);
    if (f == ExportFormat::Mp3) {
        EXPECT_TRUE(
            encodeMp3(**loadLame().value, m.L.data(), m.R.data(), m.frames(), m.sr, sink, {}, dither).ok());
        // The figures of an MP3 are those of the file, decoded.
        const auto d = decodeAudio(out.bytes, m.sr);
        EXPECT_TRUE(d.ok());
        const auto& ch = d.value->audio.channels;
        out.frames = d.value->audio.frames();
        out.lufs = measureLUFS(ch[0].data(), ch[1].data(), out.frames, d.value->audio.sampleRate);
        out.truePeak = gToDb(selvo::truePeak(ch[0].data(), ch[1].data(), out.frames));
        out.excess = peakExcess(ch[0].data(), ch[1].data(), out.frames, s.lim.ceiling);
    } else
        EXPECT_TRUE(encodeWav(m.L.data(), m.R.data(), m.frames(), m.sr, f == ExportFormat::Wav16 ? 16 : 24,
                              sink, dither)
                        .ok());
    return out;
}

// Percentages after `prefix + " "` in the titles that carry one.
std::vector<int> percentsOf(const std::vector<std::string>& steps, const std::string& prefix) {
    std::vector<int> p;
    for (const auto& s : steps)
        if (s.rfind(prefix + " ", 0) == 0) p.push_back(std::stoi(s.substr(prefix.size() + 1)));
    return p;
}

TEST(ExportPipeline, SameBytesReportAndProgressOrderAsInSequence) {
    auto s = DEFAULT();
    s.lim.gain = 5;
    struct Case {
        ExportFormat format;
        int rate;
        double seconds;
        bool needsLame;
    };
    // Several MP3 blocks and WAV chunks, a short track, and a rate the MP3 path converts.
    const Case cases[] = {
        {ExportFormat::Mp3, 44100, 6.0, true},    {ExportFormat::Wav24, 44100, 6.0, false},
        {ExportFormat::Wav16, 44100, 6.0, false}, {ExportFormat::Mp3, 44100, 0.3, true},
        {ExportFormat::Mp3, 22050, 3.0, true},    {ExportFormat::Wav16, 48000, 0.01, false}};
    const bool haveLame = loadLame().ok();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(exportFormatValue(c.format)) + " " + std::to_string(c.rate) + " " +
                     std::to_string(c.seconds));
        if (c.needsLame && !haveLame) continue;
        const auto track = noisyTone(c.rate, c.seconds);
        const auto want = sequentialExport(track, s, c.format);

        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        std::vector<std::string> steps;
        DitherSource dither(7);
        auto r = exportMaster(track, s, c.format, sink, {[&](const std::string& t) { steps.push_back(t); }},
                              dither);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.value->frames, want.frames);
        if (c.format == ExportFormat::Mp3 && want.excess > 0) {
            // The encoding moved a peak over the ceiling: the export encoded again, lower.
            EXPECT_LE(r.value->truePeak, s.lim.ceiling - kCeilingMargin);
            EXPECT_LT(r.value->truePeak, want.truePeak);
            continue;
        }
        EXPECT_TRUE(bytes == want.bytes);
        EXPECT_EQ(r.value->bytes, want.bytes.size());
        EXPECT_EQ(r.value->frames, want.frames);
        EXPECT_EQ(r.value->lufs, want.lufs);
        EXPECT_EQ(r.value->truePeak, want.truePeak);
        EXPECT_EQ(r.value->summary, exportSummary(want.lufs, want.truePeak));

        // Render title and percentages, then the measure, then the encoding and its percentages.
        const std::string encodeTitle = c.format == ExportFormat::Mp3 ? kExportMp3Title : kExportWavTitle;
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(steps.front(), kExportRenderTitle);
        std::size_t measure = 0;
        while (measure < steps.size() && steps[measure] != kExportMeasureTitle) ++measure;
        ASSERT_LT(measure + 1, steps.size());
        EXPECT_EQ(steps[measure + 1], encodeTitle);
        for (std::size_t i = 1; i < measure; ++i)
            EXPECT_EQ(steps[i].rfind(kExportRenderTitle, 0), 0u) << steps[i];
        for (std::size_t i = measure + 2; i < steps.size(); ++i)
            EXPECT_EQ(steps[i].rfind(encodeTitle + " ", 0), 0u) << steps[i];
        for (const auto& prefix : {std::string(kExportRenderTitle), encodeTitle}) {
            const auto p = percentsOf(steps, prefix);
            for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << prefix;
        }
        if (c.seconds > 1) {
            const auto p = percentsOf(steps, kExportRenderTitle);
            ASSERT_FALSE(p.empty());
            EXPECT_EQ(p.front(), 5);
            EXPECT_EQ(p.back(), 95);
        }
    }
}

TEST(ExportPipeline, SinkFailureMidwayStopsTheRenderAndIsReported) {
    // The sink gives out after a few chunks: the export ends with the sink's reason and no
    // report, for both encoders.
    const auto track = noisyTone(44100, 20.0);
    for (auto f : {ExportFormat::Mp3, ExportFormat::Wav24}) {
        if (f == ExportFormat::Mp3 && !loadLame().ok()) continue;
        int writes = 0;
        ByteSink failing{[&](std::span<const std::uint8_t>) { return ++writes < 3; }, "Disque plein"};
        std::vector<std::string> steps;
        auto r =
            exportMaster(track, DEFAULT(), f, failing, {[&](const std::string& t) { steps.push_back(t); }});
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, "Disque plein");
        EXPECT_EQ(writes, 3);
    }
}

// A stop asked while the export runs ends it at its next step: the next block of an encoding, or
// the next render of a levelled MP3 (whose corrections run after the first encoding, before any
// byte reaches the sink). Nothing more is encoded, rendered or shown.
TEST(ExportPipeline, AStopEndsTheExportAtItsNextStep) {
    const auto track = noisyTone(44100, 20.0);
    const std::size_t frames = track.buffer.frames();
    struct Run {
        Outcome<ExportReport> r;
        std::vector<std::string> steps;
        std::size_t written = 0;
    };
    // The export is asked whether to stop before each block it encodes and before each render after
    // the first; the answer turns to yes at the `stopAt`-th question (never when 0).
    auto run = [&](ExportFormat f, std::optional<ExportLevel> level, std::size_t stopAt) {
        Run out;
        ByteSink sink{[&](std::span<const std::uint8_t> chunk) {
                          out.written += chunk.size();
                          return true;
                      },
                      ""};
        std::size_t asked = 0;
        ExportHooks hooks;
        hooks.step = [&](const std::string& t) { out.steps.push_back(t); };
        hooks.stopped = [&] { return stopAt > 0 && ++asked >= stopAt; };
        DitherSource dither(5);
        out.r = exportMaster(track, DEFAULT(), f, sink, hooks, dither, level);
        return out;
    };

    // Asked at the encoding's second block.
    for (ExportFormat f : {ExportFormat::Wav24, ExportFormat::Mp3}) {
        if (f == ExportFormat::Mp3 && !loadLame().ok()) continue;
        SCOPED_TRACE(std::string(exportFormatValue(f)));
        const Run whole = run(f, std::nullopt, 0);
        ASSERT_TRUE(whole.r.ok()) << whole.r.error;
        const Run stopped = run(f, std::nullopt, 2);
        EXPECT_FALSE(stopped.r.ok());
        EXPECT_EQ(stopped.r.error, kEncodeAbandoned);
        EXPECT_LT(stopped.written, whole.written / 2);
    }

    // Asked once a levelled MP3's first encoding is over (one question per block): its correction
    // is not rendered.
    if (!loadLame().ok()) return;
    const std::size_t blocks = (frames + kMp3Block - 1) / kMp3Block;
    const Run whole = run(ExportFormat::Mp3, ExportLevel{-9, 1}, 0);
    ASSERT_TRUE(whole.r.ok()) << whole.r.error;
    ASSERT_GT(whole.r.value->corrections, 0);
    // The first render's title opens every export; the correction's comes after the encoding.
    const auto encoded = std::find(whole.steps.begin(), whole.steps.end(), std::string(kExportMeasureTitle));
    const auto correction = std::find(encoded, whole.steps.end(), std::string(kExportRenderTitle));
    ASSERT_NE(correction, whole.steps.end());
    const Run stopped = run(ExportFormat::Mp3, ExportLevel{-9, 1}, blocks + 1);
    EXPECT_FALSE(stopped.r.ok());
    EXPECT_EQ(stopped.r.error, kRenderStopped);
    EXPECT_EQ(stopped.steps, std::vector<std::string>(whole.steps.begin(), correction));
    EXPECT_EQ(stopped.written, 0u);
}

TEST(ExportPipeline, RenderIntoRefusesChannelsOfTheWrongLength) {
    const auto track = noisyTone(44100, 0.1);
    RenderResult out;
    out.L.resize(10);
    out.R.resize(10);
    RenderFeed feed;
    EXPECT_FALSE(renderInto(track.buffer, DEFAULT(), out, feed).ok());
}

TEST(ExportPipeline, EncodersStopWhenFramesNeverCome) {
    const std::vector<float> L(100000, 0.1f), R(100000, -0.1f);
    for (bool mp3 : {true, false}) {
        if (mp3 && !loadLame().ok()) continue;
        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        DitherSource dither;
        std::size_t asked = 0;
        auto refuse = [&](std::size_t frames) {
            asked = frames;
            return frames < 50000;
        };
        std::vector<std::int16_t> qL(L.size()), qR(R.size());
        if (mp3) quantizeMp3(L.data(), R.data(), 0, L.size(), dither, qL.data(), qR.data());
        auto r = mp3 ? encodeMp3Quantized(**loadLame().value, qL.data(), qR.data(), L.size(), 44100, sink, {},
                                          refuse)
                     : encodeWav(L.data(), R.data(), L.size(), 44100, 24, sink, dither, refuse);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, kEncodeAbandoned);
        EXPECT_GE(asked, 50000u);
    }
}

} // namespace
} // namespace selvo
