#include "intake/analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace selvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<float> noise(std::size_t n, float amp, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Short decaying low bursts at a steady tempo, the kind of onset a kick drum gives.
std::vector<float> clickTrack(double bpm, double seconds, double sr) {
    std::vector<float> v(static_cast<std::size_t>(seconds * sr), 0.0f);
    const double period = 60.0 / bpm * sr;
    const auto burst = static_cast<std::size_t>(0.03 * sr);
    for (double start = 0; start + static_cast<double>(burst) < static_cast<double>(v.size());
         start += period) {
        const auto s0 = static_cast<std::size_t>(start);
        for (std::size_t i = 0; i < burst; ++i) {
            const double t = static_cast<double>(i) / sr;
            v[s0 + i] =
                static_cast<float>(0.8 * std::exp(-t * 120) * std::sin(2 * std::numbers::pi * 80 * t));
        }
    }
    return v;
}

TrackAnalysis analyzeMono(const std::vector<float>& x, double sr) {
    return analyzeTrack(x.data(), x.data(), x.size(), sr);
}

void expectSilentBalance(const BandLevels& rel) {
    EXPECT_NEAR(rel.sub, -21.24, 0.005);
    EXPECT_NEAR(rel.low, -16.02, 0.005);
    EXPECT_NEAR(rel.lowmid, -9.13, 0.005);
    EXPECT_EQ(rel.mid, 0);
    EXPECT_NEAR(rel.himid, 9.00, 0.005);
    EXPECT_NEAR(rel.air, 15.03, 0.005);
}

TEST(AnalyzeTrack, SilentTrackGivesTheDefinedValues) {
    const std::vector<float> silence(10 * 44100, 0.0f);
    const TrackAnalysis a = analyzeMono(silence, 44100);
    EXPECT_EQ(a.bpm, 200);
    EXPECT_EQ(a.clarity, 0);
    EXPECT_NEAR(a.crest, -40, 1e-9);
    EXPECT_NEAR(a.rmsDb, -200, 1e-9);
    EXPECT_NEAR(a.side, -200, 1e-9);
    EXPECT_EQ(a.corr, 0);
    EXPECT_EQ(a.I, -kInf);
    EXPECT_EQ(a.lra, 0);
    EXPECT_EQ(a.loud, -70);
    EXPECT_NEAR(a.peak, -240, 1e-9);
    expectSilentBalance(a.rel);
}

// Bands whose nominal edges leave the 2048 bins (air and himid at low rates, sub at high ones)
// still give finite levels, and silence keeps reading the tilt differences at every rate.
TEST(AnalyzeTrack, BandLevelsStayFiniteAtEveryRate) {
    for (double sr : {8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0}) {
        SCOPED_TRACE(sr);
        const auto n = static_cast<std::size_t>(sr * 1.5);
        const auto l = noise(n, 0.3f, 3), r = noise(n, 0.3f, 4);
        const TrackAnalysis a = analyzeTrack(l.data(), r.data(), n, sr);
        for (std::size_t b = 0; b < BANDS.size(); ++b) EXPECT_TRUE(std::isfinite(a.rel[b])) << BANDS[b].key;
        for (double v : {a.bpm, a.clarity, a.crest, a.rmsDb, a.side, a.corr, a.lra, a.loud, a.peak})
            EXPECT_TRUE(std::isfinite(v));
        // White noise: flat power per bin, so the tilt alone orders the bands.
        EXPECT_LT(a.rel.sub, a.rel.lowmid);
        EXPECT_GT(a.rel.himid, 0);

        expectSilentBalance(analyzeMono(std::vector<float>(n, 0.0f), sr).rel);
    }
}

TEST(AnalyzeTrack, EmptyBufferReadsAsSilence) {
    const TrackAnalysis a = analyzeTrack(AudioBuffer{44100, {}});
    EXPECT_EQ(a.bpm, 200);
    EXPECT_NEAR(a.rmsDb, -200, 1e-9);
    expectSilentBalance(a.rel);
    EXPECT_EQ(analyzeTrack(AudioBuffer{44100, {{}, {}}}).crest, a.crest);
}

