/*
 * Checks the analyser as a sliding store of the newest fftSize mono frames: write() adds blocks,
 * and the reads turn the frames held into time samples, decibels or bytes. Frequency reads carry
 * smoothing state from one to the next, and it moves on only when frames were written in between.
 * The order of writes and reads is therefore part of the expected spectra.
 */
#include "dsp/analyser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

TEST(NodeAnalyser, DefaultsOfTheLiveSpectrum) {
    Analyser a;
    EXPECT_EQ(a.fftSize(), 8192);
    EXPECT_EQ(a.frequencyBinCount(), 4096);
    EXPECT_DOUBLE_EQ(a.smoothingTimeConstant(), 0.82);
    EXPECT_DOUBLE_EQ(a.minDecibels(), -110);
    EXPECT_DOUBLE_EQ(a.maxDecibels(), 0);
}

TEST(NodeAnalyser, SineOnABinSmoothsTowardsItsWindowedLevel) {
    const int n = 2048, k0 = 100;
    Analyser a(n, 0.8);
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2 * std::numbers::pi * k0 * i / n));
    std::vector<float> db(n / 2);
    for (int call = 1; call <= 40; ++call) {
        // A null right channel counts as mono at full level; mixing with silence would halve the
        // level expected below.
        a.write(s.data(), nullptr, n); // a fresh block each time, so each read smooths once
        a.getFloatFrequencyData(db.data(), n / 2);
        // Half the sine's amplitude falls in bin 100, and the Blackman window's mean of 0.42
        // brings it to 0.21. Smoothing from zero leaves 1 - 0.8^call of that: 0.042, or -27.5 dB,
        // on the first read.
        const double want = 20 * std::log10(0.21 * (1 - std::pow(0.8, call)));
        ASSERT_NEAR(db[k0], want, 0.01) << call;
    }
    EXPECT_NEAR(db[k0], -13.56, 0.01);
    // A read with nothing new repeats the previous result.
    std::vector<float> again(n / 2);
    a.getFloatFrequencyData(again.data(), n / 2);
    EXPECT_EQ(again, db);
}

TEST(NodeAnalyser, SilenceReadsMinusInfinityAndBytesClip) {
    Analyser a(64, 0.5, -100, -30);
    std::vector<float> zeros(64, 0.0f);
    a.write(zeros.data(), zeros.data(), 64);
    std::vector<float> db(32);
    a.getFloatFrequencyData(db.data(), 32);
    for (float v : db) EXPECT_TRUE(std::isinf(v) && v < 0);
    std::vector<std::uint8_t> bytes(32, 7);
    a.getByteFrequencyData(bytes.data(), 32);
    for (auto b : bytes) EXPECT_EQ(b, 0);
}

TEST(NodeAnalyser, TimeDomainDataIsTheNewestMonoMix) {
    Analyser a(32);
    std::vector<float> l(40), r(40);
    for (int i = 0; i < 40; ++i) {
        l[static_cast<std::size_t>(i)] = static_cast<float>(i);
        r[static_cast<std::size_t>(i)] = static_cast<float>(-2 * i);
    }
    std::vector<float> out(32, 99.0f);
    a.write(l.data(), r.data(), 5);
    a.getFloatTimeDomainData(out.data(), 32);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 0.0f); // before the first frame
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[static_cast<std::size_t>(27 + i)], -0.5f * static_cast<float>(i));
    a.write(l.data() + 5, r.data() + 5, 35);
    std::vector<float> tail(40, 99.0f);
    a.getFloatTimeDomainData(tail.data(), 40); // longer than fftSize: the rest is left alone
    // The mix (l + r) / 2 is (i - 2i) / 2 = -0.5i, and the newest 32 of 40 frames start at frame
    // 8.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(tail[static_cast<std::size_t>(i)], -0.5f * static_cast<float>(8 + i));
    EXPECT_EQ(tail[32], 99.0f);
}

} // namespace
} // namespace selvo
