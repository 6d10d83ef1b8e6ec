#include "dsp/loudness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace selvo {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
const double kAbs = std::pow(10.0, (-70.0 + 0.691) / 10.0);

std::vector<float> sine(double f, double fs, double seconds, double amp = 1.0) {
    std::vector<float> x(static_cast<std::size_t>(std::llround(seconds * fs)));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / fs));
    return x;
}

// The integrated loudness exactly as defined: two walks over the block list.
double walkIntegrated(const std::vector<double>& blocks) {
    double sum = 0;
    std::size_t count = 0;
    for (double b : blocks)
        if (b > kAbs) sum += b, ++count;
    if (count == 0) return kNegInf;
    const double rel = (sum / static_cast<double>(count)) * 0.1;
    sum = 0;
    count = 0;
    for (double b : blocks)
        if (b > kAbs && b > rel) sum += b, ++count;
    return count ? lufsOf(sum / static_cast<double>(count)) : kNegInf;
}

TEST(Lufs, OfMeanSquare) {
    EXPECT_DOUBLE_EQ(lufsOf(1.0), -0.691);
    EXPECT_DOUBLE_EQ(lufsOf(0.1), -10.691);
    EXPECT_EQ(lufsOf(0.0), kNegInf);
    EXPECT_EQ(lufsOf(-1.0), kNegInf);
}

TEST(LoudnessMeter, HopIsTheRoundedTenthOfTheRate) {
    const struct {
        double fs;
        int hop;
    } cases[] = {{48000, 4800}, {44100, 4410}, {11025, 1103}, {22050, 2205}, {8000, 800}, {384000, 38400}};
    for (const auto& c : cases) EXPECT_EQ(LoudnessMeter(c.fs).hop, c.hop) << c.fs;
}

TEST(LoudnessMeter, FullScale997HzSine) {
    // Both channels 0.00 LUFS, mono (one array twice) the same, one channel alone -3.01 LUFS.
    for (double fs : {48000.0, 44100.0}) {
        const auto x = sine(997, fs, 5, 1.0);
        const std::vector<float> zero(x.size(), 0.0f);
        const struct {
            const char* name;
            const float* R;
            double lufs;
        } cases[] = {{"stereo", x.data(), 0.0}, {"left only", zero.data(), -3.01}};
        for (const auto& c : cases) {
            const std::vector<float> left(x); // a distinct array for L in the stereo case
            LoudnessMeter m(fs);
            m.process(left.data(), c.R, x.size());
            EXPECT_NEAR(m.M, c.lufs, 0.005) << c.name << " " << fs;
            EXPECT_NEAR(m.S, c.lufs, 0.005) << c.name << " " << fs;
            EXPECT_NEAR(m.integrated(), c.lufs, 0.005) << c.name << " " << fs;
        }
        EXPECT_NEAR(measureLUFS(x.data(), x.data(), x.size(), fs), 0.0, 0.005) << "mono " << fs;
    }
}

TEST(LoudnessMeter, SteadySignalReadsTheSameOnEveryScale) {
    const auto x = sine(440, 48000, 6, 0.25);
    LoudnessMeter m(48000);
    m.process(x.data(), x.data(), x.size());
    EXPECT_NEAR(m.M, m.S, 0.01);
    EXPECT_NEAR(m.S, m.integrated(), 0.01);
}

TEST(LoudnessMeter, StepAndBlockCounts) {
    const auto x = sine(997, 48000, 3.5);
    const struct {
        std::size_t n;
        std::size_t blocks;
        bool momentary, shortTerm;
    } cases[] = {
        {4799, 0, false, false},   // not even one step
        {19199, 0, false, false},  // three steps
        {19200, 1, true, false},   // four steps: the first block closes at 400 ms
        {143999, 26, true, false}, // 29 steps
        {144000, 27, true, true},  // 30 steps: short-term appears at 3 s
    };
    for (const auto& c : cases) {
        LoudnessMeter m(48000);
        m.process(x.data(), x.data(), c.n);
        EXPECT_EQ(m.blocks().size(), c.blocks) << c.n;
        EXPECT_EQ(std::isfinite(m.M), c.momentary) << c.n;
        EXPECT_EQ(std::isfinite(m.S), c.shortTerm) << c.n;
        EXPECT_EQ(std::isfinite(m.integrated()), c.blocks > 0) << c.n;
    }
}

