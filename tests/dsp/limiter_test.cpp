#include "dsp/db.hpp"
#include "dsp/limiter.hpp"
#include "dsp/reference_peak.hpp"
#include "dsp/true_peak.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

struct Out {
    std::vector<float> l, r;
    std::vector<double> reports;
};

void collect(void* user, double minGain) {
    static_cast<Out*>(user)->reports.push_back(minGain);
}

// Runs the limiter over whole arrays in quanta of `block` frames (R null: mono input).
Out run(SelvoLimiter& lim, const std::vector<float>& L, const std::vector<float>* R, int block = 128) {
    Out o;
    o.l.resize(L.size());
    o.r.resize(L.size());
    o.reports.reserve(L.size() / 64 + 1);
    lim.onReport(collect, &o);
    for (std::size_t i = 0; i < L.size(); i += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), L.size() - i));
        lim.process(L.data() + i, R ? R->data() + i : nullptr, o.l.data() + i, o.r.data() + i, n);
    }
    return o;
}

std::vector<float> sine(double f, double fs, std::size_t n, double amp) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / fs));
    return x;
}

// Loud noise with bursts far over full scale and isolated spikes.
std::vector<float> nasty(std::size_t n, std::uint32_t seed) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double u = static_cast<double>(seed >> 8) / (1 << 23) - 1.0;
        const double burst = (i / 3000) % 3 == 1 ? 4.0 : 0.7;
        x[i] = static_cast<float>(u * burst + (i % 977 == 0 ? 3.0 : 0.0));
    }
    return x;
}

TEST(SelvoLimiter, LookAheadAndReportInterval) {
    const struct {
        double fs;
        int L, quantaPerReport;
    } cases[] = {{48000, 240, 13}, {44100, 221, 12}, {96000, 480, 27}, {8000, 40, 3}};
    for (const auto& c : cases) {
        SelvoLimiter lim(c.fs);
        EXPECT_EQ(lim.latency(), c.L) << c.fs;
        const std::vector<float> quiet(static_cast<std::size_t>(128 * c.quantaPerReport * 5), 0.0f);
        const auto o = run(lim, quiet, &quiet);
        EXPECT_EQ(o.reports.size(), 5u) << c.fs; // one report every quantaPerReport quanta
    }
}

TEST(SelvoLimiter, BelowTheThresholdOnlyDelays) {
    // A signal under the threshold leaves L frames later: exactly as it came when the limiter is
    // off, band-limited when it is on (two sines far under the band's edge: within its ripple).
    const double fs = 48000;
    const auto l = sine(997, fs, 20000, 0.8), r = sine(1234, fs, 20000, -0.7);
    for (bool enabled : {true, false}) {
        SelvoLimiter lim(fs);
        lim.setEnabled(enabled);
        const auto o = run(lim, l, &r, 100);
        // The band limit rings kDelay frames either side of the sines' abrupt start.
        const double tolerance = enabled ? 1e-3 : 0.0;
        const std::size_t ringing = enabled ? BandLimit::kDelay : 0;
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (i + ringing >= 240 && i < 240 + ringing) continue;
            ASSERT_NEAR(o.l[i], i < 240 ? 0.0f : l[i - 240], tolerance) << i;
            ASSERT_NEAR(o.r[i], i < 240 ? 0.0f : r[i - 240], tolerance) << i;
        }
        for (double g : o.reports) EXPECT_EQ(g, 1.0);
    }
}

TEST(SelvoLimiter, SingleFullScaleSample) {
    // At 48 kHz and -1 dBTP a full-scale sample at frame 300 leaves at frame 540, band-limited
    // (a windowed sinc kDelay frames either side) and held at the threshold (0.8832).
    std::vector<float> x(2000, 0.0f);
    x[300] = 1.0f;
    SelvoLimiter lim(48000);
    const auto o = run(lim, x, &x);
    const testing::ReferencePeak reference;
    const double peak = reference(o.l.data(), o.r.data(), o.l.size());
    EXPECT_LE(peak, dbToG(-1) * 0.991 * 1.001);
    EXPECT_GT(peak, dbToG(-1) * 0.991 * 0.98);
    EXPECT_EQ(peakOf(o.l.data(), o.r.data(), o.l.size()), std::fabs(o.l[540]));
    EXPECT_EQ(o.r, o.l);
    const int half = BandLimit::kDelay;
    for (int i = 0; i < static_cast<int>(x.size()); ++i)
        if (i < 540 - half || i > 540 + half) {
            EXPECT_EQ(o.l[static_cast<std::size_t>(i)], 0.0f) << i;
        }
}