TEST(AnalyzeTrack, ShortAndQuietTracksReadLikeSilenceInTheBalance) {
    // Under one 4096-sample frame: no spectrum at all.
    expectSilentBalance(analyzeMono(noise(4000, 0.5f), 44100).rel);
    // The only frame is silent; the sound lies in the trailing partial frame, so no frame passes
    // the gate.
    std::vector<float> tail(4096, 0.0f);
    const auto loud = noise(4000, 0.5f);
    tail.insert(tail.end(), loud.begin(), loud.end());
    expectSilentBalance(analyzeMono(tail, 44100).rel);
}

TEST(AnalyzeTrack, IdenticalAndOppositeChannels) {
    const auto l = noise(44100, 0.5f);
    const TrackAnalysis same = analyzeTrack(l.data(), l.data(), l.size(), 44100);
    EXPECT_NEAR(same.corr, 1, 1e-12);
    EXPECT_NEAR(same.side, -200, 1e-9);

    std::vector<float> r(l.size());
    for (std::size_t i = 0; i < l.size(); ++i) r[i] = -l[i];
    const TrackAnalysis opposite = analyzeTrack(l.data(), r.data(), l.size(), 44100);
    EXPECT_NEAR(opposite.corr, -1, 1e-12);
    EXPECT_GT(opposite.side, 150);
}

TEST(AnalyzeTrack, LevelPeakAndCrest) {
    // Full-scale sine: mean square 0.5 (-3.01 dB), peak 0 dB, crest 3.01 dB.
    std::vector<float> s(48000);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
    const TrackAnalysis a = analyzeMono(s, 48000);
    EXPECT_NEAR(a.rmsDb, -3.0103, 1e-3);
    EXPECT_NEAR(a.peak, 0, 1e-6);
    EXPECT_NEAR(a.crest, 3.0103, 1e-3);
}

TEST(AnalyzeTrack, UnderThirtyTempoFramesGivesTheFastestTempo) {
    for (double sr : {8000.0, 44100.0, 192000.0}) {
        const TrackAnalysis a = analyzeMono(noise(static_cast<std::size_t>(sr * 0.3), 0.5f), sr);
        EXPECT_EQ(a.bpm, 200) << sr;
        EXPECT_EQ(a.clarity, 0) << sr;
    }
}

TEST(AnalyzeTrack, UnderThreeSecondsHasNoDynamics) {
    const TrackAnalysis a = analyzeMono(noise(static_cast<std::size_t>(2.9 * 48000), 0.5f), 48000);
    EXPECT_EQ(a.lra, 0);
    EXPECT_EQ(a.loud, -70);
    EXPECT_TRUE(std::isfinite(a.I));
}

TEST(AnalyzeTrack, SteadyClickTrackTempo) {
    struct Case {
        double bpm, sr, lo, hi;
    };
    // A clean click leaves the lag after the peak at exactly 0, which the refinement reads as equal
    // to the peak: the 120 BPM estimate is then pulled half a lag slower (118.8). 174 BPM is read at
    // half tempo: the preference centred on 115 BPM favours lag ~69.
    for (const Case c :
         {Case{120, 44100, 118.5, 121}, Case{120, 48000, 118.5, 121}, Case{174, 44100, 85, 89}}) {
        SCOPED_TRACE(c.bpm);
        const TrackAnalysis a = analyzeMono(clickTrack(c.bpm, 20, c.sr), c.sr);
        EXPECT_GE(a.bpm, c.lo);
        EXPECT_LE(a.bpm, c.hi);
        EXPECT_GT(a.clarity, 0.8);
    }
    EXPECT_NEAR(6000 / analyzeMono(clickTrack(120, 20, 44100), 44100).bpm, 50, 0.5 + 1e-9); // best lag 50
}

TEST(AnalyzeTrack, BufferUsesTheChannelRule) {
    AudioBuffer mono{44100, {noise(44100, 0.4f)}};
    const TrackAnalysis a = analyzeTrack(mono);
    EXPECT_NEAR(a.corr, 1, 1e-12);
    AudioBuffer three{44100, {noise(44100, 0.4f, 1), noise(44100, 0.4f, 2), noise(44100, 0.4f, 3)}};
    const TrackAnalysis b = analyzeTrack(three);
    const TrackAnalysis c = analyzeTrack(three.channels[0].data(), three.channels[1].data(), 44100, 44100);
    EXPECT_EQ(b.corr, c.corr);
    EXPECT_EQ(b.rel.air, c.rel.air);
}

} // namespace
} // namespace selvo
