/*
 * Checks the compressor from its static curve up to its behaviour over time. CompressorCurve maps
 * a level to an output level and yields the make-up gain; DynamicsCompressor applies that curve
 * through a detector with memory, delays the audio and reports the gain reduction in dB, zero or
 * negative and without the make-up. The later tests take their expected values from the curve and
 * the delay.
 */
#include "dsp/compressor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

double dbOf(double g) {
    return 20 * std::log10(g);
}

// The knee runs from -24 to +6 dB, so every point above the threshold lies inside it and bends
// gradually. The curve's output is taken before make-up.
TEST(NodeCompressor, StaticCurveWithDefaults) {
    const CompressorCurve c = CompressorCurve::make(-24, 30, 12);
    const struct {
        double in, out;
    } points[] = {{-40, -40.00}, {-24, -24.00}, {-18, -18.26}, {-12, -13.12}, {-6, -8.91}, {0, -6.10}};
    for (const auto& p : points) EXPECT_NEAR(dbOf(c(std::pow(10, p.in / 20))), p.out, 0.005) << p.in;
}

// Make-up is 0.6 of the curve's loss in dB at full scale. With threshold -24, no knee and ratio
// 12, 0 dB comes out at -24 + 24 / 12 = -22, and 0.6 * 22 = 13.20.
TEST(NodeCompressor, MakeupGainFromThresholdKneeAndRatio) {
    const struct {
        double thr, knee, ratio, makeupDb;
    } cases[] = {{-24, 30, 12, 3.66}, {-24, 0, 12, 13.20},  {-12, 0, 4, 5.40},
                 {-1, 0, 20, 0.57},   {-50, 40, 20, 13.38}, {0, 0, 1, 0.0}};
    for (const auto& c : cases)
        EXPECT_NEAR(dbOf(CompressorCurve::make(c.thr, c.knee, c.ratio).makeup), c.makeupDb, 0.005)
            << c.thr << "/" << c.knee << "/" << c.ratio;
}

// Part frames are dropped, not rounded: 0.006 * 44100 = 264.6 gives 264.
TEST(NodeCompressor, PreDelayIsWholeFramesOfSixMilliseconds) {
    EXPECT_EQ(DynamicsCompressor(44100).preDelay(), 264);
    EXPECT_EQ(DynamicsCompressor(48000).preDelay(), 288);
    EXPECT_EQ(DynamicsCompressor(96000).preDelay(), 576);
}

// Runs a sine through a compressor in 128-frame quanta; returns the output.
std::vector<float> runSine(DynamicsCompressor& c, double fs, double freq, double peak, int frames) {
    std::vector<float> in(static_cast<std::size_t>(frames)), out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] =
            static_cast<float>(peak * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / fs));
    for (int s = 0; s < frames; s += 128) {
        const auto at = static_cast<std::size_t>(s);
        // If the frame count is not a multiple of 128, the last block is shorter, so nothing is
        // read or written past the buffers.
        c.process(&in[at], &in[at], &out[at], &out[at], std::min(128, frames - s));
    }
    return out;
}

// The range is half open, and `to` must not exceed the size of v.
double peakOf(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double p = 0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, static_cast<double>(std::abs(v[i])));
    return p;
}

TEST(NodeCompressor, SteadyStateOnASineAtMinusSixDb) {
    const double fs = 48000;
    DynamicsCompressor c(fs);
    const double peak = std::pow(10, -6 / 20.0);
    const auto out = runSine(c, fs, 1000, peak, 48000);
    // The first 40000 frames let the detector settle. The output is then lifted by the make-up
    // less the reduction, about 3.66 - 2.87 = 0.8 dB.
    EXPECT_NEAR(dbOf(peakOf(out, 40000, 48000) / peak), 0.80, 0.05);
    EXPECT_NEAR(c.reduction(), -2.87, 0.05);
}

TEST(NodeCompressor, FreshCompressorDoesNotDuckAQuietStart) {
    // Below threshold from the first frame: the output is the delayed input times the make-up,
    // with no dip while the detector settles.
    const double fs = 48000;
    DynamicsCompressor c(fs);
    const double peak = std::pow(10, -40 / 20.0);
    const auto out = runSine(c, fs, 1000, peak, 9600);
    const double makeup = CompressorCurve::make(-24, 30, 12).makeup;
    const std::size_t P = 288;
    // Starts at P because the frames before it hold only the delay line's initial silence.
    for (std::size_t i = P; i < out.size(); ++i) {
        const double in = peak * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i - P) / fs);
        ASSERT_NEAR(out[i], in * makeup, 1e-6) << i;
    }
    EXPECT_EQ(c.reduction(), 0.0);
}

// With threshold 0 dB, ratio 1 and no knee, curve and make-up are both exactly 1, so even a peak
// of 1.5 comes out unchanged, 264 frames late.
TEST(NodeCompressor, NeutralSettingsAreAnExactDelay) {
    const double fs = 44100;
    DynamicsCompressor c(fs);
    c.threshold.setValue(0);
    c.ratio.setValue(1);
    c.knee.setValue(0);
    std::vector<float> in(4096), out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(1.5 * std::sin(0.05 * double(i))); // above 0 dBFS
    for (std::size_t s = 0; s < in.size(); s += 128) c.process(&in[s], &in[s], &out[s], &out[s], 128);
    for (std::size_t i = 0; i < 264; ++i) ASSERT_EQ(out[i], 0.0f);
    for (std::size_t i = 264; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - 264]) << i;
    EXPECT_EQ(c.reduction(), 0.0);
}

TEST(NodeCompressor, LouderChannelDrivesBothAndReductionRecovers) {
    const double fs = 48000;
    DynamicsCompressor c(fs);
    std::vector<float> loud(128), quiet(128, 0.0f), ol(128), orr(128);
    for (int q = 0; q < 200; ++q) {
        for (int i = 0; i < 128; ++i)
            loud[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.2 * (q * 128 + i)));
        c.process(loud.data(), quiet.data(), ol.data(), orr.data(), 128);
    }
    const double squeezed = c.reduction();
    // The curve takes 6.10 dB off a full-scale level. Averaging with the silent channel would give
    // -6 dB, where it takes off only 2.91, so passing -6 needs the louder channel alone to steer.
    EXPECT_LT(squeezed, -6.0);
    // 1500 blocks are 4 s of silence, time for the release to bring the reduction back to almost
    // zero.
    for (int q = 0; q < 1500; ++q) c.process(quiet.data(), quiet.data(), ol.data(), orr.data(), 128);
    EXPECT_GT(c.reduction(), -0.1);
    EXPECT_LE(c.reduction(), 0.0);
}

} // namespace
} // namespace selvo
