/*
 * Checks the biquad filters at three levels: the coefficients computed from type, frequency, Q and
 * gain, the response those coefficients give, and the audio that comes out of process() and
 * processCascade(). The coefficient function serves as the reference for the later tests, which
 * run the difference equation by hand or compare a filter's settled coefficients with it. Filters
 * keep state and parameter glides between blocks, so the streaming tests feed consecutive blocks
 * and expect the cuts between them to leave no trace. The last test runs two identical sets of
 * filters side by side, one as a cascade and one filter by filter.
 */
#include "dsp/biquad_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

constexpr double kFs = 48000;

// Takes an amplitude ratio, not a power ratio; a gain of 0 gives minus infinity.
double dbOf(double g) {
    return 20 * std::log10(g);
}

// The wanted values are in the order b0, b1, b2, a1, a2, already divided by a0. Gain g is in dB; q
// is in dB for lowpass and highpass but a plain factor for peaking, and the shelves do not use it.
struct CoeffCase {
    const char* name;
    FilterType type;
    double f0, q, g;
    BiquadCoeffs want;
};

// The two highpass cases at 30 Hz pin down the unit of Q: 0 dB is a factor of 1, while -3.0103 dB
// is 10^(-3.0103/20) = 0.7071, the Butterworth value.
TEST(NodeBiquad, CoefficientsMatchReferenceValues) {
    const CoeffCase cases[] = {
        {"lowpass 350 Q1dB",
         FilterType::Lowpass,
         350,
         1,
         0,
         {0.000514165641212, 0.00102833128242, 0.000514165641212, -1.95794145833, 0.959998120891}},
        {"highpass 30 Q0",
         FilterType::Highpass,
         30,
         0,
         0,
         {0.998036509623, -1.99607301925, 0.998036509623, -1.99606532374, 0.996080714755}},
        {"highpass 30 butterworth",
         FilterType::Highpass,
         30,
         -3.0103,
         0,
         {0.997227049891, -1.99445409978, 0.997227049891, -1.99444641051, 0.994461789048}},
        {"peaking 1k +6",
         FilterType::Peaking,
         1000,
         1,
         6,
         {1.04395308699, -1.89532072394, 0.86772228476, -1.89532072394, 0.91167537175}},
        {"lowshelf 100 +3",
         FilterType::Lowshelf,
         100,
         1,
         3,
         {1.00160167823, -1.98299025371, 0.981590506179, -1.98301974106, 0.983162697055}},
        {"highshelf 10k -2 (Q ignored)",
         FilterType::Highshelf,
         10000,
         7,
         -2,
         {0.875616549955, -0.211490432931, 0.1592786707, -0.372850892236, 0.19625567996}},
    };
    for (const auto& c : cases) {
        const BiquadCoeffs got = biquadCoeffs(c.type, c.f0, c.q, c.g, kFs);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.name << " coeff " << i;
    }
}

// The response is probed at frequency `at`, which need not be the filter's own f0; `tol` is in dB
// and is wider where the reference has fewer digits.
struct MagCase {
    FilterType type;
    double f0, q, g, at, wantDb, tol;
};