TEST(SelvoLimiter, FullScaleSineSettlesAtTheThreshold) {
    const double fs = 48000;
    const auto x = sine(997, fs, 4 * 48000, 1.0);
    SelvoLimiter lim(fs);
    const auto o = run(lim, x, &x);
    const std::size_t from = 2 * 48000; // settled
    const std::size_t n = x.size() - from;
    const double threshold = gToDb(dbToG(-1) * 0.991);
    EXPECT_NEAR(threshold, -1.079, 0.0005);
    EXPECT_NEAR(gToDb(peakOf(o.l.data() + from, o.r.data() + from, n)), threshold, 0.01);
    EXPECT_NEAR(gToDb(truePeak(o.l.data() + from, o.r.data() + from, n)), threshold, 0.01);
    ASSERT_GT(o.reports.size(), 100u);
    for (std::size_t k = o.reports.size() / 2; k < o.reports.size(); ++k)
        EXPECT_NEAR(gToDb(o.reports[k]), threshold, 0.01) << k;
}

TEST(SelvoLimiter, NeverAboveTheCeilingWhileEnabled) {
    const struct {
        double fs, ceiling, release;
        int block;
    } cases[] = {{48000, -1, 120, 128},
                 {44100, 0, 1, 128},
                 {96000, -24, 3000, 128},
                 {8000, -6, 50, 77},
                 {48000, -0.1, 1, 1}};
    for (const auto& c : cases) {
        const auto l = nasty(60000, 1), r = nasty(60000, 2);
        SelvoLimiter lim(c.fs);
        lim.setCeiling(c.ceiling);
        lim.setRelease(c.release);
        const auto o = run(lim, l, &r, c.block);
        const double ceil = dbToG(c.ceiling);
        double peak = 0;
        for (std::size_t i = 0; i < l.size(); ++i)
            peak = std::max({peak, std::fabs(double(o.l[i])), std::fabs(double(o.r[i]))});
        EXPECT_LE(peak, ceil) << c.fs << " Hz, ceiling " << c.ceiling;
        EXPECT_GT(peak, ceil * 0.9) << c.fs; // it limits, it does not mute
        for (double g : o.reports) EXPECT_TRUE(g > 0 && g <= 1) << g;
    }
}

TEST(SelvoLimiter, DisabledPassesOverloadsWithTheSameLatency) {
    const auto l = nasty(10000, 3), r = nasty(10000, 4);
    SelvoLimiter lim(44100);
    lim.setEnabled(false);
    const auto o = run(lim, l, &r);
    for (std::size_t i = 221; i < l.size(); ++i) {
        ASSERT_EQ(o.l[i], l[i - 221]) << i;
        ASSERT_EQ(o.r[i], r[i - 221]) << i;
    }
}

TEST(SelvoLimiter, MonoAndEmptyInputs) {
    const auto x = nasty(5000, 5);
    SelvoLimiter mono(48000);
    const auto o = run(mono, x, nullptr);
    EXPECT_EQ(o.l, o.r);
    SelvoLimiter stereo(48000);
    EXPECT_EQ(run(stereo, x, &x).l, o.l); // mono is limited as if both channels carried it

    SelvoLimiter none(48000);
    std::vector<float> ol(128, 1.0f), orr(128, 1.0f);
    none.process(nullptr, nullptr, ol.data(), orr.data(), 128);
    EXPECT_EQ(ol, std::vector<float>(128, 0.0f));
    EXPECT_EQ(orr, std::vector<float>(128, 0.0f));
}

