#include "dsp/db.hpp"
#include "dsp/true_peak.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

// The definition, one sample and one phase at a time.
double referencePeak(const std::vector<float>& x) {
    const auto ph = tpPhases();
    double m = 0;
    for (std::size_t i = 11; i < x.size(); ++i) {
        m = std::max(m, static_cast<double>(std::fabs(x[i])));
        for (const auto& c : ph) {
            double y = 0;
            for (std::size_t j = 0; j < 12; ++j) y += static_cast<double>(c[j]) * x[i - j];
            m = std::max(m, std::fabs(y));
        }
    }
    return m;
}

// Largest |phase output| of a stream pushed through the history ring (samples not included),
// from index 11 on, where the ring holds no zeros from before the stream.
double ringPhasePeak(const std::vector<float>& x) {
    const auto ph = tpPhases();
    HistoryRing ring;
    double m = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ring.push(x[i], 0.0f);
        if (i < 11) continue;
        for (const auto& c : ph) m = std::max({m, std::fabs(ring.left(c)), std::fabs(ring.right(c))});
    }
    return m;
}

std::vector<float> impulseAt(std::size_t at, std::size_t n) {
    std::vector<float> x(n, 0.0f);
    x[at] = 1.0f;
    return x;
}

double tp(const std::vector<float>& x) {
    return truePeak(x.data(), x.data(), x.size());
}

TEST(TpPhases, FilterBank) {
    const auto ph = tpPhases();
    for (int p = 0; p < 4; ++p) {
        double s = 0;
        for (float c : ph[static_cast<std::size_t>(p)]) s += c;
        EXPECT_NEAR(s, 1.0, 1e-6) << "phase " << p; // unity gain at DC
        for (std::size_t j = 0; j < 12; ++j)        // phases 3 and 2 mirror 0 and 1
            EXPECT_NEAR(ph[static_cast<std::size_t>(3 - p)][11 - j], ph[static_cast<std::size_t>(p)][j],
                        1e-7);
    }
    EXPECT_NEAR(ph[0][6], 0.9734, 0.0001);
    EXPECT_NEAR(ph[1][6], 0.7764, 0.0001);
    EXPECT_EQ(tpPhases(), ph);
}

TEST(TruePeak, WorkedCases) {
    constexpr double pi = std::numbers::pi;
    std::vector<float> offCrest(64), onCrest(64);
    for (std::size_t i = 0; i < 64; ++i) {
        offCrest[i] = static_cast<float>(std::sin(pi / 2 * static_cast<double>(i) + pi / 4));   // ±0.7071
        onCrest[i] = static_cast<float>(std::round(std::sin(pi / 2 * static_cast<double>(i)))); // 0, 1, 0, -1
    }
    const auto click = impulseAt(30, 64);
    const struct {
        const char* name;
        const std::vector<float>& x;
        double truePeak, phasesOnly;
    } cases[] = {
        {"single full-scale sample", click, 1.0, 0.9734},
        {"fs/4 sine 45 degrees off its crests", offCrest, 0.9767, 0.9767},
        {"fs/4 sine on its crests", onCrest, 1.0, 0.9804},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(tp(c.x), c.truePeak, 0.0001) << c.name;
        EXPECT_NEAR(ringPhasePeak(c.x), c.phasesOnly, 0.0001) << c.name;
    }
    EXPECT_NEAR(gToDb(tp(offCrest)), -0.20, 0.005);
}

TEST(TruePeak, IsolatedSampleByIndex) {
    // Before index 11 the sample itself is never tested: only its ringing (indices 0-4) or the
    // interpolation between its neighbours (5-10) is seen.
    const struct {
        std::size_t at;
        double peak, tol;
    } cases[] = {{0, 0.002, 0.0005},   {4, 0.188, 0.0005}, {5, 0.9734, 0.0001}, {8, 0.9734, 0.0001},
                 {10, 0.9734, 0.0001}, {11, 1.0, 0},       {40, 1.0, 0}};
    for (const auto& c : cases) EXPECT_NEAR(tp(impulseAt(c.at, 48)), c.peak, c.tol) << "index " << c.at;
    for (std::size_t at = 1; at < 5; ++at) // the ringing grows towards the centre
        EXPECT_GT(tp(impulseAt(at, 48)), tp(impulseAt(at - 1, 48))) << at;
}

