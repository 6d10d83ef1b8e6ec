#include "export/export.hpp"

#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/reference_peak.hpp"
#include "dsp/true_peak.hpp"
#include "export/autolevel.hpp"
#include "export/demo_track.hpp"
#include "export/mp3.hpp"
#include "export/music_like.hpp"
#include "intake/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace selvo {
namespace {

TEST(Export, OutputRateRule) {
    struct Case {
        int track, wav, mp3;
    };
    const Case cases[] = {{44100, 44100, 44100}, {48000, 48000, 48000},   {32000, 32000, 32000},
                          {96000, 96000, 48000}, {192000, 192000, 48000}, {144000, 144000, 48000},
                          {88200, 88200, 44100}, {22050, 22050, 44100},   {16000, 16000, 44100},
                          {8000, 8000, 44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        EXPECT_EQ(exportSampleRate(ExportFormat::Wav24, c.track), c.wav);
        EXPECT_EQ(exportSampleRate(ExportFormat::Wav16, c.track), c.wav);
        EXPECT_EQ(exportSampleRate(ExportFormat::Mp3, c.track), c.mp3);
    }
}

TEST(Export, NamesAndTexts) {
    EXPECT_EQ(exportName("Ma chanson", ExportFormat::Wav24), "Ma chanson - Master.wav");
    EXPECT_EQ(exportName("Ma chanson", ExportFormat::Wav16), "Ma chanson - Master.wav");
    EXPECT_EQ(exportName("Ma chanson", ExportFormat::Mp3), "Ma chanson - Master.mp3");
    EXPECT_EQ(exportName(trackName("a.b.wav"), ExportFormat::Wav24), "a.b - Master.wav");
    EXPECT_EQ(exportSummary(-14.0, -1.2), "-14.0 LUFS · -1.2 dBTP");
    EXPECT_EQ(exportSummary(-std::numeric_limits<double>::infinity(), -240), "— LUFS · -240.0 dBTP");
    EXPECT_EQ(exportDetail(ExportFormat::Wav24, 44100), "WAV 24-bit · 44.1 kHz");
    EXPECT_EQ(exportDetail(ExportFormat::Wav16, 48000), "WAV 16-bit · 48.0 kHz");
    EXPECT_EQ(exportDetail(ExportFormat::Mp3, 48000), "MP3 320 kbps · 48.0 kHz");
    for (auto f : {ExportFormat::Wav24, ExportFormat::Wav16, ExportFormat::Mp3})
        EXPECT_EQ(exportFormatFromValue(exportFormatValue(f)), f);
    EXPECT_FALSE(exportFormatFromValue("flac"));
    EXPECT_EQ(exportFormatLabel(ExportFormat::Wav16), "WAV 16-bit (dither)");
    EXPECT_EQ(exportMimeType(ExportFormat::Mp3), "audio/mpeg");
}

LoadedTrack toneTrack(int sr, double seconds) {
    LoadedTrack t;
    t.fileName = "Ma chanson";
    t.buffer.sampleRate = sr;
    const auto n = static_cast<std::size_t>(seconds * sr);
    t.buffer.channels.assign(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / sr;
        t.buffer.channels[0][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * x));
        t.buffer.channels[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330 * x));
    }
    return t;
}

TEST(Export, WavMasterIsTheMeasuredRender) {
    const auto track = toneTrack(44100, 2.0);
    auto s = DEFAULT();
    s.lim.gain = 6;
    const auto before = s;
    std::vector<std::uint8_t> bytes;
    ByteSink sink = memorySink(bytes);
    std::vector<std::string> steps;
    auto r = exportMaster(track, s, ExportFormat::Wav24, sink,
                          {[&](const std::string& t) { steps.push_back(t); }});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(s, before);

    auto render = renderOffline(track.buffer, s);
    ASSERT_TRUE(render.ok());
    const auto& m = *render.value;
    const auto& rep = *r.value;
    EXPECT_EQ(rep.name, "Ma chanson - Master.wav");
    EXPECT_EQ(rep.sampleRate, 44100);
    EXPECT_EQ(rep.frames, 88200u);
    EXPECT_NEAR(rep.lufs, measureLUFS(m.L.data(), m.R.data(), m.frames(), m.sr), 1e-6);
    EXPECT_NEAR(rep.truePeak, gToDb(truePeak(m.L.data(), m.R.data(), m.frames())), 1e-6);
    EXPECT_EQ(rep.summary, exportSummary(rep.lufs, rep.truePeak));
    EXPECT_EQ(rep.bytes, bytes.size());
    ASSERT_EQ(bytes.size(), 44 + 6 * 88200u);
    // The file holds the render to within one 24-bit step.
    auto decoded = decodeAudio(bytes, 44100);
    ASSERT_TRUE(decoded.ok()) << decoded.detail;
    ASSERT_EQ(decoded.value->audio.frames(), m.frames());
    for (std::size_t i = 0; i < m.frames(); i += 97)
        ASSERT_NEAR(decoded.value->audio.left()[i], m.L[i], 1.5 / 8388607);

    EXPECT_EQ(steps, (std::vector<std::string>{"Rendu du master…", "Mesure du volume et des vraies crêtes…",
                                               "Encodage du fichier WAV…"}));
}