TEST(SelvoLimiter, ReleaseTimeConstant) {
    // After a spike has left the window the gain climbs back as 1 - g <- (1 - g)(1 - rel),
    // rel = 1 - exp(-1 / (release * fs)): 0.0206 per frame for 1 ms, 0.000174 for 120 ms at 48 kHz.
    const struct { double release, rel; } cases[] = {{1, 0.0206}, {120, 0.000174}};
    for (const auto& c : cases) {
        std::vector<float> x(4000, 0.25f);
        x[1000] = 1.0f;
        SelvoLimiter lim(48000);
        lim.setRelease(c.release);
        const auto o = run(lim, x, &x);
        // The spike's requests are those of the two intervals around it, estimated kCentre
        // frames after it reaches the band-limited signal; the gain holds them over the window
        // and averages over it again: from 2W + 1 frames on it only releases.
        const int window = 240 - BandLimit::kDelay - TpFine::kCentre + 1;
        const auto a = static_cast<std::size_t>(1000 + BandLimit::kDelay + TpFine::kCentre + 2 * window + 2);
        const std::size_t b = a + 50;
        const double ga = o.l[a] / 0.25, gb = o.l[b] / 0.25;
        ASSERT_LT(ga, 1.0);
        const double perFrame = 1 - std::pow((1 - gb) / (1 - ga), 1.0 / 50);
        EXPECT_NEAR(perFrame, c.rel, c.rel * 0.01) << c.release;
    }
}

// Dense material with its inter-sample peaks made by content up to 0.42 of the rate, which the
// meter's four phases read up to 0.7 dB low, pushed far into the limiter: on a reference 8x
// meter the master stays under the ceiling. (Far harder, +60 dB and more, the gain's own fast
// movements spread the spectrum past what the estimate sees: the export's final check holds
// those masters, tested there.)
TEST(SelvoLimiter, TruePeakUnderTheCeilingOnDenseHighMaterial) {
    const double fs = 44100;
    const std::size_t n = 30000;
    const testing::ReferencePeak reference;
    for (double gainDb : {6.0, 18.0})
        for (double ceiling : {-1.0, -0.1}) {
            std::vector<float> l(n), r(n);
            std::uint32_t seed = 11;
            for (std::size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i) / fs;
                seed = seed * 1664525u + 1013904223u;
                const double u = static_cast<double>(seed >> 8) / (1 << 23) - 1.0;
                const double a = 0.45 * std::sin(2 * std::numbers::pi * 18300 * t) +
                                 0.35 * std::sin(2 * std::numbers::pi * 17100 * t + u * 0.3) +
                                 0.3 * std::sin(2 * std::numbers::pi * 90 * t);
                const double b = 0.5 * std::sin(2 * std::numbers::pi * 18450 * t + 2) +
                                 0.4 * std::sin(2 * std::numbers::pi * 13000 * t) * (1 + 0.5 * u);
                l[i] = static_cast<float>(a * dbToG(gainDb));
                r[i] = static_cast<float>(b * dbToG(gainDb));
            }
            SelvoLimiter lim(fs);
            lim.setCeiling(ceiling);
            const auto o = run(lim, l, &r);
            const double peak = reference(o.l.data(), o.r.data(), n);
            EXPECT_LE(gToDb(peak), ceiling) << "+" << gainDb << " dB, ceiling " << ceiling;
            EXPECT_GT(gToDb(peak), ceiling - 0.5) << gainDb; // it limits, it does not mute
        }
}

// Naive (aliased) saws, as cheap synthesisers make them, put much of their energy near the top
// of the band, where the estimate is not flat; pushed 10 and 20 dB into the maximizer, its output
// stays at the threshold on the reference meter (the band limit leaves nothing there).
TEST(SelvoLimiter, NaiveSawsPushedHardStayAtTheThreshold) {
    const double fs = 44100;
    const std::size_t n = 4 * 44100, from = 44100;
    const auto saw = [](double phase) { return 2.0 * (phase - std::floor(phase)) - 1.0; };
    const testing::ReferencePeak reference;
    const double threshold = gToDb(dbToG(-1) * 0.991);
    for (double driveDb : {10.0, 20.0}) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / fs;
            const double v = 0.5 * saw(t * 55) + 0.12 * (saw(t * 220.66) + saw(t * 440) + saw(t * 261.6)) +
                             0.5 * std::sin(2 * std::numbers::pi * 50 * t);
            x[i] = static_cast<float>(0.55 * v * dbToG(driveDb));
        }
        SelvoLimiter lim(fs);
        const auto o = run(lim, x, &x);
        const double peak = gToDb(reference(o.l.data() + from, o.r.data() + from, n - from));
        EXPECT_LE(peak, threshold + 0.01) << driveDb;
        EXPECT_GT(peak, threshold - 0.1) << driveDb;
    }
}

} // namespace
} // namespace selvo
