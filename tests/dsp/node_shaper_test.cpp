#include "dsp/wave_shaper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace selvo {
namespace {

TEST(NodeShaper, CurveLookupMapsEvenlyOverMinusOneToOne) {
    const float three[] = {-1, 0, 1};
    const float two[] = {-1, 1};
    const float even[] = {0, 2, 4, 6};
    const struct {
        const float* curve;
        int size;
        float x, want;
    } cases[] = {
        {three, 3, 0.3f, 0.3f},   {three, 3, -0.75f, -0.75f},
        {three, 3, 1.0f, 1.0f},   {three, 3, 7.0f, 1.0f},
        {three, 3, -9.0f, -1.0f}, {two, 2, 0.25f, 0.25f},
        {two, 2, -1.0f, -1.0f},   {two, 2, 0.999f, 0.999f},
        {even, 4, 0.0f, 3.0f}, // between the two centre points
        {three, 3, NAN, 0.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(shapeSample(c.curve, c.size, c.x), c.want, 1e-6) << c.x;
}

std::vector<float> run(WaveShaper& s, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); i += 128) s.process(&in[i], &in[i], &out[i], &out[i], 128);
    return out;
}

std::vector<float> sine(std::size_t n, double w, double amp) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(w * static_cast<double>(i)));
    return v;
}

TEST(NodeShaper, NoCurveIsAnExactDelayOfTheLatency) {
    WaveShaper s;
    EXPECT_EQ(s.latency(), 192);
    const auto in = sine(2048, 0.3, 0.9);
    const auto out = run(s, in);
    for (std::size_t i = 0; i < 192; ++i) ASSERT_EQ(out[i], 0.0f);
    for (std::size_t i = 192; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - 192]) << i;
}

TEST(NodeShaper, IdentityCurveThroughTheOversamplerKeepsTimeAndLevel) {
    WaveShaper s;
    const float identity[] = {-1, 1};
    s.setCurve(identity, 2);
    for (double w : {0.01, 0.1, 0.5, 1.5}) { // up to about 11 kHz at 48 kHz
        WaveShaper fresh;
        fresh.setCurve(identity, 2);
        const auto in = sine(8192, w, 0.5);
        const auto out = run(fresh, in);
        double err = 0;
        for (std::size_t i = 1024; i < in.size(); ++i)
            err = std::max(err, std::abs(double(out[i]) - in[i - 192]));
        EXPECT_LT(err, 2e-3) << w;
    }
}

TEST(NodeShaper, SwitchingTheCurveOnAndOffKeepsTheSignalInTime) {
    WaveShaper s;
    const float identity[] = {-1, 1};
    const auto in = sine(128 * 40, 0.05, 0.5);
    std::vector<float> out(in.size());
    for (std::size_t q = 0; q < 40; ++q) {
        if (q == 10) s.setCurve(identity, 2);
        if (q == 25) s.setCurve(nullptr, 0);
        s.process(&in[q * 128], &in[q * 128], &out[q * 128], &out[q * 128], 128);
    }
    for (std::size_t i = 192; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - 192], 2e-3) << i;
}

TEST(NodeShaper, HardClipCurveAppliesAtTheOversampledRate) {
    WaveShaper s;
    const float clip[] = {-0.5f, -0.5f, 0.0f, 0.5f, 0.5f}; // flat beyond |x| = 0.5
    s.setCurve(clip, 5);
    const auto out = run(s, sine(8192, 0.02, 1.0));
    double peak = 0;
    for (std::size_t i = 2048; i < out.size(); ++i) peak = std::max(peak, std::abs(double(out[i])));
    EXPECT_NEAR(peak, 0.5, 0.03);
}

} // namespace
} // namespace selvo