TEST(LoudnessMeter, SilenceHasNoLoudness) {
    const std::vector<float> x(48000 * 4, 0.0f);
    LoudnessMeter m(48000);
    m.process(x.data(), x.data(), x.size());
    EXPECT_EQ(m.blocks().size(), 37u);
    EXPECT_EQ(m.M, kNegInf);
    EXPECT_EQ(m.S, kNegInf);
    EXPECT_EQ(m.integrated(), kNegInf);
}

TEST(LoudnessMeter, PiecewiseFeedingEqualsOnePiece) {
    // Step boundaries depend only on the sample count, never on how the input is cut.
    const double fs = 44100;
    auto l = sine(997, fs, 4.3, 0.5), r = sine(3000, fs, 4.3, 0.3);
    for (std::size_t i = 0; i < l.size(); ++i)
        l[i] *= static_cast<float>(1 + 0.5 * std::sin(static_cast<double>(i) * 1e-4));
    LoudnessMeter whole(fs);
    whole.process(l.data(), r.data(), l.size());
    for (std::size_t piece : {std::size_t{128}, std::size_t{1}, std::size_t{4410}, std::size_t{5000}}) {
        LoudnessMeter parts(fs);
        for (std::size_t i = 0; i < l.size(); i += piece)
            parts.process(l.data() + i, r.data() + i, std::min(piece, l.size() - i));
        EXPECT_EQ(parts.M, whole.M) << piece;
        EXPECT_EQ(parts.S, whole.S) << piece;
        EXPECT_EQ(parts.blocks(), whole.blocks()) << piece;
        EXPECT_EQ(parts.integrated(), whole.integrated()) << piece;
    }
}

// Steps pushed so that every value v becomes exactly four gating blocks of value v:
// three silent steps first, then (4v, 0, 0, 0) per value.
void pushBlocks(LoudnessMeter& m, const std::vector<double>& values) {
    for (int i = 0; i < 3; ++i) m.pushHop(0);
    for (double v : values) {
        m.pushHop(4 * v);
        for (int i = 0; i < 3; ++i) m.pushHop(0);
    }
}

TEST(LoudnessMeter, BothGatesAreStrict) {
    {
        LoudnessMeter m(48000);
        pushBlocks(m, {kAbs}); // exactly at the absolute gate: excluded
        ASSERT_EQ(m.blocks().size(), 4u);
        EXPECT_EQ(m.blocks()[0], kAbs);
        EXPECT_EQ(m.integrated(), kNegInf);
    }
    {
        LoudnessMeter m(48000);
        pushBlocks(m, {std::nextafter(kAbs, 1.0)});
        EXPECT_NEAR(m.integrated(), -70.0, 1e-9);
    }
    {
        // Nine loud values 11q and one value q: the absolute-gated mean is exactly 10q, so the
        // relative gate is exactly q and the quiet blocks are excluded.
        const double q = 0.0625;
        std::vector<double> v(9, 11 * q);
        v.push_back(q);
        LoudnessMeter m(48000);
        pushBlocks(m, v);
        EXPECT_EQ(m.integrated(), lufsOf(11 * q));
        EXPECT_EQ(walkIntegrated(m.blocks()), lufsOf(11 * q));
    }
}

TEST(LoudnessMeter, QuietHalfFallsUnderTheRelativeGate) {
    // 5 s at mean square 1, then 5 s 20 LU quieter: the 47 loud blocks and the three that straddle
    // the change count, the quiet ones do not.
    LoudnessMeter m(48000);
    for (int i = 0; i < 50; ++i) m.pushHop(1.0);
    for (int i = 0; i < 50; ++i) m.pushHop(0.01);
    ASSERT_EQ(m.blocks().size(), 97u);
    const double straddle = (3 + 0.01) / 4 + (2 + 0.02) / 4 + (1 + 0.03) / 4;
    EXPECT_NEAR(m.integrated(), lufsOf((47 + straddle) / 50), 1e-12);
}

