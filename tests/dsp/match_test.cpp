#include "dsp/match.hpp"

#include "engine/live_signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

constexpr std::size_t Q = 128;

using fixtures::sine;

TEST(SelvoMatch, ReportCadencePerRate) {
    struct Case {
        double fs;
        int quanta;
    };
    for (const Case c : {Case{44100, 35}, Case{48000, 38}, Case{96000, 75}}) {
        SelvoMatch m(c.fs);
        std::vector<float> z(Q, 0.0f);
        std::vector<int> at;
        for (int q = 1; q <= 2 * c.quanta; ++q)
            if (m.process(z.data(), z.data(), z.data(), z.data(), Q)) at.push_back(q);
        EXPECT_EQ(at, (std::vector<int>{c.quanta, 2 * c.quanta})) << c.fs;
        EXPECT_EQ(m.post(), static_cast<int>(std::floor(c.fs / 10 + 0.5)));
    }
}

TEST(SelvoMatch, FollowsBothSidesAndStandsStillWithoutSource) {
    const double fs = 48000;
    SelvoMatch m(fs);
    const auto loud = sine(fs, 997, 0.5, static_cast<std::size_t>(fs * 12));
    const auto quiet = sine(fs, 997, 0.25, loud.size());
    for (std::size_t i = 0; i + Q <= loud.size(); i += Q)
        m.process(loud.data() + i, nullptr, quiet.data() + i, quiet.data() + i, Q);
    // Mono master counts the channel twice, like the source given on both channels: the ratio
    // is the amplitude ratio squared.
    const MatchReport r = m.report();
    ASSERT_GT(r.d, 0);
    EXPECT_NEAR(10 * std::log10(r.w / r.d), 20 * std::log10(2.0), 0.05);

    // Source not playing: both followers stand still, reports repeat the same values.
    std::vector<MatchReport> paused;
    for (int q = 0; q < 200; ++q)
        if (m.process(loud.data(), loud.data(), nullptr, nullptr, Q)) paused.push_back(m.report());
    ASSERT_EQ(paused.size(), 5u);
    for (const MatchReport& p : paused) {
        EXPECT_EQ(p.w, paused[0].w);
        EXPECT_EQ(p.d, paused[0].d);
    }
    EXPECT_NEAR(paused[0].w, r.w, 1e-3 * r.w);
}

} // namespace
} // namespace selvo