// Rows probed at f0 follow from the formulas: lowpass and highpass give Q in dB, peaking gives its
// full gain, and a shelf gives half of it, so +3 dB reads 1.5 there.
TEST(NodeBiquad, MagnitudesMatchReferenceValues) {
    const MagCase cases[] = {
        {FilterType::Lowpass, 350, 1, 0, 350, 1.000, 1e-6},
        {FilterType::Lowpass, 350, 1, 0, 1000, -17.64, 0.005},
        {FilterType::Highpass, 30, -3.0103, 0, 30, -3.0103, 1e-4},
        {FilterType::Highpass, 30, -3.0103, 0, 20, -7.83, 0.005},
        {FilterType::Highpass, 5, 0.707, 0, 5, 0.707, 1e-4}, // the chain's low cut: Q read in dB
        {FilterType::Peaking, 1000, 1, 6, 1000, 6.000, 1e-6},
        {FilterType::Lowshelf, 100, 1, 3, 100, 1.500, 1e-3},
        {FilterType::Lowshelf, 100, 1, 3, 20, 2.995, 0.001},
        {FilterType::Highshelf, 10000, 1, -2, 10000, -1.000, 1e-3},
    };
    for (const auto& c : cases) {
        BiquadFilter f(kFs, c.type);
        f.frequency.setValue(c.f0);
        f.Q.setValue(c.q);
        f.gain.setValue(c.g);
        EXPECT_NEAR(dbOf(f.magnitude(c.at)), c.wantDb, c.tol) << static_cast<int>(c.type) << " at " << c.at;
    }
    BiquadFilter lp(kFs, FilterType::Lowpass);
    const auto h = biquadResponse(biquadCoeffs(FilterType::Lowpass, 350, 1, 0, kFs), 350, kFs);
    // At the cutoff a second-order lowpass lags by exactly a quarter turn whatever its Q, which
    // checks the sign of the phase as well as its size.
    EXPECT_NEAR(std::arg(h), -std::numbers::pi / 2, 1e-9);
    // Frequencies outside 0 to half the sample rate have no response and give NaN rather than a
    // folded value.
    EXPECT_TRUE(std::isnan(lp.magnitude(-1)));
    EXPECT_TRUE(std::isnan(lp.magnitude(kFs)));
}

// At the ends of the frequency range, or with Q at or below zero where Q is a plain factor, the
// general formulas divide by zero or lose their meaning. The coefficients must then be a bare gain
// in b0 with the other four exactly zero, so the filter keeps no memory of past samples.
TEST(NodeBiquad, DegenerateSettingsReduceToConstantGains) {
    const double nyq = kFs / 2;
    const double A2 = std::pow(10.0, 6 / 20.0); // G = +6 dB
    struct Case {
        FilterType type;
        double f0, q, want;
    };
    // A shelf whose corner reaches the end of the band covers all or none of it: a lowshelf at
    // Nyquist lifts everything by A2, about 1.995, and one at 0 Hz lifts nothing.
    const Case cases[] = {
        {FilterType::Lowpass, 0, 1, 0},     {FilterType::Lowpass, nyq, 1, 1},
        {FilterType::Highpass, 0, 1, 1},    {FilterType::Highpass, nyq, 1, 0},
        {FilterType::Peaking, 0, 1, 1},     {FilterType::Peaking, nyq, 1, 1},
        {FilterType::Peaking, 1000, 0, A2}, {FilterType::Peaking, 1000, -3, A2},
        {FilterType::Lowshelf, 0, 1, 1},    {FilterType::Lowshelf, nyq, 1, A2},
        {FilterType::Highshelf, 0, 1, A2},  {FilterType::Highshelf, nyq, 1, 1},
        {FilterType::Bandpass, 0, 1, 0},    {FilterType::Bandpass, nyq, 1, 0},
        {FilterType::Bandpass, 1000, 0, 1}, {FilterType::Notch, 0, 1, 1},
        {FilterType::Notch, 1000, 0, 0},    {FilterType::Allpass, 1000, 0, -1},
        {FilterType::Allpass, nyq, 1, 1},
    };
    for (const auto& c : cases) {
        // The gain of 6 dB goes to every type, so the rows for types without a gain also show that
        // they ignore it.
        const BiquadCoeffs k = biquadCoeffs(c.type, c.f0, c.q, 6, kFs);
        EXPECT_NEAR(k[0], c.want, 1e-12) << static_cast<int>(c.type) << " f0 " << c.f0 << " q " << c.q;
        for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(k[i], 0) << static_cast<int>(c.type);
    }
}

// The gain is left at its default, so these sections are flat. Equality is exact because a flat
// section must return its input unchanged, without rounding from the recursion, even for samples
// above 1.
TEST(NodeBiquad, FlatSectionsPassTheSignalBitForBit) {
    std::vector<float> in(512), out(512);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(std::sin(0.37 * double(i)) * 0.8 + 1e-3 * double(i));
    for (FilterType t : {FilterType::Peaking, FilterType::Lowshelf, FilterType::Highshelf}) {
        BiquadFilter f(kFs, t);
        f.frequency.setValue(t == FilterType::Highshelf ? 9000 : 120);
        f.Q.setValue(2.5);
        for (std::size_t s = 0; s < in.size(); s += 128) f.process(&in[s], &in[s], &out[s], &out[s], 128);
        EXPECT_EQ(in, out) << static_cast<int>(t);
    }
}

