#include "export/autolevel.hpp"
#include "export/render.hpp"

#include "dsp/loudness.hpp"
#include "engine/chain.hpp"
#include "export/music_like.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace selvo {
namespace {

AudioBuffer stereo(int sr, std::size_t frames) {
    AudioBuffer b;
    b.sampleRate = sr;
    b.channels.assign(2, std::vector<float>(frames, 0.0f));
    return b;
}

// Pink-ish noise with a slow envelope, at roughly `level` RMS: a stand-in for music.
AudioBuffer music(int sr, double seconds, double level, unsigned seed = 1) {
    auto b = stereo(sr, static_cast<std::size_t>(seconds * sr));
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    double lp[2] = {0, 0};
    for (std::size_t i = 0; i < b.frames(); ++i) {
        const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 2.0 * static_cast<double>(i) / sr);
        for (int c = 0; c < 2; ++c) {
            lp[c] = 0.97 * lp[c] + 0.03 * g(rng);
            b.channels[static_cast<std::size_t>(c)][i] =
                static_cast<float>(level * env * (g(rng) * 0.5 + lp[c] * 4));
        }
    }
    return b;
}

MasteringSettings allOff() {
    auto s = DEFAULT();
    s.eq.on = s.comp.on = s.sat.on = s.width.on = s.lim.on = false;
    return s;
}

TEST(Render, LengthIsTheDurationRoundedUp) {
    EXPECT_EQ(renderLength(441000, 44100, 44100), 441000u);
    EXPECT_EQ(renderLength(441000, 44100, 48000), 480000u);
    EXPECT_EQ(renderLength(1, 96000, 44100), 1u); // 0.459 frame -> 1
    EXPECT_EQ(renderLength(96001, 96000, 48000), 48001u);
    EXPECT_EQ(renderLength(0, 44100, 48000), 0u);

    const auto track = music(44100, 1.0, 0.05);
    for (int rate : {0, 44100, 48000, 32000}) {
        SCOPED_TRACE(rate);
        auto r = renderOffline(track, DEFAULT(), {}, rate);
        ASSERT_TRUE(r.ok()) << r.error;
        const int sr = rate ? rate : 44100;
        EXPECT_EQ(r.value->sr, sr);
        EXPECT_EQ(r.value->L.size(), renderLength(44100, 44100, sr));
        EXPECT_EQ(r.value->R.size(), r.value->L.size());
    }
}