TEST(Export, Mp3OfAHighRateTrackIsMadeAt48k) {
    if (!loadLame().ok()) GTEST_SKIP() << "libmp3lame not installed";
    const auto track = toneTrack(96000, 1.0);
    std::vector<std::uint8_t> bytes;
    ByteSink sink = memorySink(bytes);
    std::vector<std::string> steps;
    auto r = exportMaster(track, DEFAULT(), ExportFormat::Mp3, sink,
                          {[&](const std::string& t) { steps.push_back(t); }});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->sampleRate, 48000);
    EXPECT_EQ(r.value->frames, 48000u);
    EXPECT_EQ(r.value->name, "Ma chanson - Master.mp3");
    auto decoded = decodeAudio(bytes, 0);
    ASSERT_TRUE(decoded.ok()) << decoded.detail;
    EXPECT_EQ(decoded.value->audio.sampleRate, 48000);
    EXPECT_EQ(steps.back(), "Encodage MP3…");
}

TEST(Export, FailuresAreReportedNotHidden) {
    const auto track = toneTrack(44100, 0.5);
    ByteSink full{[](std::span<const std::uint8_t>) { return false; }, "Disque plein"};
    auto r = exportMaster(track, DEFAULT(), ExportFormat::Wav16, full);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "Disque plein");

    LoadedTrack empty;
    std::vector<std::uint8_t> bytes;
    ByteSink sink = memorySink(bytes);
    EXPECT_FALSE(exportMaster(empty, DEFAULT(), ExportFormat::Wav24, sink).ok());
    EXPECT_TRUE(bytes.empty());
}

// Material whose inter-sample peaks the maximizer cannot all see (aliased square waves, hard
// clipped), pushed into it by a large gain and by +1000 dB: the delivered file, decoded, holds
// the ceiling on a reference 8x meter, in WAV and in MP3.
// Aliased square waves, hard clipped: inter-sample peaks the maximizer cannot all see.
LoadedTrack chipTrack(double seconds) {
    const int sr = 44100;
    const auto n = static_cast<std::size_t>(sr * seconds);
    LoadedTrack track;
    track.fileName = "Chip";
    track.buffer.sampleRate = sr;
    track.buffer.channels.assign(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sr;
        const double sq = std::sin(2 * std::numbers::pi * 1230 * t) >= 0 ? 0.6 : -0.6;
        const double sq2 = std::sin(2 * std::numbers::pi * 1871 * t) >= 0 ? 0.5 : -0.5;
        track.buffer.channels[0][i] =
            static_cast<float>(std::clamp(sq + 0.7 * std::sin(2 * std::numbers::pi * 60 * t), -0.9, 0.9));
        track.buffer.channels[1][i] = static_cast<float>(sq2 - 0.3 * sq);
    }
    return track;
}

TEST(Export, DeliveredFileHoldsTheCeiling) {
    const int sr = 44100;
    const std::size_t n = sr * 2;
    const LoadedTrack track = chipTrack(2);
    const testing::ReferencePeak reference;
    const bool haveLame = loadLame().ok();
    for (double gain : {20.0, 1000.0})
        for (auto f : {ExportFormat::Wav24, ExportFormat::Mp3}) {
            SCOPED_TRACE(std::to_string(gain) + " " + std::string(exportFormatValue(f)));
            if (f == ExportFormat::Mp3 && !haveLame) continue;
            auto s = DEFAULT();
            s.lim.on = true;
            s.lim.gain = gain;
            s.lim.ceiling = -1;
            std::vector<std::uint8_t> bytes;
            ByteSink sink = memorySink(bytes);
            auto r = exportMaster(track, s, f, sink);
            ASSERT_TRUE(r.ok()) << r.error;
            const auto d = decodeAudio(bytes, sr);
            ASSERT_TRUE(d.ok()) << d.detail;
            ASSERT_EQ(d.value->audio.frames(), n);
            EXPECT_EQ(r.value->frames, n);
            const auto& ch = d.value->audio.channels;
            EXPECT_LE(gToDb(reference(ch[0].data(), ch[1].data(), n)), -1.0);
            EXPECT_LE(r.value->truePeak, -1.0);
            EXPECT_NEAR(r.value->lufs, measureLUFS(ch[0].data(), ch[1].data(), n, sr), 0.01);
        }
}

