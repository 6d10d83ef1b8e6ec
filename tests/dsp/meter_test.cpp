/*
 * Drives SelvoMeter with synthetic signals in quanta of 128 frames and compares its snapshots with
 * known readings. A process call returns true when it completes a snapshot, and snapshot() then
 * gives the readings to check. The cases cover level, channel correlation, mono and absent input,
 * both ways of resetting, and the spacing of snapshots. Each meter is built inside the test that
 * uses it, so no measurement carries over between tests.
 */
#include "dsp/meter.hpp"

#include "engine/live_signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

constexpr std::size_t Q = 128;

using fixtures::sine;

// Feeds both arrays in quanta; returns the last snapshot completed (and how many there were).
int feed(SelvoMeter& m, const std::vector<float>& L, const std::vector<float>* R) {
    int posted = 0;
    // Only whole quanta are fed: of 44100 frames, 344 quanta (44032 frames) go in and the last 68
    // are left out.
    for (std::size_t i = 0; i + Q <= L.size(); i += Q)
        posted += m.process(L.data() + i, R ? R->data() + i : nullptr, Q) ? 1 : 0;
    return posted;
}

TEST(SelvoMeter, SteadyFullScaleSineReadsZeroLufsAndFullCorrelation) {
    const double fs = 48000;
    SelvoMeter m(fs);
    // Four seconds, because S stays infinite until 3 s have been fed.
    const auto s = sine(fs, 997, 1.0, static_cast<std::size_t>(fs * 4));
    feed(m, s, &s);
    const MeterSnapshot& snap = m.snapshot();
    EXPECT_NEAR(snap.M, 0.0, 0.02);
    EXPECT_NEAR(snap.S, 0.0, 0.02);
    EXPECT_NEAR(snap.I, 0.0, 0.02);
    EXPECT_NEAR(snap.corr, 1.0, 1e-9);
    // A sine of amplitude 1 has an RMS of sqrt(1/2), about 0.7071.
    EXPECT_NEAR(snap.rms[0], std::sqrt(0.5), 1e-3);
    EXPECT_NEAR(snap.rms[1], std::sqrt(0.5), 1e-3);
    EXPECT_NEAR(snap.pk[0], 1.0, 1e-3);
    EXPECT_GE(snap.tp[0], 0.99);
    EXPECT_LE(snap.tp[0], 1.01);
}

TEST(SelvoMeter, CorrelationOfIdenticalInvertedAndSilentChannels) {
    const double fs = 44100;
    const auto s = sine(fs, 440, 0.5, 44100);
    std::vector<float> inv(s.size()), zero(s.size(), 0.0f);
    for (std::size_t i = 0; i < s.size(); ++i) inv[i] = -s[i];
    struct Case {
        const char* name;
        const std::vector<float>* L;
        const std::vector<float>* R;
        double corr;
    };
    // A silent channel has no power to normalise by; 0 is expected there, and a NaN would fail the
    // comparison.
    const Case cases[] = {{"identical", &s, &s, 1.0},
                          {"inverted", &s, &inv, -1.0},
                          {"silence", &zero, &zero, 0.0},
                          {"one side silent", &s, &zero, 0.0}};
    for (const Case& c : cases) {
        SelvoMeter m(fs);
        feed(m, *c.L, c.R);
        EXPECT_NEAR(m.snapshot().corr, c.corr, 1e-9) << c.name;
    }
}

TEST(SelvoMeter, MonoInputGivesEqualChannels) {
    const double fs = 48000;
    SelvoMeter m(fs);
    const auto s = sine(fs, 1000, 0.3, 48000);
    feed(m, s, nullptr);
    const MeterSnapshot& snap = m.snapshot();
    EXPECT_EQ(snap.pk[0], snap.pk[1]);
    EXPECT_EQ(snap.rms[0], snap.rms[1]);
    EXPECT_EQ(snap.tp[0], snap.tp[1]);
    EXPECT_NEAR(snap.corr, 1.0, 1e-9);
}

TEST(SelvoMeter, SingleFullScaleSampleHoldsInterpolatedPeakOnly) {
    const double fs = 48000;
    SelvoMeter m(fs);
    // One quantum more than post() guarantees that the whole quanta fed cover at least post()
    // frames, so a snapshot completes.
    std::vector<float> x(m.post() + Q, 0.0f);
    x[200] = 1.0f;
    feed(m, x, &x);
    const MeterSnapshot& snap = m.snapshot();
    EXPECT_DOUBLE_EQ(snap.pk[0], 1.0);
    EXPECT_NEAR(snap.tp[0], 0.9734, 5e-4);
    EXPECT_NEAR(snap.tp[1], 0.9734, 5e-4);
    // The next window no longer sees the sample, the held true peak stays.
    std::vector<float> silent(m.post() + Q, 0.0f);
    feed(m, silent, &silent);
    EXPECT_DOUBLE_EQ(m.snapshot().pk[0], 0.0);
    EXPECT_NEAR(m.snapshot().tp[0], 0.9734, 5e-4);
}