TEST(LoudnessMeter, AFixedListStaysInPlaceAndKeepsCountingPastItsCapacity) {
    // The same steps into a growing list and into a fixed list of 2000 blocks; the fixed one is
    // exact while it lists every block, then close to the growing one and never reallocated.
    LoudnessMeter grows(48000), fixed(48000, 2000);
    const double* const storage = fixed.blocks().data();
    std::uint64_t seed = 99;
    auto rnd = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) * 0x1.0p-53;
    };
    double level = -23, worst = 0;
    for (int i = 0; i < 20000; ++i) {
        level = std::clamp(level + (rnd() - 0.5) * 3, -60.0, -5.0);
        const double ms = std::pow(10.0, (level + 0.691) / 10);
        grows.pushHop(ms);
        fixed.pushHop(ms);
        if (grows.blocks().size() <= 2000)
            ASSERT_EQ(fixed.integrated(), grows.integrated()) << i;
        else
            worst = std::max(worst, std::fabs(fixed.integrated() - grows.integrated()));
        ASSERT_EQ(fixed.M, grows.M) << i;
        ASSERT_EQ(fixed.S, grows.S) << i;
    }
    EXPECT_EQ(fixed.blocks().size(), 2000u);
    EXPECT_EQ(fixed.blocks().data(), storage);
    EXPECT_LT(worst, 0.05);
}

TEST(LoudnessMeter, MomentaryAndShortTermWindows) {
    LoudnessMeter m(48000);
    for (int i = 0; i < 30; ++i) m.pushHop(i < 26 ? 0.0 : 1.0); // the last 4 steps loud
    EXPECT_DOUBLE_EQ(m.M, lufsOf(1.0));
    EXPECT_DOUBLE_EQ(m.S, lufsOf(4.0 / 30));
    m.pushHop(0); // M holds the last four; S drops the oldest (silent) step
    EXPECT_DOUBLE_EQ(m.M, lufsOf(0.75));
    EXPECT_DOUBLE_EQ(m.S, lufsOf(4.0 / 30));
}

TEST(LoudnessMeter, CheapIntegratedMatchesTheWalkOverALongSession) {
    // Two hours of steps with a wandering level, silences and level jumps; integrated() is read
    // after every step, as the live meter does, and compared with the walk.
    LoudnessMeter m(48000);
    std::uint64_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) * 0x1.0p-53;
    };
    double level = -20, worst = 0;
    std::size_t exact = 0, checks = 0;
    for (int i = 0; i < 72000; ++i) {
        level += (rnd() - 0.5) * 2;
        if (rnd() < 0.002) level = -90 + rnd() * 90; // sudden jumps, down to silence
        const double ms = rnd() < 0.01 ? 0.0 : std::pow(10.0, (level + 0.691) / 10) * (0.5 + rnd());
        m.pushHop(ms);
        if (i % 7 == 0 || i > 71000) {
            const double fast = m.integrated(), walk = walkIntegrated(m.blocks());
            ASSERT_EQ(std::isfinite(fast), std::isfinite(walk)) << i;
            if (std::isfinite(walk)) worst = std::max(worst, std::fabs(fast - walk));
            exact += fast == walk || (!std::isfinite(fast) && fast == walk);
            ++checks;
        }
    }
    EXPECT_LT(worst, 1e-9);
    RecordProperty("worst_difference_lu", std::to_string(worst));
    RecordProperty("bit_identical", std::to_string(exact) + "/" + std::to_string(checks));
    std::printf("integrated() vs walk: worst %.3g LU, bit-identical %zu of %zu\n", worst, exact, checks);
}

TEST(KLevel, FollowsPowerWithItsTimeConstant) {
    const double fs = 48000;
    KLevel k(fs, 3.0);
    EXPECT_NEAR(k.a, 6.944e-6, 0.001e-6);
    const auto x = sine(997, fs, 9);
    // Reference power: the K-weighted l^2 + r^2 of the steady sine.
    LoudnessMeter ref(fs);
    ref.process(x.data(), x.data(), x.size());
    const double power = std::pow(10.0, (ref.S + 0.691) / 10);
    const std::size_t three = 3 * 48000;
    k.process(x.data(), x.data(), three);
    EXPECT_NEAR(k.ms / power, 1 - std::exp(-1.0), 0.005);
    k.process(x.data() + three, x.data() + three, x.size() - three);
    EXPECT_NEAR(k.ms / power, 1 - std::exp(-3.0), 0.005);
}

} // namespace
} // namespace selvo