TEST(Render, MasterStaysAlignedWithTheSourceAndKeepsItsEnd) {
    // Clicks at a known frame and at the very last frame must come out at the same frames,
    // whatever delays the modules have.
    const std::size_t n = 44100, at = 20000;
    auto track = stereo(44100, n);
    for (auto& ch : track.channels) {
        ch[at] = 0.5f;
        ch[n - 1] = 0.5f;
    }
    struct Case {
        const char* name;
        MasteringSettings s;
    };
    auto satOn = DEFAULT();
    satOn.sat.on = true;
    satOn.sat.drive = 0; // keeps the click's shape
    satOn.sat.mix = 0;
    const Case cases[] = {{"all off", allOff()}, {"defaults", DEFAULT()}, {"saturation on", satOn}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = renderOffline(track, c.s);
        ASSERT_TRUE(r.ok());
        const auto& L = r.value->L;
        ASSERT_EQ(L.size(), n);
        auto peakNear = [&](std::size_t from, std::size_t to) {
            std::size_t best = from;
            for (std::size_t i = from; i < to; ++i)
                if (std::fabs(L[i]) > std::fabs(L[best])) best = i;
            return best;
        };
        EXPECT_EQ(peakNear(0, n - 100), at);
        EXPECT_EQ(peakNear(n - 100, n), n - 1);
        EXPECT_GT(std::fabs(L[n - 1]), 0.3f);
    }
    // Everything off: the master is the source, from its first frame.
    auto tones = stereo(44100, 22050);
    for (std::size_t i = 0; i < tones.frames(); ++i) {
        const double t = static_cast<double>(i) / 44100;
        tones.channels[0][i] = tones.channels[1][i] = static_cast<float>(
            0.1 * std::sin(2 * std::numbers::pi * 440 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    auto r = renderOffline(tones, allOff());
    ASSERT_TRUE(r.ok());
    double worst = 0;
    for (std::size_t i = 0; i < tones.frames(); ++i)
        worst = std::max(worst, std::fabs(double(r.value->L[i]) - tones.left()[i]));
    EXPECT_LT(worst, 0.006); // the 5 Hz low cut that stays in place is all that differs
}

TEST(Render, ProgressReportsFiveToNinetyFiveInOrder) {
    const auto track = music(44100, 1.0, 0.05);
    std::vector<int> seen;
    auto r = renderOffline(track, DEFAULT(), [&](int p) { seen.push_back(p); });
    ASSERT_TRUE(r.ok());
    std::vector<int> expected;
    for (int k = 1; k <= 19; ++k) expected.push_back(5 * k);
    EXPECT_EQ(seen, expected);

    // Points in one quantum count once; a tiny render reports fewer, never 100.
    const auto points = renderProgressPoints(300);
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points.front(), (std::pair<std::size_t, int>{0, 5}));
    for (std::size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i].first, points[i - 1].first);
    EXPECT_LT(points.back().second, 100);
    for (const auto& [frame, percent] : points) EXPECT_EQ(frame % 128, 0u);
}

TEST(Render, OtherRateKeepsPitchAndLevel) {
    auto track = stereo(96000, 96000);
    for (std::size_t i = 0; i < track.frames(); ++i)
        track.channels[0][i] = track.channels[1][i] = static_cast<float>(
            0.25 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 96000));
    auto r = renderOffline(track, allOff(), {}, 48000);
    ASSERT_TRUE(r.ok());
    const auto& L = r.value->L;
    ASSERT_EQ(L.size(), 48000u);
    int crossings = 0;
    double peak = 0;
    for (std::size_t i = 4800; i < 43200; ++i) {
        crossings += (L[i - 1] < 0) != (L[i] < 0);
        peak = std::max(peak, std::fabs(double(L[i])));
    }
    EXPECT_NEAR(crossings, 2 * 800, 2); // 0.8 s of 1 kHz
    EXPECT_NEAR(peak, 0.25, 0.005);
}

TEST(Render, MonoTrackFeedsBothChannels) {
    auto track = music(44100, 0.5, 0.1);
    track.channels.resize(1);
    auto r = renderOffline(track, DEFAULT());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value->L, r.value->R);
    AudioBuffer none;
    EXPECT_FALSE(renderOffline(none, DEFAULT()).ok());
}

TEST(AutoLevel, PassesMatchFullRendersExactly) {
    const auto track = music(44100, 3.0, 0.1);
    auto s = DEFAULT();
    s.sat.on = true;
    s.lim.on = false;
    const auto before = s;
    std::vector<int> passes;
    int changes = 0;
    auto r = autoLevel(track, s, -9,
                       {[&](int p) { passes.push_back(p); }, [&](const MasteringSettings&) { ++changes; }});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_GE(r.value->passes.size(), 2u);
    EXPECT_EQ(passes.size(), r.value->passes.size());
    EXPECT_EQ(passes.front(), 1);

    // Only the maximizer's switch and gain changed; the first correction switched it on.
    auto expected = before;
    expected.lim.on = true;
    expected.lim.gain = s.lim.gain;
    EXPECT_EQ(s, expected);

    // Each pass measured what a full render with that pass's settings measures.
    for (std::size_t p = 0; p < r.value->passes.size(); ++p) {
        SCOPED_TRACE(p);
        auto full = before;
        full.lim.on = p > 0;
        full.lim.gain = r.value->passes[p].gain;
        auto render = renderOffline(track, full);
        ASSERT_TRUE(render.ok());
        const auto& m = *render.value;
        EXPECT_EQ(measureLUFS(m.L.data(), m.R.data(), m.frames(), m.sr), r.value->passes[p].I);
    }
    // The gain kept is the measured one closest to the target, and says whether it was reached.
    const AutoLevelPass* best = &r.value->passes.front();
    for (const auto& p : r.value->passes)
        if (std::fabs(p.I - -9) < std::fabs(best->I - -9)) best = &p;
    EXPECT_EQ(s.lim.gain, best->gain);
    EXPECT_EQ(r.value->I, best->I);
    EXPECT_EQ(r.value->reached, std::fabs(best->I - -9) <= kAutoLevelReached);
    EXPECT_GE(changes, 1);
    // Each correction brings the master closer (the limiter's non-linearity slows it down).
    for (std::size_t p = 1; p < r.value->passes.size(); ++p)
        EXPECT_LT(std::fabs(r.value->passes[p].I - -9), std::fabs(r.value->passes[p - 1].I - -9));
}