// A master cut off loud: the step from the silence before the file rings over the ceiling. The edges are
// faded, not the whole master turned down; a master that starts and ends in silence is left alone.
TEST(Export, LoudEdgesAreFadedNotTheWholeMaster) {
    const int sr = 44100;
    const std::size_t n = sr;
    const testing::ReferencePeak reference;
    for (bool loudEdges : {true, false}) {
        RenderResult m;
        m.sr = sr;
        m.L.resize(n);
        m.R.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Content just under the ceiling, close to the top of the band, starting at its peak
            // (cut off there) or swelling from and to silence.
            const double t = static_cast<double>(i) / sr;
            const double env =
                loudEdges ? 1.0 : std::sin(std::numbers::pi * static_cast<double>(i) / (n - 1));
            const double v = 0.3 * std::sin(2 * std::numbers::pi * 17000 * t + std::numbers::pi / 2) +
                             0.575 * std::sin(2 * std::numbers::pi * 440 * t + std::numbers::pi / 2);
            m.L[i] = static_cast<float>(env * v);
            m.R[i] = static_cast<float>(-env * v);
        }
        const RenderResult before = m;
        // The fault: cut off loud, the file reads over its ceiling at its edges on a meter that
        // reads on into the silence around it, as a resampler or a player does.
        EXPECT_EQ(gToDb(checkPeak(m.L.data(), m.R.data(), n)) > -1.0, loudEdges);
        auto s = DEFAULT();
        s.lim.on = true;
        s.lim.ceiling = -1;
        EXPECT_EQ(holdCeiling(m, s), 0.0) << loudEdges; // nothing scaled as a whole
        EXPECT_LE(gToDb(reference(m.L.data(), m.R.data(), n)), -1.0) << loudEdges;
        EXPECT_LE(gToDb(checkPeak(m.L.data(), m.R.data(), n)), -1.0) << loudEdges;
        const std::size_t fade = static_cast<std::size_t>(sr * kEdgeFadeMs / 1000);
        for (std::size_t i = 0; i < n; ++i)
            if (!loudEdges || (i >= fade && i + fade < n)) {
                ASSERT_EQ(m.L[i], before.L[i]) << loudEdges << " " << i;
            }
        if (loudEdges) {
            EXPECT_LT(std::fabs(m.L[0]), 0.05f);
        }
    }
}

TEST(Export, LowRateSourceAsMp3IsTheFileFigures) {
    // An 8 kHz source exported as MP3 is rendered at 44.1 kHz; the report gives the frames and
    // loudness of the file written.
    if (!loadLame().ok()) GTEST_SKIP();
    const int sr = 8000;
    const std::size_t n = sr * 3;
    LoadedTrack track;
    track.fileName = "Tel";
    track.buffer.sampleRate = sr;
    track.buffer.channels.assign(1, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i)
        track.buffer.channels[0][i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 700 * static_cast<double>(i) / sr));
    std::vector<std::uint8_t> bytes;
    ByteSink sink = memorySink(bytes);
    auto r = exportMaster(track, DEFAULT(), ExportFormat::Mp3, sink);
    ASSERT_TRUE(r.ok()) << r.error;
    const auto d = decodeAudio(bytes, 44100);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value->audio.sampleRate, 44100);
    EXPECT_EQ(r.value->frames, n * 44100 / 8000);
    EXPECT_EQ(d.value->audio.frames(), r.value->frames);
    const auto& ch = d.value->audio.channels;
    EXPECT_NEAR(r.value->lufs, measureLUFS(ch[0].data(), ch[1].data(), d.value->audio.frames(), 44100), 0.01);
}

