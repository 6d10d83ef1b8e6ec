/*
 * Checks the mastering chain by rendering synthetic stereo signals through it and comparing the
 * result with a reference: a lone low-cut filter, a formula, or a second chain with other
 * settings, mode or block size. Settings come from DEFAULT(), allOff() or allOn(), and later edits
 * reach a built chain through applyTo(). render() leaves the chain's state in place, so
 * consecutive renders on one chain act as one continuous stream. Comparisons are exact where two
 * paths must compute the same numbers, and carry a tolerance where rounding, filter ripple or a
 * glide comes in.
 */
#include "engine/chain.hpp"

#include "dsp/biquad_filter.hpp"
#include "dsp/limiter.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace selvo {
namespace {

struct Stereo {
    std::vector<float> l, r;
};

// A music-like test signal: two partials per channel, some content above full scale, a bass line.
Stereo testSignal(double fs, std::size_t frames, double level = 0.6) {
    // The partials can add up to 1.7 times the level on the left and 1.4 times on the right: about
    // 1.02 and 0.84 at the default 0.6, and 1.53 on the left at 0.9.
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / fs;
        s.l[i] = static_cast<float>(level * (std::sin(2 * std::numbers::pi * 55 * t) +
                                             0.7 * std::sin(2 * std::numbers::pi * 1234 * t)));
        s.r[i] = static_cast<float>(level * (0.8 * std::sin(2 * std::numbers::pi * 55 * t + 0.3) +
                                             0.6 * std::sin(2 * std::numbers::pi * 3210 * t)));
    }
    return s;
}

// Pushes the input through in blocks and returns as many frames as went in, so the output starts
// with the chain's latency and the last frames of the input stay inside the chain. Both channels
// must have the same length, since only the left one's size is read.
Stereo render(Chain& c, const Stereo& in, std::size_t quantum = kQuantum) {
    Stereo out{std::vector<float>(in.l.size()), std::vector<float>(in.l.size())};
    for (std::size_t i = 0; i < in.l.size(); i += quantum) {
        // The last block is cut to what is left, so the length need not be a multiple of the
        // quantum.
        const int n = static_cast<int>(std::min(quantum, in.l.size() - i));
        process(c, &in.l[i], &in.r[i], &out.l[i], &out.r[i], n);
    }
    return out;
}

// The switched-off modules get strong values on purpose: one that leaked through would break the
// exact comparison with the plain low cut.
MasteringSettings allOff() {
    MasteringSettings s = DEFAULT();
    s.eq.on = false;
    s.comp.on = false;
    s.sat.on = false;
    s.width.on = false;
    s.lim.on = false;
    // Values of switched-off modules must not matter.
    s.eq.hpf = 80;
    s.eq.bands[2].g = 9;
    s.comp.thr = -40;
    s.comp.makeup = 6;
    s.width.w = 0;
    s.lim.gain = 12;
    return s;
}

// Only saturation is switched on here; the other modules keep the switches DEFAULT() gives them.
MasteringSettings allOn() {
    MasteringSettings s = DEFAULT();
    s.eq.hpf = 30;
    s.eq.bands[0].g = 2;
    s.eq.bands[2].g = -3;
    s.eq.bands[4].g = 1.5;
    s.comp.thr = -20;
    s.comp.ratio = 3;
    s.comp.makeup = 2;
    s.sat.on = true;
    s.sat.drive = 60;
    s.sat.mix = 70;
    s.width.w = 130;
    s.lim.gain = 6;
    return s;
}

TEST(Chain, LatencyIsPreDelayPlusShaperPlusLookAhead) {
    // The expected counts fit 6 ms of pre-delay rounded down (264.6 gives 264 at 44100) and 5 ms
    // of look-ahead rounded up (220.5 gives 221). The shaper's 140 frames stay the same at every
    // rate here, so 48000 adds up to 288 + 140 + 240 = 668.
    const struct {
        double fs;
        int pre, total;
    } cases[] = {{44100, 264, 264 + 140 + 221}, {48000, 288, 288 + 140 + 240}, {96000, 576, 576 + 140 + 480}};
    for (const auto& c : cases) {
        auto chain = makeChain(c.fs, ChainMode::Offline, DEFAULT());
        EXPECT_EQ(compPreDelay(*chain), c.pre) << c.fs;
        EXPECT_EQ(shaperLatency(*chain), 140);
        EXPECT_EQ(chainLatency(*chain), c.total) << c.fs;
        EXPECT_EQ(chainLatency(*chain),
                  compPreDelay(*chain) + shaperLatency(*chain) + limiter(*chain).latency());
    }
}

