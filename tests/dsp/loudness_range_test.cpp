#include "dsp/loudness.hpp"
#include "dsp/loudness_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

// A 997 Hz sine whose level steps through the given dB values, one value per `each` seconds.
std::vector<float> steps(const std::vector<double>& db, double each, double fs) {
    const auto per = static_cast<std::size_t>(each * fs);
    std::vector<float> x(per * db.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::pow(10.0, db[i / per] / 20) *
                                  std::sin(2 * std::numbers::pi * 997 * static_cast<double>(i) / fs));
    return x;
}

TEST(LoudnessDynamics, ShortTrackHasNoRange) {
    const auto x = steps({-10}, 2.95, 48000);
    const auto d = loudnessDynamics(x.data(), x.data(), x.size(), 48000);
    EXPECT_TRUE(d.shortTerm.empty());
    EXPECT_EQ(d.lra, 0);
    EXPECT_EQ(d.loud, -70);
    EXPECT_EQ(d.shortTermMax, -INFINITY);
    EXPECT_NEAR(d.momentaryMax, -10, 0.01);
    EXPECT_NEAR(d.I, -10, 0.01);
}

TEST(LoudnessDynamics, SteadyTrack) {
    const auto x = steps({-14}, 5.03, 44100);
    const auto d = loudnessDynamics(x.data(), x.data(), x.size(), 44100);
    EXPECT_EQ(d.shortTerm.size(), 21u); // hops 30 .. 50; the trailing 0.03 s is not fed
    EXPECT_NEAR(d.lra, 0, 0.01);
    EXPECT_NEAR(d.loud, -14, 0.01);
    EXPECT_NEAR(d.shortTermMax, -14, 0.01);
    EXPECT_NEAR(d.momentaryMax, -14, 0.01);
    EXPECT_EQ(d.I, measureLUFS(x.data(), x.data(), 50 * 4410, 44100));
}

TEST(LoudnessDynamics, PercentilesOfTheGatedList) {
    // 10 s at -30, 10 s at -10, 10 s at -20. I is near -14, so the -30 passage (16 LU below)
    // passes the relative gate and the list spreads from -30 to -10.
    const auto x = steps({-30, -10, -20}, 10, 48000);
    const auto d = loudnessDynamics(x.data(), x.data(), x.size(), 48000);
    ASSERT_EQ(d.shortTerm.size(), 271u);
    std::vector<double> g(d.shortTerm);
    std::sort(g.begin(), g.end());
    const auto at = [&](double p) {
        return g[static_cast<std::size_t>(std::floor(p * static_cast<double>(g.size() - 1)))];
    };
    EXPECT_EQ(d.lra, at(0.95) - at(0.10));
    EXPECT_EQ(d.loud, at(0.9));
    EXPECT_NEAR(d.loud, -10, 0.01);
    EXPECT_NEAR(d.shortTermMax, -10, 0.01);
    EXPECT_GT(d.lra, 15);
}

TEST(LoudnessDynamics, RelativeGateDropsPassagesFarBelowTheWhole) {
    // 10 s at -10 and 20 s at -45: I sits near -10, so the quiet short-term values (below I - 20)
    // leave the list and the range covers only the loud passage and the fade between.
    const auto x = steps({-10, -45, -45}, 10, 48000);
    const auto d = loudnessDynamics(x.data(), x.data(), x.size(), 48000);
    EXPECT_NEAR(d.I, -10, 0.1);
    EXPECT_NEAR(d.loud, -10, 0.01);
    EXPECT_LT(d.lra, 20);
    EXPECT_EQ(loudnessDynamics(x.data(), x.data(), 100, 48000).I, -INFINITY);
}

TEST(LoudnessDynamics, PiecesOfAnyLengthReadTheSame) {
    const auto x = steps({-30, -10, -20}, 4, 44100);
    const auto whole = loudnessDynamics(x.data(), x.data(), x.size(), 44100);
    for (std::size_t piece : {std::size_t(1), std::size_t(127), std::size_t(4410), std::size_t(5000)}) {
        ShortTermReader reader(44100);
        for (std::size_t i = 0; i < x.size(); i += piece) {
            const std::size_t n = std::min(piece, x.size() - i);
            reader.process(x.data() + i, x.data() + i, n);
        }
        const auto d = reader.result();
        EXPECT_EQ(d.shortTerm, whole.shortTerm) << piece;
        EXPECT_EQ(d.I, whole.I) << piece;
        EXPECT_EQ(d.momentaryMax, whole.momentaryMax) << piece;
        EXPECT_EQ(d.lra, whole.lra) << piece;
    }
}

// The standard range gates at the values' own energy mean less 20 LU (not at the integrated
// loudness less 20) and takes its percentiles by rounding; the analysis's range keeps its own.
TEST(EbuLoudnessRange, GatesAtTheShortTermMeanAndRoundsThePercentiles) {
    const struct {
        const char* what;
        std::vector<double> values;
        double lra;
    } cases[] = {
        {"nothing", {}, 0},
        {"all under -70", {-80, -75}, 0},
        {"one value", {-20}, 0},
        {"exactly -70 is kept", {-70, -70, -70}, 0},
        // 16 values: the 10th percentile sits at index round(1.5) = 2, not floor(1.5) = 1.
        {"percentile by rounding",
         [] {
             std::vector<double> v{-30, -25, -20};
             v.insert(v.end(), 13, -10.0);
             return v;
         }(),
         10},
        {"two levels", {-40, -40, -40, -40, -40, -20, -20, -20, -20, -20}, 20},
        {"far below the mean is dropped", {-60, -60, -60, -60, -60, -20, -20, -20, -20, -20}, 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(ebuLoudnessRange(c.values), c.lra, 1e-9) << c.what;
}

} // namespace
} // namespace selvo