// Q is left at its default, which has to be 1 for the reference coefficients to match. The cut at
// frame 128 shows that state carries over between calls, and the silent right channel shows that
// none leaks across from the left.
TEST(NodeBiquad, ProcessesTheDifferenceEquationPerChannel) {
    BiquadFilter f(kFs, FilterType::Peaking);
    f.frequency.setValue(1000);
    f.gain.setValue(6);
    const BiquadCoeffs k = biquadCoeffs(FilterType::Peaking, 1000, 1, 6, kFs);
    std::vector<float> l(256), r(256, 0.0f), ol(256), orr(256);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<float>(std::sin(0.1 * double(i)));
    f.process(l.data(), r.data(), ol.data(), orr.data(), 128);
    f.process(l.data() + 128, r.data() + 128, ol.data() + 128, orr.data() + 128, 128);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        const double y = k[0] * l[i] + k[1] * x1 + k[2] * x2 - k[3] * y1 - k[4] * y2;
        // Older values must be shifted before newer ones overwrite them. The output is rounded to
        // float before it is fed back, so the recursion works on the samples actually put out.
        x2 = x1, x1 = l[i], y2 = y1, y1 = static_cast<float>(y);
        EXPECT_NEAR(ol[i], y, 1e-6) << i;
        EXPECT_EQ(orr[i], 0.0f);
    }
}

TEST(NodeBiquad, GlidingFrequencyEndsOnTheTargetResponse) {
    BiquadFilter f(kFs, FilterType::Highpass);
    f.Q.setValue(0.707);
    f.frequency.setTargetAtTime(20, 0.012); // from the default 350 Hz
    std::vector<float> buf(128, 0.0f);
    // 60 blocks are 7680 frames or 0.16 s, over 13 time constants of 12 ms, enough for the glide
    // to end on its target. Had it only come close, the coefficients would differ from those
    // computed for 20 Hz.
    for (int q = 0; q < 60; ++q) f.process(buf.data(), buf.data(), buf.data(), buf.data(), 128);
    EXPECT_FALSE(f.frequency.gliding());
    const BiquadCoeffs want = biquadCoeffs(FilterType::Highpass, 20, 0.707, 0, kFs);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(f.coeffs()[i], want[i]);
}

} // namespace
} // namespace selvo

