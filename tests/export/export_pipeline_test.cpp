// The export is a plain sequence: its bytes and report must be those of a render, a measurement
// and an encoding made one after another, and its progress one bar that never moves back.
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/autolevel.hpp"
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

// What an export shows: its step titles and its progress values, in order.
struct Shown {
    std::vector<std::string> steps;
    std::vector<double> progress;
    ExportHooks hooks() {
        ExportHooks h;
        h.step = [this](const std::string& t) { steps.push_back(t); };
        h.progress = [this](double p) { progress.push_back(p); };
        return h;
    }
};

// One bar: values rising strictly within (0, 1], ending at 1.
void expectOneBar(const std::vector<double>& p) {
    ASSERT_FALSE(p.empty());
    EXPECT_GT(p.front(), 0);
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << i;
    EXPECT_EQ(p.back(), 1.0);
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
        Shown shown;
        DitherSource dither(7);
        auto r = exportMaster(track, s, c.format, sink, shown.hooks(), dither);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.value->frames, want.frames);
        expectOneBar(shown.progress);
        const std::string encodeTitle = c.format == ExportFormat::Mp3 ? kExportMp3Title : kExportWavTitle;
        if (c.format == ExportFormat::Mp3 && want.excess > 0) {
            // The encoding moved a peak over the ceiling: the export encoded again, lower.
            EXPECT_LE(r.value->truePeak, s.lim.ceiling - kCeilingMargin);
            EXPECT_LT(r.value->truePeak, want.truePeak);
            continue;
        }
        EXPECT_TRUE(bytes == want.bytes);
        EXPECT_EQ(r.value->encodings, 1);
        EXPECT_EQ(r.value->bytes, want.bytes.size());
        EXPECT_EQ(r.value->frames, want.frames);
        // A master scaled under its ceiling has its figures moved by the scaling rather than
        // measured again: equal to far below what a report shows.
        for (auto [got, expected] :
             {std::pair{r.value->lufs, want.lufs}, {r.value->truePeak, want.truePeak}}) {
            if (std::isfinite(expected))
                EXPECT_NEAR(got, expected, 1e-6);
            else
                EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(r.value->summary, exportSummary(want.lufs, want.truePeak));
        // The titles carry no percentage.
        EXPECT_EQ(shown.steps,
                  (std::vector<std::string>{kExportRenderTitle, kExportMeasureTitle, encodeTitle}));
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

// A stop asked while the export runs ends it at its next step: the next stretch of a render, the
// next block of an encoding, or the next render of a levelled MP3 (whose corrections run after the
// first encoding, before any byte reaches the sink). Nothing more is encoded, rendered or shown.
TEST(ExportPipeline, AStopEndsTheExportAtItsNextStep) {
    const auto track = noisyTone(44100, 20.0);
    const std::size_t frames = track.buffer.frames();
    struct Run {
        Outcome<ExportReport> r;
        std::vector<std::string> steps;
        std::size_t written = 0;
    };
    // The answer to "stop?" turns to yes at the `stopAt`-th question asked once the step titled
    // `from` has begun (never when stopAt is 0).
    auto run = [&](ExportFormat f, std::optional<ExportLevel> level, const std::string& from,
                   std::size_t stopAt) {
        Run out;
        ByteSink sink{[&](std::span<const std::uint8_t> chunk) {
                          out.written += chunk.size();
                          return true;
                      },
                      ""};
        std::size_t asked = 0;
        ExportHooks hooks;
        hooks.step = [&](const std::string& t) { out.steps.push_back(t); };
        hooks.stopped = [&] {
            const bool begun = std::find(out.steps.begin(), out.steps.end(), from) != out.steps.end();
            return stopAt > 0 && begun && ++asked >= stopAt;
        };
        DitherSource dither(5);
        out.r = exportMaster(track, DEFAULT(), f, sink, hooks, dither, level);
        return out;
    };

    for (ExportFormat f : {ExportFormat::Wav24, ExportFormat::Mp3}) {
        if (f == ExportFormat::Mp3 && !loadLame().ok()) continue;
        SCOPED_TRACE(std::string(exportFormatValue(f)));
        const std::string encodeTitle = f == ExportFormat::Mp3 ? kExportMp3Title : kExportWavTitle;
        const Run whole = run(f, std::nullopt, kExportRenderTitle, 0);
        ASSERT_TRUE(whole.r.ok()) << whole.r.error;
        // During the render: nothing measured, nothing written.
        const Run inRender = run(f, std::nullopt, kExportRenderTitle, 1);
        EXPECT_EQ(inRender.r.error, kRenderStopped);
        EXPECT_EQ(inRender.steps, std::vector<std::string>{kExportRenderTitle});
        EXPECT_EQ(inRender.written, 0u);
        // At the encoding's second block.
        const Run inEncoding = run(f, std::nullopt, encodeTitle, 2);
        EXPECT_FALSE(inEncoding.r.ok());
        EXPECT_EQ(inEncoding.r.error, kEncodeAbandoned);
        EXPECT_LT(inEncoding.written, whole.written / 2);
    }

    // Asked once a levelled MP3's first encoding is over (one question per block): its correction
    // is not rendered.
    if (!loadLame().ok()) return;
    const std::size_t blocks = (frames + kMp3Block - 1) / kMp3Block;
    const Run whole = run(ExportFormat::Mp3, ExportLevel{-9, 1}, kExportMp3Title, 0);
    ASSERT_TRUE(whole.r.ok()) << whole.r.error;
    ASSERT_GT(whole.r.value->corrections, 0);
    // The first render's title opens every export; the correction's comes after the encoding.
    const auto encoded = std::find(whole.steps.begin(), whole.steps.end(), std::string(kExportMeasureTitle));
    const auto correction = std::find(encoded, whole.steps.end(), std::string(kExportRenderTitle));
    ASSERT_NE(correction, whole.steps.end());
    const Run stopped = run(ExportFormat::Mp3, ExportLevel{-9, 1}, kExportMp3Title, blocks + 1);
    EXPECT_FALSE(stopped.r.ok());
    EXPECT_EQ(stopped.r.error, kRenderStopped);
    EXPECT_EQ(stopped.steps, std::vector<std::string>(whole.steps.begin(), correction));
    EXPECT_EQ(stopped.written, 0u);
}

// A levelled export corrects its level by running the maximizer alone over the chain rendered up
// to it: the same bytes whether that chain comes from auto-level, from the export itself or, the
// track let go, from the kept chain alone; its progress is one rising bar through every
// correction and re-encoding.
TEST(ExportPipeline, LevelledExportsStartFromTheMaximizersInput) {
    const auto track = noisyTone(44100, 8.0);
    for (ExportFormat f : {ExportFormat::Wav16, ExportFormat::Mp3}) {
        if (f == ExportFormat::Mp3 && !loadLame().ok()) continue;
        SCOPED_TRACE(std::string(exportFormatValue(f)));
        auto s = DEFAULT();
        const int rate = exportSampleRate(f, 44100);
        auto pre = renderLimiterInput(track.buffer, s, rate);
        ASSERT_TRUE(pre.ok()) << pre.error;
        auto level = autoLevel(*pre.value, s, -9);
        ASSERT_TRUE(level.ok()) << level.error;
        const ExportLevel target{-9, level.value->slope};

        struct Made {
            std::vector<std::uint8_t> bytes;
            Shown shown;
            Outcome<ExportReport> r;
        };
        auto make = [&](int how) {
            Made out;
            ByteSink sink = memorySink(out.bytes);
            DitherSource dither(3);
            LimiterInput kept = std::move(*renderLimiterInput(track.buffer, s, rate).value);
            if (how == 0) out.r = exportMaster(track, s, f, sink, out.shown.hooks(), dither, target);
            if (how == 1) out.r = exportMaster(track, s, f, sink, out.shown.hooks(), dither, target, &kept);
            if (how == 2) out.r = exportMaster("Piste", kept, s, f, sink, out.shown.hooks(), dither, target);
            return out;
        };
        const Made own = make(0), given = make(1), alone = make(2);
        for (const Made* m : {&own, &given, &alone}) {
            ASSERT_TRUE(m->r.ok()) << m->r.error;
            expectOneBar(m->shown.progress);
            EXPECT_TRUE(m->bytes == own.bytes);
            EXPECT_EQ(m->r.value->lufs, own.r.value->lufs);
            EXPECT_NEAR(m->r.value->lufs, -9, kAutoLevelReached);
        }
        EXPECT_EQ(alone.r.value->name, "Piste - Master." + std::string(exportExtension(f)));

        // A chain rendered with other settings is not used: the export renders its own.
        auto other = s;
        other.comp.ratio += 1;
        LimiterInput stale = std::move(*renderLimiterInput(track.buffer, other, rate).value);
        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        DitherSource dither(3);
        ASSERT_TRUE(exportMaster(track, s, f, sink, {}, dither, target, &stale).ok());
        EXPECT_TRUE(bytes == own.bytes);
        EXPECT_FALSE(exportMaster("Piste", stale, s, f, sink, {}, dither, target).ok());
    }
}

// A levelled MP3 that needs corrections shows them on the same bar: it never moves back.
TEST(ExportPipeline, ALevelledMp3sProgressOnlyRises) {
    if (!loadLame().ok()) GTEST_SKIP() << "libmp3lame not installed";
    const auto track = noisyTone(44100, 6.0);
    std::vector<std::uint8_t> bytes;
    ByteSink sink = memorySink(bytes);
    Shown shown;
    DitherSource dither(5);
    auto r =
        exportMaster(track, DEFAULT(), ExportFormat::Mp3, sink, shown.hooks(), dither, ExportLevel{-9, 1});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_GT(r.value->corrections, 0);
    expectOneBar(shown.progress);
    EXPECT_GT(std::count(shown.steps.begin(), shown.steps.end(), std::string(kExportRenderTitle)), 1);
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