TEST(Chain, EverythingOffIsTheFiveHertzLowCutAlignedSampleForSample) {
    for (double fs : {44100.0, 48000.0}) {
        auto chain = makeChain(fs, ChainMode::Offline, allOff());
        const int lat = chainLatency(*chain);
        Stereo in = testSignal(fs, 128 * 160, 0.9); // peaks above full scale pass untouched
        const Stereo out = render(*chain, in);

        // The reference is a lone filter at 5 Hz, not the 80 Hz in allOff(), because the equalizer
        // is off and its low cut must then fall back to 5.
        BiquadFilter hpf(fs, FilterType::Highpass);
        hpf.frequency.setValue(5);
        hpf.Q.setValue(0.707);
        Stereo ref = in;
        for (std::size_t i = 0; i < in.l.size(); i += 128)
            hpf.process(&in.l[i], &in.r[i], &ref.l[i], &ref.r[i], 128);

        // The delay lines start empty, so the frames before the first input arrives must be
        // exactly zero and not merely quiet.
        for (int i = 0; i < lat; ++i) ASSERT_EQ(out.l[static_cast<std::size_t>(i)], 0.0f) << fs << " " << i;
        for (std::size_t i = static_cast<std::size_t>(lat); i < in.l.size(); ++i) {
            ASSERT_EQ(out.l[i], ref.l[i - static_cast<std::size_t>(lat)]) << fs << " frame " << i;
            ASSERT_EQ(out.r[i], ref.r[i - static_cast<std::size_t>(lat)]) << fs << " frame " << i;
        }
    }
}

TEST(Chain, WidthMatrix) {
    const double fs = 48000;
    // With g = w / 100 the matrix is a = (1 + g) / 2 on the own channel and b = (1 - g) / 2 on the
    // other one. Width 200 gives 1.5 and -0.5, and width 0 gives 0.5 and 0.5, which is mono. The
    // rows with the module off expect the identity whatever the width says.
    const struct {
        bool on;
        double w, a, b;
    } cases[] = {
        {true, 0, 0.5, 0.5}, {true, 200, 1.5, -0.5}, {true, 100, 1, 0}, {false, 0, 1, 0}, {false, 170, 1, 0}};
    for (const auto& c : cases) {
        MasteringSettings off = allOff();
        MasteringSettings s = off;
        s.width.on = c.on;
        s.width.w = c.w;
        auto plain = makeChain(fs, ChainMode::Offline, off);
        auto wide = makeChain(fs, ChainMode::Offline, s);
        const Stereo in = testSignal(fs, 4096);
        // Both chains have the same latency, so the matrix can be checked frame by frame against
        // the plain output without shifting either one.
        const Stereo ref = render(*plain, in);
        const Stereo out = render(*wide, in);
        for (std::size_t i = 0; i < in.l.size(); ++i) {
            ASSERT_NEAR(out.l[i], c.a * ref.l[i] + c.b * ref.r[i], 1e-6) << c.w << " " << i;
            ASSERT_NEAR(out.r[i], c.a * ref.r[i] + c.b * ref.l[i], 1e-6) << c.w << " " << i;
        }
    }
}

TEST(Chain, MonoSourceGivesIdenticalChannelsAtAnyWidth) {
    const double fs = 44100;
    for (double w : {0.0, 100.0, 200.0}) {
        MasteringSettings s = allOn();
        s.width.w = w;
        auto chain = makeChain(fs, ChainMode::Offline, s);
        Stereo in = testSignal(fs, 8192);
        // Equal channels have no side signal, so the width has nothing to scale; exact equality
        // also demands that the other modules treat left and right alike.
        in.r = in.l;
        const Stereo out = render(*chain, in);
        ASSERT_EQ(out.l, out.r) << w;
    }
}

