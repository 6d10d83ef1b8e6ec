#include "dsp/biquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace selvo {
namespace {

struct CoeffRow {
    double fs;
    int stage;
    BiquadCoeffs c;
};

// The BS.1770 table at 48 kHz and the same formulas at 44.1 kHz.
const CoeffRow kTable[] = {
    {48000, 0, {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585}},
    {48000, 1, {1, -2, 1, -1.99004745483398, 0.99007225036621}},
    {44100, 0, {1.53084123005035, -2.65097999515473, 1.16907907992159, -1.66365511325602, 0.71259542807323}},
    {44100, 1, {1, -2, 1, -1.98916967362980, 0.98919903578704}},
};

TEST(KCoeffs, ReproducesTheTableTo14Decimals) {
    for (const auto& row : kTable) {
        const auto k = kCoeffs(row.fs);
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(k[static_cast<std::size_t>(row.stage)][static_cast<std::size_t>(i)],
                        row.c[static_cast<std::size_t>(i)], 5.1e-15)
                << "fs " << row.fs << " stage " << row.stage + 1 << " coefficient " << i;
    }
    // The stage-2 numerator is exactly 1, -2, 1, not divided by a0.
    const auto k = kCoeffs(44100);
    EXPECT_EQ(k[1][0], 1.0);
    EXPECT_EQ(k[1][1], -2.0);
    EXPECT_EQ(k[1][2], 1.0);
}

double sectionGainDb(const BiquadCoeffs& c, double f, double fs) {
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * f / fs); // z^-1
    const auto num = c[0] + c[1] * z + c[2] * z * z;
    const auto den = 1.0 + c[3] * z + c[4] * z * z;
    return 20 * std::log10(std::abs(num / den));
}

TEST(KCoeffs, CascadeGainAt48k) {
    const struct {
        double f, db, tol;
    } cases[] = {{20, -13.3, 0.05}, {100, -1.13, 0.005}, {997, 0.691, 0.0005}, {10000, 4.04, 0.005}};
    const auto k = kCoeffs(48000);
    for (const auto& c : cases)
        EXPECT_NEAR(sectionGainDb(k[0], c.f, 48000) + sectionGainDb(k[1], c.f, 48000), c.db, c.tol)
            << c.f << " Hz";
    EXPECT_EQ(k[1][0] + k[1][1] + k[1][2], 0.0); // zero gain at DC
}

TEST(KCoeffs, StableAndFiniteAtTheLowestRates) {
    for (double fs : {8000.0, 11025.0, 384000.0}) {
        for (const auto& c : kCoeffs(fs)) {
            // Poles inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
            EXPECT_LT(std::fabs(c[4]), 1.0) << fs;
            EXPECT_LT(std::fabs(c[3]), 1.0 + c[4]) << fs;
        }
        const auto k = kCoeffs(fs);
        Biquad s1(k[0]), s2(k[1]);
        double y = s2.run(s1.run(1.0)); // impulse response dies away
        for (int i = 0; i < 200000; ++i) y = s2.run(s1.run(0.0));
        EXPECT_TRUE(std::isfinite(y));
        EXPECT_LT(std::fabs(y), 1e-12) << fs;
    }
}

TEST(Biquad, TransposedDirectFormIIStepOrder) {
    // Impulse response worked by hand for b = (1, 2, 3), a = (0.5, 0.25):
    // y0 = 1; z1 = 2 - 0.5 = 1.5, z2 = 3 - 0.25 = 2.75; y1 = 1.5; z1 = -0.75 + 2.75 = 2,
    // z2 = -0.375; y2 = 2; z1 = -1 - 0.375 = -1.375, z2 = -0.5; y3 = -1.375.
    Biquad s({1, 2, 3, 0.5, 0.25});
    const double expected[] = {1, 1.5, 2, -1.375};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(s.run(i == 0 ? 1.0 : 0.0), expected[i]) << i;

    Biquad quiet(kCoeffs(48000)[0]);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(quiet.run(0.0), 0.0);
}

} // namespace
} // namespace selvo
