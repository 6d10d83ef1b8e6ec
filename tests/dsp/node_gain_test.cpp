/*
 * Checks the parameter that glides exponentially towards a target and the gain node that
 * multiplies by it frame by frame. next() returns the present value and then steps, so a glide's
 * first frame still has the old value.
 */
#include "dsp/gain_param.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace selvo {
namespace {

TEST(NodeGain, SetTargetAtTimeFollowsTheClosedForm) {
    const double fs = 48000, tau = 0.012;
    AudioParam p(fs, 1.0);
    p.setTargetAtTime(0.25, tau);
    for (int n = 0; n < 2000; ++n) {
        // The time constant is 576 frames; after that many, 0.25 + 0.75 / e = 0.526 is left.
        const double want = 0.25 + (1.0 - 0.25) * std::exp(-n / (fs * tau));
        ASSERT_NEAR(p.next(), want, 1e-9) << n;
    }
}

TEST(NodeGain, GlideEndsExactlyOnTheTargetAfterAboutTenTimeConstants) {
    const double fs = 44100, tau = 0.012;
    AudioParam p(fs, 0.0);
    p.setTargetAtTime(2.0, tau);
    const int tenTau = static_cast<int>(10 * tau * fs);
    // About 5292 frames. A pure exponential never arrives, so the glide has to snap to its target
    // near this point.
    p.advance(tenTau - 10);
    EXPECT_TRUE(p.gliding());
    p.advance(20);
    EXPECT_FALSE(p.gliding());
    EXPECT_EQ(p.value(), 2.0);
}

TEST(NodeGain, SetValueIsImmediateAndCancelsAGlide) {
    AudioParam p(48000, 1.0);
    p.setTargetAtTime(0.0, 0.012);
    p.advance(10);
    p.setValue(0.5);
    EXPECT_FALSE(p.gliding());
    EXPECT_EQ(p.next(), 0.5);
    p.setValue(std::nan(""));
    // Non-finite values are ignored and start no glide.
    p.setTargetAtTime(INFINITY, 0.012);
    EXPECT_EQ(p.value(), 0.5);
}

TEST(NodeGain, UsedValueIsClampedButTheCurveIsNot) {
    AudioParam p(1000, 0.0, 0.0, 1.0);
    p.setTargetAtTime(4.0, 0.1);
    double v = 0;
    for (int i = 0; i < 300; ++i) v = p.next();
    EXPECT_EQ(v, 1.0);
    // After three time constants the curve is near 3.8 while the used value stays at the limit of
    // 1.
    EXPECT_GT(p.intrinsic(), 1.0);
}

TEST(NodeGain, GainNodeMultipliesPerFrame) {
    GainNode g(48000, 0.5);
    std::vector<float> l = {1, -2, 4}, r = {0.5f, 8, -1}, ol(3), orr(3);
    g.process(l.data(), r.data(), ol.data(), orr.data(), 3);
    EXPECT_EQ(ol, (std::vector<float>{0.5f, -1, 2}));
    EXPECT_EQ(orr, (std::vector<float>{0.25f, 4, -0.5f}));

    g.gain.setTargetAtTime(1.5, 0.001);
    std::vector<float> ones(64, 1.0f), out(64), out2(64);
    g.process(ones.data(), ones.data(), out.data(), out2.data(), 64);
    EXPECT_FLOAT_EQ(out[0], 0.5f); // the first frame still has the present value
    for (int i = 1; i < 64; ++i) EXPECT_GT(out[i], out[i - 1]);
    EXPECT_EQ(out, out2);
}

} // namespace
} // namespace selvo