TEST(Chain, SaturationCurve) {
    // The curve's 4096 points span inputs from -4 to 4, and its values are stored divided by 4,
    // hence the factor 4 in the checks below.
    const auto xAt = [](int i) { return (i / 4095.0 * 2 - 1) * 4; };
    // The transfer blends the straight line with tanh(k x) / k by the mix, where k = 1 + drive /
    // 20: drive 0 gives 1, 50 gives 3.5 and 100 gives 6. At mix 0 the drive no longer matters.
    const struct {
        double drive, mix;
        double (*transfer)(double);
    } cases[] = {
        {25, 0, [](double x) { return x; }},
        {80, 0, [](double x) { return x; }},
        {0, 100, [](double x) { return std::tanh(x); }},
        {100, 100, [](double x) { return std::tanh(6 * x) / 6; }},
        {50, 40, [](double x) { return 0.6 * x + 0.4 * std::tanh(3.5 * x) / 3.5; }},
    };
    for (const auto& c : cases) {
        const auto curve = satCurve(c.drive, c.mix);
        ASSERT_EQ(curve.size(), 4096u);
        for (int i = 0; i < 4096; ++i)
            ASSERT_NEAR(4 * curve[static_cast<std::size_t>(i)], c.transfer(xAt(i)), 4e-6)
                << c.drive << "/" << c.mix << " point " << i;
    }
    const auto hard = satCurve(100, 100);
    // Since tanh stays within 1, the fully mixed curve at k = 6 can't exceed 1/6, about 0.167.
    for (float v : hard) EXPECT_LE(std::abs(4 * v), 1.0 / 6 + 1e-6);
    // With an even number of points no point falls on zero: 2047 and 2048 are the two middle ones,
    // at about -0.00098 and 0.00098.
    EXPECT_EQ(satCurve(10, 100)[2047], -satCurve(10, 100)[2048]); // odd symmetry around the centre
}

TEST(Chain, SaturationKeyHasOneDecimal) {
    const struct {
        bool on;
        double drive, mix;
        const char* key;
    } cases[] = {{true, 25, 50, "25.0|50.0"}, {true, 25.04, 50, "25.0|50.0"}, {true, 25.06, 50, "25.1|50.0"},
                 {true, 0, 100, "0.0|100.0"}, {false, 25, 50, "off"},         {false, 99, 1, "off"}};
    for (const auto& c : cases) {
        MasteringSettings s = DEFAULT();
        // Drive and mix are rounded to one decimal, so 25.04 shares the key of 25 while 25.06
        // moves on to 25.1. Switched off, the key is the same whatever the values are.
        s.sat = {c.on, c.drive, c.mix};
        EXPECT_STREQ(satKey(s).data(), c.key);
    }
}

TEST(Chain, SaturationKeyIgnoresTheLocaleAndExtremeValues) {
    MasteringSettings s = DEFAULT();
    s.sat = {true, 25, 50};
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale() call may overwrite the string the pointer refers
    // to.
    const std::string saved = old ? old : "C";
    // Either locale may be missing on the machine; if both are, the comma check is skipped.
    if (std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_STREQ(satKey(s).data(), "25.0|50.0"); // not "25,0|50,0"
    }
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_NUMERIC, saved.c_str());

    MasteringSettings huge = s, huger = s;
    // Written out with one decimal, these values need 301 digits before the point. Their keys must
    // still be non-empty and differ, or a change between them would go unnoticed.
    huge.sat.drive = 1e300;
    huger.sat.drive = 2e300;
    EXPECT_NE(std::string(satKey(huge).data()), std::string(satKey(huger).data()));
    EXPECT_NE(std::string(satKey(huge).data()), "");
}