// Auto-level, then a levelled export, as the master command runs them: the file delivered is on
// target even where the ceiling's hold trims the render (the chip material pushed hard), where
// the master is delivered at another rate and through the MP3 encoder (an 8 kHz source), and where
// each MP3 encoding of a master pushed hard takes a few tenths of a dB off it to hold the ceiling
// (the loud electronic material); its peaks read under the ceiling on the loudness meter too.
TEST(Export, LevelledExportLandsOnTargetAsDelivered) {
    LoadedTrack phone;
    phone.fileName = "Tel";
    phone.buffer.sampleRate = 8000;
    phone.buffer.channels.assign(1, std::vector<float>(8000 * 4));
    for (std::size_t i = 0; i < phone.buffer.channels[0].size(); ++i) {
        const double t = static_cast<double>(i) / 8000;
        phone.buffer.channels[0][i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 700 * t) +
                                                         0.3 * std::sin(2 * std::numbers::pi * 3100 * t));
    }
    const LoadedTrack chip = chipTrack(3);
    const LoadedTrack electro{testing::loudElectronic(20), "Electro", {}, {}};
    struct Case {
        const LoadedTrack* track;
        ExportFormat format;
        double target;
    };
    const bool haveLame = loadLame().ok();
    for (const Case& c : {Case{&chip, ExportFormat::Wav24, -6}, Case{&chip, ExportFormat::Wav16, -8},
                          Case{&chip, ExportFormat::Mp3, -7}, Case{&phone, ExportFormat::Mp3, -9},
                          Case{&electro, ExportFormat::Mp3, -9}, Case{&electro, ExportFormat::Wav24, -8}}) {
        SCOPED_TRACE(c.track->fileName + " " + std::string(exportFormatValue(c.format)) + " " +
                     std::to_string(c.target));
        if (c.format == ExportFormat::Mp3 && !haveLame) continue;
        const int rate = exportSampleRate(c.format, c.track->buffer.sampleRate);
        auto s = DEFAULT();
        const auto levelled = autoLevel(c.track->buffer, s, c.target, {}, rate);
        ASSERT_TRUE(levelled.ok());
        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        DitherSource dither(3);
        auto r = exportMaster(*c.track, s, c.format, sink, {}, dither,
                              ExportLevel{c.target, levelled.value->slope});
        ASSERT_TRUE(r.ok()) << r.error;
        const auto d = decodeAudio(bytes, rate);
        ASSERT_TRUE(d.ok()) << d.detail;
        const auto& ch = d.value->audio.channels;
        const double I = measureLUFS(ch[0].data(), ch[1].data(), d.value->audio.frames(), rate);
        EXPECT_NEAR(I, c.target, kAutoLevelReached);
        EXPECT_NEAR(r.value->lufs, I, 0.01);
        EXPECT_LE(gToDb(checkPeak(ch[0].data(), ch[1].data(), d.value->audio.frames())),
                  s.lim.ceiling - kTruePeakSpread + 1e-9);
        EXPECT_LE(gToDb(truePeak(ch[0].data(), ch[1].data(), d.value->audio.frames())),
                  s.lim.ceiling - kCeilingMargin + 1e-9);
        EXPECT_TRUE(r.value->limOn);
        if (r.value->corrections == 0) {
            EXPECT_EQ(r.value->limGain, s.lim.gain);
        }
    }
}

// Each encoding draws the encoder's noise anew (the desk's dither is random), and the peaks of a
// loud MP3 move with it by tenths of a dB, so what holding the ceiling takes off its loudness is
// not the same twice. A levelled MP3 lands on its target and under its ceiling whatever the draw.
TEST(Export, LevelledMp3LandsOnTargetWhateverTheDither) {
    if (!loadLame().ok()) GTEST_SKIP() << "no libmp3lame";
    const LoadedTrack demo = demoTrack(12);
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto s = DEFAULT();
        const auto levelled = autoLevel(demo.buffer, s, -10, {}, kDemoRate);
        ASSERT_TRUE(levelled.ok());
        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        DitherSource dither(seed);
        auto r = exportMaster(demo, s, ExportFormat::Mp3, sink, {}, dither,
                              ExportLevel{-10, levelled.value->slope});
        ASSERT_TRUE(r.ok()) << r.error;
        const auto d = decodeAudio(bytes, kDemoRate);
        ASSERT_TRUE(d.ok()) << d.detail;
        const auto& ch = d.value->audio.channels;
        const std::size_t n = d.value->audio.frames();
        EXPECT_NEAR(measureLUFS(ch[0].data(), ch[1].data(), n, kDemoRate), -10, kAutoLevelReached);
        EXPECT_LE(gToDb(truePeak(ch[0].data(), ch[1].data(), n)), s.lim.ceiling - kCeilingMargin + 1e-9);
    }
}

} // namespace
} // namespace selvo