TEST(AutoLevel, StopRules) {
    // Silence: one pass, nothing changes, the loudness reads as a dash and the target as out of reach.
    {
        const auto track = stereo(44100, 44100);
        auto s = DEFAULT();
        auto r = autoLevel(track, s, -14);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value->passes.size(), 1u);
        EXPECT_EQ(s, DEFAULT());
        EXPECT_EQ(r.value->text, "Auto-niveau : cible -14 hors d’atteinte, — LUFS au plus près");
    }
    const auto track = music(44100, 3.0, 0.1);
    // Within tolerance of the target at once: nothing changes.
    {
        auto s = DEFAULT();
        auto first = autoLevel(track, s, 0);
        ASSERT_TRUE(first.ok());
        const double I = first.value->passes.front().I;
        auto s2 = DEFAULT();
        auto r = autoLevel(track, s2, I + 0.04);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value->passes.size(), 1u);
        EXPECT_EQ(s2, DEFAULT());
    }
    // A very quiet track with a loud target: the gain stops at 24, measured there, and the text
    // says the target was out of reach.
    {
        auto quiet = track;
        for (auto& ch : quiet.channels)
            for (auto& v : ch) v *= 0.03f;
        auto s = DEFAULT();
        auto r = autoLevel(quiet, s, -8);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(s.lim.gain, 24);
        ASSERT_EQ(r.value->passes.size(), 2u);
        EXPECT_EQ(r.value->passes.back().gain, 24);
        EXPECT_EQ(r.value->I, r.value->passes.back().I);
        EXPECT_FALSE(r.value->reached);
        EXPECT_NE(r.value->text.find("hors d’atteinte"), std::string::npos);
    }
}

// Targets the maximizer can reach, on material it must work hard on: pushed until its loudness
// barely moves with the gain (the loud electronic track), or already louder than the target before
// it, so that the gain must come far down (the clipped chiptune). Four passes find them.
TEST(AutoLevel, ReachesWhatTheMaximizerCanReach) {
    const AudioBuffer electro = testing::loudElectronic(8), chip = testing::clippedChiptune(8),
                      orchestra = testing::orchestral(12);
    struct Case {
        const AudioBuffer* track;
        const char* preset;
        double target;
    };
    for (const Case& c : {Case{&electro, "Acoustique / douce", -10}, Case{&chip, "Streaming équilibré", -9},
                          Case{&chip, "Club / EDM fort", -12}, Case{&orchestra, "Neutre", -9},
                          Case{&orchestra, "Suno → Spotify", -9}}) {
        SCOPED_TRACE(std::string(c.preset) + " " + std::to_string(c.target));
        MasteringSettings s = *presetSettings(c.preset).value;
        auto r = autoLevel(*c.track, s, c.target);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(r.value->reached) << r.value->text;
        EXPECT_NEAR(r.value->I, c.target, kAutoLevelReached);
    }
}

TEST(AutoLevel, Texts) {
    EXPECT_EQ(autoLevelText(-14.06, -14), "Auto-niveau : -14.1 LUFS mesuré (cible -14)");
    EXPECT_EQ(autoLevelText(-9.04, -9.5), "Auto-niveau : -9.0 LUFS mesuré (cible -9.5)");
    EXPECT_EQ(autoLevelPassTitle(2), "Auto-niveau · passe 2/4");
    EXPECT_EQ(autoLevelPassDetail(-14), "Cible -14 LUFS");
}

} // namespace
} // namespace selvo