TEST(Chain, CurveIsRebuiltOnlyWhenTheKeyChanges) {
    MasteringSettings s = DEFAULT();
    s.sat = {true, 25, 50};
    ChainParams p;
    chainParams(s, p);
    EXPECT_EQ(p.curve, satCurve(25, 50));
    p.curve[0] = 123.0f; // a marker: survives as long as nothing rebuilds the curve
    // 25.04 still gives the key 25.0|50.0, so the marker must survive.
    s.sat.drive = 25.04;
    chainParams(s, p);
    EXPECT_EQ(p.curve[0], 123.0f);
    s.sat.drive = 25.06;
    chainParams(s, p);
    // The expected curve is made from 25.06 itself, not from the 25.1 in the key.
    EXPECT_EQ(p.curve, satCurve(25.06, 50));

    // Off and on again with the same drive and mix passes through "off" and rebuilds.
    auto chain = makeChain(48000, ChainMode::Offline, s);
    EXPECT_STREQ(chain->satKey.data(), "25.1|50.0");
    s.sat.on = false;
    applyTo(*chain, s);
    EXPECT_STREQ(chain->satKey.data(), "off");
    s.sat.on = true;
    applyTo(*chain, s);
    EXPECT_STREQ(chain->satKey.data(), "25.1|50.0");
}

TEST(Chain, SaturationOffAndMixZeroKeepTheSignalInTime) {
    // Mix 0 is the identity line through the oversampler: the same as saturation off, within the
    // filters' ripple, and in time.
    const double fs = 48000;
    MasteringSettings off = allOff();
    MasteringSettings lin = off;
    lin.sat = {true, 50, 0};
    auto a = makeChain(fs, ChainMode::Offline, off);
    auto b = makeChain(fs, ChainMode::Offline, lin);
    const Stereo in = testSignal(fs, 8192, 0.3);
    const Stereo oa = render(*a, in), ob = render(*b, in);
    // The first 2000 frames are left out so that the latency of 668 frames and the filters'
    // start-up are over. Comparing equal indexes also shows that switching saturation off keeps
    // the shaper's delay.
    for (std::size_t i = 2000; i < in.l.size(); ++i) ASSERT_NEAR(oa.l[i], ob.l[i], 3e-3) << i;
}

TEST(Chain, NonFiniteInputIsSilenceAndDoesNotPoisonTheFilters) {
    const double fs = 44100;
    auto poisoned = makeChain(fs, ChainMode::Offline, allOn());
    auto clean = makeChain(fs, ChainMode::Offline, allOn());
    Stereo in = testSignal(fs, 44100);
    Stereo zeroed = in;
    // Frames 1000 to 1099 cross a block boundary at 1024, and the left channel cycles through NaN
    // and both infinities. The reference gets zeros in the same frames, so the two renders must
    // agree during the fault and after it.
    for (std::size_t i = 1000; i < 1100; ++i) {
        in.l[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? INFINITY : -INFINITY);
        in.r[i] = NAN;
        zeroed.l[i] = zeroed.r[i] = 0;
    }
    const Stereo a = render(*poisoned, in), b = render(*clean, zeroed);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
    // A NaN would already fail the comparison above, as it never equals itself; this also catches
    // an infinity present in both renders.
    for (float v : a.l) ASSERT_TRUE(std::isfinite(v));
}

TEST(Chain, SplitAtLimInMatchesFullRendersForAnyGain) {
    const double fs = 48000;
    MasteringSettings s = allOn();
    const Stereo in = testSignal(fs, 128 * 240);

    // The heavy part once.
    auto pre = makeChain(fs, ChainMode::Offline, s);
    // Holds the signal as it enters the limiter stage. It is rendered once and reused below, which
    // works only as long as nothing before that point depends on the limiter's gain.
    Stereo mid{std::vector<float>(in.l.size()), std::vector<float>(in.l.size())};
    for (std::size_t i = 0; i < in.l.size(); i += 128)
        processToLimIn(*pre, &in.l[i], &in.r[i], &mid.l[i], &mid.r[i], 128);

    for (double gain : {6.0, 0.0, 9.5}) {
        s.lim.gain = gain;
        applyTo(*pre, s);
        // The same stage is run once per gain, so what the previous pass left in it has to be
        // cleared before the signal starts again from its first frame.
        resetLimStage(*pre);
        Stereo out{std::vector<float>(in.l.size()), std::vector<float>(in.l.size())};
        for (std::size_t i = 0; i < in.l.size(); i += 128)
            processLimStage(*pre, &mid.l[i], &mid.r[i], &out.l[i], &out.r[i], 128);

        // A new chain for each gain, so the full render has no history either.
        auto full = makeChain(fs, ChainMode::Offline, s);
        const Stereo ref = render(*full, in);
        ASSERT_EQ(out.l, ref.l) << gain;
        ASSERT_EQ(out.r, ref.r) << gain;
    }
}