namespace selvo {
namespace {

// An infinity in a recursive filter would feed back as infinity or NaN for good. Exact zeros in
// the next block mean the state was cleared, since even a finite remainder would still ring there.
TEST(NodeBiquad, RecoversAfterANonFiniteInput) {
    BiquadFilter f(kFs, FilterType::Highpass);
    f.frequency.setValue(30);
    std::vector<float> bad(128, 0.25f), good(128, 0.0f), out(128);
    bad[40] = INFINITY;
    f.process(bad.data(), bad.data(), out.data(), out.data(), 128);
    f.process(good.data(), good.data(), out.data(), out.data(), 128);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

} // namespace
} // namespace selvo

namespace selvo {
namespace {

// The chain's six sections run as one cascade; it must equal running each filter in turn, bit
// for bit, with steady parameters, while one of them glides, across an infinite sample and with
// an unstable section, when a band leaves 0 dB at once; with sections at 0 dB (left out of the cascade)
// first, in the middle and last, and in blocks of any length.
TEST(NodeBiquad, CascadeEqualsEachFilterInTurn) {
    struct Setup {
        FilterType type;
        double f, q, g;
    };
    // The first order has one section at 0 dB, in the middle. The second has four, including the
    // first and the last, leaving only the highpass and one peaking section active at the start.
    const std::vector<Setup> orders[] = {
        {{FilterType::Highpass, 5, 0.707, 0},
         {FilterType::Lowshelf, 90, 1, 3},
         {FilterType::Peaking, 400, 0.9, -2.5},
         {FilterType::Peaking, 2500, 1.4, 0},
         {FilterType::Peaking, 6000, 2, 4},
         {FilterType::Highshelf, 11000, 1, -1.5}},
        {{FilterType::Lowshelf, 90, 1, 0},
         {FilterType::Peaking, 2500, 1.4, 0},
         {FilterType::Highpass, 30, 0.707, 0},
         {FilterType::Peaking, 400, 0.9, 0},
         {FilterType::Peaking, 6000, 2, 4},
         {FilterType::Highshelf, 11000, 1, 0}},
    };
    enum Event { None, Glide, Jump, Infinite, Unstable };
    for (const auto& setups : orders)
        for (Event ev : {None, Glide, Jump, Infinite, Unstable}) {
            auto build = [&](std::vector<BiquadFilter>& v) {
                for (const Setup& s : setups) {
                    v.emplace_back(kFs, s.type);
                    v.back().frequency.setValue(s.f);
                    v.back().Q.setValue(s.q);
                    v.back().gain.setValue(s.g);
                }
            };
            std::vector<BiquadFilter> one, many;
            one.reserve(6);
            many.reserve(6);
            build(one);
            build(many);
            // The cascade holds pointers into `one`, so that vector must not grow or be moved from
            // here on. The array order is the processing order.
            BiquadFilter* cascade[6];
            for (int s = 0; s < 6; ++s) cascade[s] = &one[static_cast<std::size_t>(s)];
            // One round is 388 frames and the 40 blocks make five rounds. Neighbouring lengths mix
            // single frames, odd counts and full blocks, so state is handed over after each kind.
            constexpr int kLengths[] = {128, 1, 2, 33, 128, 31, 1, 64};
            int t0 = 0;
            for (int q = 0; q < 40; ++q) {
                const int n = kLengths[q % 8];
                std::vector<float> l(static_cast<std::size_t>(n)), r(static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) {
                    const double t = static_cast<double>(t0 + i);
                    l[static_cast<std::size_t>(i)] =
                        static_cast<float>(0.7 * std::sin(0.05 * t) + 0.2 * std::sin(1.3 * t));
                    r[static_cast<std::size_t>(i)] = static_cast<float>(0.6 * std::sin(0.021 * t + 1));
                }
                t0 += n;
                // Block 7 has 64 frames and takes the infinity at frame 32; block 9 has one frame,
                // which is itself infinite. Only the left channel is hit, so the right must match
                // as well while the left recovers.
                if (ev == Infinite && (q == 7 || q == 9)) l[static_cast<std::size_t>(n / 2)] = INFINITY;
                // Both sets get the same parameter changes before the block is processed, so any
                // difference comes from the way of processing.
                for (auto* v : {&one, &many}) {
                    if (ev == Glide && q == 10) (*v)[3].gain.setTargetAtTime(9, 0.012);
                    // Only 423 frames have passed since the first glide began, with a time
                    // constant of 576, so this one turns back from about 4.7 dB instead of
                    // starting at 9.
                    if (ev == Glide && q == 20) (*v)[3].gain.setTargetAtTime(0, 0.002);
                    // After blocks of one frame and of more: the skipped sections' state must be whole.
                    if (ev == Jump && q == 10)
                        for (std::size_t k : {1, 5}) (*v)[k].gain.setValue(6);
                    if (ev == Jump && q == 12)
                        for (std::size_t k : {0, 3}) (*v)[k].gain.setValue(-6);
                    if (ev == Unstable && q == 12) (*v)[2].Q.setValue(-1e30);
                }
                // The cascade works in place, so the copies must be taken before it runs and after
                // the infinity is put in.
                std::vector<float> l2 = l, r2 = r;
                BiquadFilter::processCascade(cascade, 6, l.data(), r.data(), n);
                for (auto& f : many) f.process(l2.data(), r2.data(), l2.data(), r2.data(), n);
                // NaN does not equal itself, so two NaNs are counted as a match here; a NaN on one
                // side only still fails.
                const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; };
                for (std::size_t i = 0; i < l.size(); ++i) {
                    ASSERT_TRUE(same(l[i], l2[i]))
                        << ev << " " << q << " " << i << ": " << l[i] << " " << l2[i];
                    ASSERT_TRUE(same(r[i], r2[i]))
                        << ev << " " << q << " " << i << ": " << r[i] << " " << r2[i];
                }
            }
        }
}

} // namespace
} // namespace selvo