TEST(TruePeak, ShortAndSilentChannels) {
    EXPECT_EQ(tp(std::vector<float>(11, 1.0f)), 0.0);
    EXPECT_NEAR(tp(std::vector<float>(12, 1.0f)), 1.0, 1e-6);
    EXPECT_EQ(tp(std::vector<float>(1000, 0.0f)), 0.0);
    EXPECT_EQ(gToDb(tp(std::vector<float>(1000, 0.0f))), -240.0);
    EXPECT_EQ(truePeak(nullptr, nullptr, 0), 0.0);
}

TEST(TruePeak, EqualsTheDefinitionOnNoiseOfAnyLength) {
    // The block-wise evaluation must give bit for bit the per-sample definition, whatever the
    // length (tails shorter than the unrolled step, chunk boundaries) and on either channel.
    std::uint32_t seed = 7;
    for (std::size_t n : {12, 13, 15, 16, 17, 523, 524, 1037, 4099}) {
        std::vector<float> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            a[i] = static_cast<float>(static_cast<double>(seed >> 8) / (1 << 23) - 1.0);
            seed = seed * 1664525u + 1013904223u;
            b[i] = 1.5f * static_cast<float>(static_cast<double>(seed >> 8) / (1 << 23) - 1.0);
        }
        EXPECT_EQ(truePeak(a.data(), b.data(), n), std::max(referencePeak(a), referencePeak(b))) << n;
        EXPECT_EQ(truePeak(b.data(), a.data(), n), truePeak(a.data(), b.data(), n)) << n;
    }
}

TEST(TruePeak, FindsAnInterSamplePeakAwayFromTheLoudestSample) {
    // Blocks whose samples lie well under the loudest one are skipped only when no phase can
    // reach the peak: a quarter-rate sine sampled at 45 degrees reads 0.707 on its samples and
    // 1.0 between them, on either channel, before or after a lone 0.8 sample.
    for (bool sineFirst : {true, false})
        for (bool sineLeft : {true, false}) {
            std::vector<float> a(20000, 0.0f), b(20000, 0.0f);
            std::vector<float>& sine = sineLeft ? a : b;
            const std::size_t from = sineFirst ? 1000 : 15000, spike = sineFirst ? 15000 : 1000;
            for (std::size_t i = 0; i < 400; ++i)
                sine[from + i] = static_cast<float>(
                    std::sin(std::numbers::pi / 2 * static_cast<double>(i) + 0.25 * std::numbers::pi));
            (sineLeft ? b : a)[spike] = 0.8f;
            const double expected = std::max(referencePeak(a), referencePeak(b));
            EXPECT_GT(expected, 0.95);
            EXPECT_EQ(truePeak(a.data(), b.data(), a.size()), expected) << sineFirst << sineLeft;
        }
}

TEST(HistoryRing, RampThroughEveryPhase) {
    // A ramp x[n] = n: phase p at index i estimates the signal at i - 5.875 + p/4.
    const auto ph = tpPhases();
    HistoryRing ring;
    for (int i = 0; i < 40; ++i) {
        ring.push(static_cast<float>(i), static_cast<float>(-i));
        if (i < 11) continue;
        for (int j = 0; j < 12; ++j) // newest first, contiguous
            ASSERT_EQ(ring.h0[static_cast<std::size_t>(ring.hp + j)], static_cast<float>(i - j));
        for (int p = 0; p < 4; ++p) {
            EXPECT_NEAR(ring.left(ph[static_cast<std::size_t>(p)]), i - 5.875 + p / 4.0, 0.001)
                << i << " " << p;
            EXPECT_NEAR(ring.right(ph[static_cast<std::size_t>(p)]), -(i - 5.875 + p / 4.0), 0.001);
        }
    }
}