TEST(Chain, QuantumSizeDoesNotChangeAnOfflineRenderOfConstantSettings) {
    // Callers may end a track on a short quantum; the chain also accepts blocks under 128.
    const double fs = 44100;
    const Stereo in = testSignal(fs, 128 * 50);
    auto a = makeChain(fs, ChainMode::Offline, allOff());
    auto b = makeChain(fs, ChainMode::Offline, allOff());
    // Two chains are needed because a render leaves its state behind. The 6400 frames make exactly
    // 200 blocks of 32.
    EXPECT_EQ(render(*a, in).l, render(*b, in, 32).l);
}

TEST(Chain, SettledLiveChainRendersAsAnOfflineChain) {
    const double fs = 48000;
    const MasteringSettings s = allOn();
    auto live = makeChain(fs, ChainMode::Live, s);
    auto offline = makeChain(fs, ChainMode::Offline, s);
    // The first push glides from the node defaults; let it finish on silence (1 s).
    const Stereo silence{std::vector<float>(48000), std::vector<float>(48000)};
    render(*live, silence);
    // The offline chain gets the same silence, so both chains have processed the same number of
    // frames when the real signal starts.
    render(*offline, silence);
    const Stereo in = testSignal(fs, 20000);
    const Stereo a = render(*live, in), b = render(*offline, in);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

TEST(Chain, LiveEditsGlideWithTwelveMillisecondTimeConstant) {
    const double fs = 48000;
    MasteringSettings s = allOff();
    s.width.on = true;
    s.width.w = 100;
    auto chain = makeChain(fs, ChainMode::Live, s);
    const Stereo silence{std::vector<float>(48000), std::vector<float>(48000)};
    render(*chain, silence);

    // Left carries a 2 kHz tone, right is silent: mid = side = tone/2 at the matrix, so each
    // output frame with a clear mid gives the width there as (L' - R') / (L' + R').
    const std::size_t n = 48000;
    Stereo in{std::vector<float>(n), std::vector<float>(n, 0.0f)};
    for (std::size_t i = 0; i < n; ++i)
        in.l[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 2000 * double(i) / fs));
    Stereo out{std::vector<float>(n), std::vector<float>(n)};
    // Frame 12800 is the start of a block, so applyTo() runs between two process() calls.
    const std::size_t edit = 128 * 100;
    for (std::size_t i = 0; i < n; i += 128) {
        if (i == edit) {
            s.width.w = 0;
            applyTo(*chain, s);
        }
        process(*chain, &in.l[i], &in.r[i], &out.l[i], &out.r[i], 128);
    }
    // The matrix sits before the limiter only, so output frame j shows the width of frame j - L.
    const auto lookAhead = static_cast<std::size_t>(limiter(*chain).latency());
    // Returns the first usable frame at or after k, counted from the edit, with the width measured
    // there. Near the tone's zero crossings side / mid would divide by almost nothing. The mid
    // peaks at about 0.25 and passes 0.2 around each crest, every 12 frames at 2 kHz, so the
    // search ends soon while the tone lasts.
    const auto widthNear = [&](std::size_t k) {
        for (std::size_t j = edit + k + lookAhead;; ++j) {
            const double mid = (out.l[j] + out.r[j]) / 2.0, side = (out.l[j] - out.r[j]) / 2.0;
            if (std::abs(mid) > 0.2) return std::pair{j - lookAhead - edit, side / mid};
        }
    };
    for (std::size_t k : {0u, 5u, 100u, 576u, 1152u, 2304u}) { // the edit's quantum starts on the old value
        const auto [at, w] = widthNear(k);
        // The width runs from 1 to 0 with a time constant of 0.012 * 48000 = 576 frames: about
        // 0.368 is left after 576 frames, 0.135 after 1152 and 0.018 after 2304. The frame
        // actually measured is used, not k.
        const double want = std::exp(-static_cast<double>(at) / (fs * 0.012));
        EXPECT_NEAR(w, want, 1e-3) << k;
    }
    // 12000 frames are almost 21 time constants, where a pure exponential would still leave about
    // 1e-9; exact zero requires the glide to land on its target.
    EXPECT_EQ(widthNear(12000).second, 0.0); // the glide has ended exactly on the target
}

