#include "dsp/wave_shaper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

constexpr std::size_t kLat = WaveShaper::kLatency;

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

TEST(NodeShaper, BlockLookupEqualsTheSampleLookupBitForBit) {
    // A curve with uneven steps so that any slip of position or fraction shows.
    std::vector<float> curve(4096);
    for (std::size_t i = 0; i < curve.size(); ++i)
        curve[i] = static_cast<float>(std::tanh(3.0 * (static_cast<double>(i) / 4095 * 2 - 1)) +
                                      1e-3 * std::sin(static_cast<double>(i * i)));
    std::vector<float> x = {-1.0f,        1.0f,   0.0f, -0.0f,    1.0000001f, -1.0000001f,
                            7.0f,         -9.0f,  NAN,  INFINITY, -INFINITY,  0.99999994f,
                            -0.99999994f, 1e-30f, 0.5f, -0.25f,   0.3f};
    for (int i = 0; i < 997; ++i) x.push_back(static_cast<float>(1.3 * std::sin(0.37 * i)));
    std::vector<float> y = x;
    shapeBlock(curve.data(), static_cast<int>(curve.size()), y.data(), static_cast<int>(y.size()));
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(y[i], shapeSample(curve.data(), static_cast<int>(curve.size()), x[i])) << x[i];
    const float two[] = {-0.5f, 0.75f}; // the smallest curve
    std::vector<float> z = x;
    shapeBlock(two, 2, z.data(), static_cast<int>(z.size()));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(z[i], shapeSample(two, 2, x[i])) << x[i];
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

TEST(NodeShaper, AnyBlockLengthEqualsQuantaAndALongCurveIsRefused) {
    const float clip[] = {-0.5f, -0.5f, 0.0f, 0.5f, 0.5f};
    const auto in = sine(128 * 12, 0.05, 0.9);
    WaveShaper quanta, blocks;
    ASSERT_TRUE(quanta.setCurve(clip, 5));
    ASSERT_TRUE(blocks.setCurve(clip, 5));
    const auto want = run(quanta, in);
    // Blocks longer than the stages' buffers and shorter ones, in place.
    std::vector<float> gotL = in, gotR = in;
    std::size_t at = 0;
    for (std::size_t n : {std::size_t{1000}, std::size_t{1}, std::size_t{300}, in.size() - 1301}) {
        blocks.process(&gotL[at], &gotR[at], &gotL[at], &gotR[at], static_cast<int>(n));
        at += n;
    }
    EXPECT_EQ(gotL, want);
    EXPECT_EQ(gotR, want);

    const std::vector<float> tooLong(WaveShaper::kMaxCurvePoints + 1, 0.0f);
    EXPECT_FALSE(blocks.setCurve(tooLong.data(), static_cast<int>(tooLong.size())));
    EXPECT_TRUE(blocks.hasCurve()); // the curve in place stays
}

TEST(NodeShaper, NoCurveIsAnExactDelayOfTheLatency) {
    WaveShaper s;
    EXPECT_EQ(s.latency(), 140);
    const auto in = sine(2048, 0.3, 0.9);
    const auto out = run(s, in);
    for (std::size_t i = 0; i < kLat; ++i) ASSERT_EQ(out[i], 0.0f);
    for (std::size_t i = kLat; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - kLat]) << i;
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
            err = std::max(err, std::abs(double(out[i]) - in[i - kLat]));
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
    for (std::size_t i = kLat; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - kLat], 2e-3) << i;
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

// Level of the tone at `f` cycles per sample in x, through a 4-term Blackman-Harris window
// (side lobes under -92 dB) so that a tone 70 dB down can be read beside a full-scale one.
double toneDb(const std::vector<float>& x, double f) {
    const double n = static_cast<double>(x.size());
    double re = 0, im = 0, wsum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double u = 2 * std::numbers::pi * static_cast<double>(i) / n;
        const double w =
            0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
        const double ph = 2 * std::numbers::pi * f * static_cast<double>(i);
        re += w * x[i] * std::cos(ph);
        im += w * x[i] * std::sin(ph);
        wsum += w;
    }
    return 20 * std::log10(2 * std::hypot(re, im) / wsum);
}

// Each 2x stage of the shaper, at the length it is used, as a black box: a unit tone in, the
// tone it should pass (level within 0.01 dB) and the image or alias it must reject (below
// -80 dB), in cycles per sample at the higher rate. Passbands end at 20 kHz (outer stages, at
// 44.1 kHz) or at half the base rate (inner stages); stopbands start where a leftover would
// land in the audio band.
TEST(NodeShaper, OversamplingStagesPassTheAudioBandAndRejectImagesAndAliases) {
    const struct {
        bool up;
        int taps;
        double f; // the tone, cycles per sample at the higher rate
        bool pass;
    } cases[] = {
        // outer up-sampler: input 44.1 kHz, tone at f (out) has its image at 0.5 - f
        {true, 128, 0.005, true},
        {true, 128, 0.1, true},
        {true, 128, 20.0 / 88.2, true},
        // inner up-sampler: input at 2x, audio band up to 0.125 of the 4x rate
        {true, 24, 0.005, true},
        {true, 24, 0.0625, true},
        {true, 24, 0.125, true},
        // inner down-sampler: 4x in; the audio band passes, above 0.375 would alias into it
        {false, 48, 0.01, true},
        {false, 48, 0.125, true},
        {false, 48, 0.375, false},
        {false, 48, 0.45, false},
        // outer down-sampler: 2x in; up to 20 kHz passes, from 24.1 kHz would alias below 20 kHz
        {false, 256, 0.01, true},
        {false, 256, 20.0 / 88.2, true},
        {false, 256, 24.1 / 88.2, false},
        {false, 256, 0.4, false},
    };
    constexpr int kBlock = 128;
    for (const auto& c : cases) {
        std::vector<float> out;
        double wanted, image;
        if (c.up) {
            Upsampler2x up(kBlock, c.taps);
            const double fin = 2 * c.f; // cycles per input sample
            std::vector<float> in(kBlock * 80), o(2 * in.size());
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * fin * static_cast<double>(i)));
            for (std::size_t i = 0; i < in.size(); i += kBlock) up.process(&in[i], &o[2 * i], kBlock);
            out.assign(o.begin() + 4 * kBlock, o.end());
            wanted = c.f;
            image = 0.5 - c.f;
        } else {
            Downsampler2x down(kBlock, c.taps);
            std::vector<float> in(2 * kBlock * 80), o(in.size() / 2);
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * c.f * static_cast<double>(i)));
            for (std::size_t i = 0; i < o.size(); i += kBlock) down.process(&in[2 * i], &o[i], kBlock);
            out.assign(o.begin() + 4 * kBlock, o.end());
            wanted = 2 * c.f > 0.5 ? 1 - 2 * c.f : 2 * c.f;
            image = -1;
        }
        const double level = toneDb(out, wanted);
        if (c.pass) {
            EXPECT_NEAR(level, 0.0, 0.01) << (c.up ? "up " : "down ") << c.taps << " at " << c.f;
            if (image > 0) {
                EXPECT_LT(toneDb(out, image), -80.0) << "image, up " << c.taps << " at " << c.f;
            }
        } else {
            EXPECT_LT(level, -80.0) << "alias, down " << c.taps << " at " << c.f;
        }
    }
}

} // namespace
} // namespace selvo