TEST(SelvoMeter, ResetStartsLoudnessAndPeaksAfresh) {
    const double fs = 48000;
    SelvoMeter m(fs);
    const auto loud = sine(fs, 997, 1.0, static_cast<std::size_t>(fs * 4));
    feed(m, loud, &loud);
    ASSERT_NEAR(m.snapshot().I, 0.0, 0.05);
    // A short gap, so that the true-peak history (kept across the reset) holds silence.
    std::vector<float> gap(Q, 0.0f);
    m.process(gap.data(), gap.data(), Q);
    m.reset();

    // Quieter signal after the reset: M needs 400 ms, S 3 s; the held peak restarts from 0.
    const auto quiet = sine(fs, 997, 0.1, static_cast<std::size_t>(fs * 3.5));
    bool sawMInf = false, sawSInfAfterM = false;
    for (std::size_t i = 0; i + Q <= quiet.size(); i += Q) {
        if (!m.process(quiet.data() + i, quiet.data() + i, Q)) continue;
        const double t = static_cast<double>(i + Q) / fs;
        const MeterSnapshot& s = m.snapshot();
        // The margin over the amplitude of 0.1 leaves room for the interpolation to overshoot at
        // the sine's start.
        EXPECT_LE(s.tp[0], 0.11) << t;
        if (t < 0.4) {
            EXPECT_TRUE(std::isinf(s.M)) << t;
            sawMInf = true;
        }
        if (t < 3.0) {
            EXPECT_TRUE(std::isinf(s.S)) << t;
            if (t > 0.45) {
                EXPECT_FALSE(std::isinf(s.M)) << t;
                sawSInfAfterM = true;
            }
        }
        if (t > 3.05) {
            EXPECT_NEAR(s.S, -20.0, 0.05) << t;
        }
    }
    // The checks in the loop pass unnoticed if no snapshot lands in their time range; the flags
    // prove that some did.
    EXPECT_TRUE(sawMInf);
    EXPECT_TRUE(sawSInfAfterM);
    EXPECT_NEAR(m.snapshot().I, -20.0, 0.05);
}

TEST(SelvoMeter, ResetWithSwapsInAFreshMeterAndReturnsTheOld) {
    const double fs = 48000;
    SelvoMeter m(fs);
    // One second is 375 whole quanta and 997 whole cycles, so the second feed continues the sine
    // without a jump.
    const auto s = sine(fs, 997, 1.0, 48000);
    feed(m, s, &s);
    LoudnessMeter fresh = SelvoMeter::makeLoudness(fs);
    m.resetWith(fresh);
    EXPECT_FALSE(fresh.blocks().empty()); // the old measurement, to be freed by the caller
    feed(m, s, &s);
    EXPECT_NEAR(m.snapshot().I, 0.0, 0.05);
}

TEST(SelvoMeter, SnapshotCadencePerRate) {
    struct Case {
        double fs;
        int quanta; // quanta between two snapshots
    };
    // Snapshots complete only at the end of a quantum: 12 quanta at 44.1 kHz last 34.8 ms, 13 at
    // 48 kHz 34.7 ms, 25 at 96 kHz 33.3 ms.
    for (const Case c : {Case{44100, 12}, Case{48000, 13}, Case{96000, 25}}) {
        SelvoMeter m(c.fs);
        std::vector<float> z(Q, 0.0f);
        std::vector<int> at;
        for (int q = 1; q <= 3 * c.quanta; ++q)
            if (m.process(z.data(), z.data(), Q)) at.push_back(q);
        EXPECT_EQ(at, (std::vector<int>{c.quanta, 2 * c.quanta, 3 * c.quanta})) << c.fs;
    }
}

TEST(SelvoMeter, AbsentInputDoesNothing) {
    SelvoMeter m(48000);
    // 100 quanta would complete several snapshots at 48 kHz if absent input counted as elapsed
    // time.
    for (int q = 0; q < 100; ++q) EXPECT_FALSE(m.process(nullptr, nullptr, Q));
    EXPECT_TRUE(std::isinf(m.snapshot().M));
}

TEST(MeterSnapshot, ClearForResetKeepsWindowReadings) {
    MeterSnapshot s;
    s.M = s.S = s.I = -10;
    s.tp = {0.9, 0.8};
    s.pk = {0.5, 0.4};
    s.rms = {0.2, 0.1};
    s.corr = 0.7;
    s.clearForReset();
    EXPECT_TRUE(std::isinf(s.M) && std::isinf(s.S) && std::isinf(s.I));
    EXPECT_EQ(s.tp, (std::array<double, 2>{0, 0}));
    EXPECT_EQ(s.pk, (std::array<double, 2>{0.5, 0.4}));
    EXPECT_EQ(s.rms, (std::array<double, 2>{0.2, 0.1}));
    EXPECT_EQ(s.corr, 0.7);
}

} // namespace
} // namespace selvo