TEST(Chain, CompressorReductionAndLimiterReports) {
    const double fs = 48000;
    MasteringSettings s = allOn();
    s.comp.thr = -30;
    s.comp.ratio = 8;
    auto chain = makeChain(fs, ChainMode::Offline, s);
    EXPECT_EQ(compReduction(*chain), 0.0);
    // Starts at 1, meaning no reduction, and the callback lowers it through the user pointer. It
    // has to stay alive while the chain renders.
    double lowest = 1;
    limiter(*chain).onReport(
        [](void* user, double g) { *static_cast<double*>(user) = std::min(*static_cast<double*>(user), g); },
        &lowest);
    render(*chain, testSignal(fs, 24000));
    // Reduction is reported as a negative number, with 0 for none, as checked before the first
    // render.
    EXPECT_LT(compReduction(*chain), -3.0);
    EXPECT_LT(lowest, 1.0);
}

TEST(Chain, UnknownBandTypeKeepsThePositionsOwnType) {
    const double fs = 44100;
    MasteringSettings good = DEFAULT(), bad = DEFAULT();
    // A gain well away from 0 makes the band's type audible; at 0 dB a shelf and a peak would both
    // be flat and the test would prove nothing.
    good.eq.bands[0].g = bad.eq.bands[0].g = 6;
    bad.eq.bands[0].type = "bogus";
    auto a = makeChain(fs, ChainMode::Offline, good);
    auto b = makeChain(fs, ChainMode::Offline, bad);
    const Stereo in = testSignal(fs, 4096);
    EXPECT_EQ(render(*a, in).l, render(*b, in).l);
}

} // namespace
} // namespace selvo

namespace selvo {
namespace {

TEST(Chain, RecoversFromAnOverflowingGain) {
    const double fs = 48000;
    MasteringSettings s = allOn();
    auto chain = makeChain(fs, ChainMode::Offline, s);
    s.input = 1000; // far beyond any knob: the signal overflows inside the chain
    // The overload goes through a chain that is kept and never reset, so the later render shows
    // whether its state recovers by itself.
    applyTo(*chain, s);
    const Stereo in = testSignal(fs, 128 * 40);
    const Stereo blown = render(*chain, in);
    for (float v : blown.l) ASSERT_TRUE(std::isfinite(v));
    s.input = 0;
    applyTo(*chain, s);
    // After the overload the compressor releases as it would after any very loud passage; within
    // a few seconds the chain sounds as a fresh one does.
    const Stereo later = testSignal(fs, 3 * 48000);
    const Stereo after = render(*chain, later);
    auto fresh = makeChain(fs, ChainMode::Offline, s);
    const Stereo ref = render(*fresh, later);
    const auto peakFrom = [](const std::vector<float>& v, std::size_t from) {
        double p = 0;
        for (std::size_t i = from; i < v.size(); ++i) p = std::max(p, double(std::abs(v[i])));
        return p;
    };
    // Only peaks of the last of the three seconds are compared, with a tolerance, because the
    // compressor may still be slightly apart from a fresh one and the samples need not match
    // exactly.
    EXPECT_NEAR(peakFrom(after.l, 2 * 48000), peakFrom(ref.l, 2 * 48000), 0.02);
    for (float v : after.l) ASSERT_TRUE(std::isfinite(v));
}

} // namespace
} // namespace selvo
