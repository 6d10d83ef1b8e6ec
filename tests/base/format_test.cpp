/*
 * Pins the exact text of the number formatters, mostly through tables of a value and its expected
 * string. The chosen values sit where rounding meets a change of sign, unit or precision, since
 * that is where a small change in the code would show.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace selvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    double v;
    const char* text;
};

TEST(Format, ToFixedRoundsExactHalvesAwayFromZero) {
    // The stored binary value decides: 0.25 is an exact half and moves away from zero, while 0.35
    // is stored slightly low and goes down. -0.04 keeps its sign after rounding, but -0.0 loses
    // it.
    const Case cases[] = {{0.25, "0.3"},    {2.5, "2.5"},  {-0.25, "-0.3"},
                          {0.35, "0.3"}, // 0.35 is below .35
                          {-0.04, "-0.0"},  {-0.0, "0.0"}, {9.96, "10.0"},
                          {-9.96, "-10.0"}, {1e-9, "0.0"}, {123456.75, "123456.8"}};
    for (const auto& c : cases) EXPECT_EQ(toFixed(c.v, 1), c.text) << c.v;
    EXPECT_EQ(toFixed(0.125, 2), "0.13");
    EXPECT_EQ(toFixed(2.5, 0), "3");
    EXPECT_EQ(toFixed(-2.5, 0), "-3");
}

TEST(Format, RoundHalfUpAndPlainNumbers) {
    EXPECT_EQ(roundHalfUp(2.5), 3);
    // Halves go upward here, not away from zero as in toFixed.
    EXPECT_EQ(roundHalfUp(-2.5), -2);
    // The largest double below 0.5. Adding 0.5 to it gives exactly 1, so a plain floor(x + 0.5)
    // would return 1.
    EXPECT_EQ(roundHalfUp(0.49999999999999994), 0);
    EXPECT_EQ(plainNumber(-14), "-14");
    EXPECT_EQ(plainNumber(-9.5), "-9.5");
    EXPECT_EQ(plainNumber(0.1), "0.1");
    EXPECT_EQ(plainNumber(-0.0), "0");
    // In sentences the minus sign is the typographic one.
    EXPECT_EQ(shownNumber(-2.5), "\u22122.5");
    EXPECT_EQ(shownNumber(48000), "48000");
    EXPECT_EQ(shownNumber(0.001), "0.001");
}

TEST(Format, FmtTime) {
    // 119.96 has to be rounded before it is split, or it would read 01:60.0. Minutes simply grow
    // past two digits.
    const Case cases[] = {{0, "00:00.0"},      {5.25, "00:05.3"},  {65, "01:05.0"},
                          {119.96, "02:00.0"}, {6000, "100:00.0"}, {205.4, "03:25.4"}};
    for (const auto& c : cases) EXPECT_EQ(fmtTime(c.v), c.text) << c.v;
}

TEST(Format, FmtL) {
    // The floor is tested before rounding: -70 gives a dash, while -69.96 still prints as -70.0.
    const Case cases[] = {{-9.96, "-10.0"}, {-14.04, "-14.0"}, {-70, "—"},   {-69.96, "-70.0"},
                          {-kInf, "—"},     {kInf, "—"},       {0.04, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(fmtL(c.v), c.text) << c.v;
    EXPECT_EQ(fmtL(std::numeric_limits<double>::quiet_NaN()), "—");
}

TEST(Format, FHzFDbFMs) {
    // The unit is also picked before rounding, so 999.6 reads 1000 and not 1.00k.
    const Case hz[] = {{11000, "11.0k"}, {1200, "1.20k"},  {90, "90"}, {99.6, "100"},
                       {999.6, "1000"},  {10000, "10.0k"}, {20, "20"}};
    for (const auto& c : hz) EXPECT_EQ(fHz(c.v), c.text) << c.v;
    // The plus sign depends on the unrounded value: 0.05 prints as 0.1 without one, 0.06 with one.
    const Case db[] = {{1.2, "+1.2 dB"}, {0, "0.0 dB"},     {-3, "-3.0 dB"},
                       {0.05, "0.1 dB"}, {0.06, "+0.1 dB"}, {-0.04, "-0.0 dB"}};
    for (const auto& c : db) EXPECT_EQ(fDb(c.v), c.text) << c.v;
    // Below 10 one decimal is kept, so 9.96 reads 10.0 while 10 reads 10.
    const Case ms[] = {{4.5, "4.5 ms"}, {250, "250 ms"}, {9.96, "10.0 ms"}, {10, "10 ms"}, {120.5, "121 ms"}};
    for (const auto& c : ms) EXPECT_EQ(fMs(c.v), c.text) << c.v;
}

} // namespace
} // namespace selvo