TEST(TpBank, SameSumsAsEachPhaseOnTheRing) {
    // The side-by-side evaluation the limiter uses gives exactly the per-phase sums.
    const auto ph = tpPhases();
    const TpBank bank(ph);
    HistoryRing ring;
    std::uint32_t seed = 11;
    for (int i = 0; i < 500; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const auto v = static_cast<float>(static_cast<double>(seed >> 8) / (1 << 22) - 2.0);
        ring.push(v, -0.5f * v);
        double left = 0, right = 0;
        for (const auto& c : ph) {
            left = std::max(left, std::fabs(ring.left(c)));
            right = std::max(right, std::fabs(ring.right(c)));
        }
        ASSERT_EQ(bank.maxAbs(ring.h0.data() + ring.hp), left) << i;
        ASSERT_EQ(bank.maxAbs(ring.h1.data() + ring.hp), right) << i;
    }
}

// Repeatable samples in -2 .. 2.
std::vector<float> randomSamples(std::size_t n, std::uint32_t seed) {
    std::vector<float> x(n);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<double>(seed >> 8) / (1 << 22) - 2.0);
    }
    return x;
}

TEST(TpBank, FramePeaksOverABlockEqualEachWindow) {
    // Blocks of every length up to a few groups of four, so the side-by-side part and the rest
    // both run, on a linear history.
    const TpBank bank(tpPhases());
    const std::vector<float> x = randomSamples(11 + 19, 5);
    for (int n = 1; n <= 19; ++n) {
        std::vector<double> out(static_cast<std::size_t>(n));
        bank.framePeaks(x.data() + 11, n, out.data());
        for (int k = 0; k < n; ++k) {
            float h[12]; // newest first
            for (int j = 0; j < 12; ++j) h[j] = x[static_cast<std::size_t>(11 + k - j)];
            ASSERT_EQ(out[static_cast<std::size_t>(k)], bank.maxAbs(h)) << n << " " << k;
        }
    }
}

// The eight-position estimates are computed eight frames side by side: each value must be the
// per-frame definition's (lane sums in tap order, in single precision), whatever the block's
// length, for both filters.
template <class Lanes> void expectLanesEqualDefinition() {
    const Lanes lanes;
    constexpr int kHist = Lanes::kTaps - 1;
    const std::vector<float> x = randomSamples(kHist + 27, 9);
    for (int n = 1; n <= 27; ++n) {
        std::vector<double> out(static_cast<std::size_t>(n));
        lanes.framePeaks(x.data() + kHist, n, out.data());
        for (int k = 0; k < n; ++k) {
            float m = 0;
            for (int d = 0; d < Lanes::kLanes; ++d) {
                const float* h = x.data() + kHist + k;
                float a = lanes.c[0][d] * h[0];
                for (int j = 1; j < Lanes::kTaps; ++j) a += lanes.c[j][d] * h[-j];
                m = std::max(m, std::fabs(a));
            }
            ASSERT_EQ(out[static_cast<std::size_t>(k)], m) << n << " " << k;
        }
    }
}

TEST(TpLanes, FramePeaksOverABlockEqualEachWindow) {
    expectLanesEqualDefinition<TpFine>();
    expectLanesEqualDefinition<TpCheck>();
}

TEST(PeakOf, LargestMagnitudeOfEitherChannel) {
    const std::vector<float> l{0.1f, -0.5f, 0.2f}, r{0.3f, 0.4f, -0.45f};
    EXPECT_DOUBLE_EQ(peakOf(l.data(), r.data(), 3), 0.5);
    EXPECT_DOUBLE_EQ(peakOf(r.data(), r.data(), 3), 0.45f);
    EXPECT_EQ(peakOf(l.data(), r.data(), 0), 0.0);
}

} // namespace
} // namespace selvo
