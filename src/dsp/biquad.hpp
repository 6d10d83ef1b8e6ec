#pragma once
// One second-order section (transposed direct form II, 64-bit) and the K-weighting generator.
#include <array>

namespace selvo {

using BiquadCoeffs = std::array<double, 5>; // b0, b1, b2, a1, a2 (a0 = 1)

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;

    Biquad() = default;
    explicit Biquad(const BiquadCoeffs& c) : b0(c[0]), b1(c[1]), b2(c[2]), a1(c[3]), a2(c[4]) {}

    double run(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// K-weighting of BS.1770 at rate fs: {stage-1 high shelf, stage-2 high pass}.
std::array<BiquadCoeffs, 2> kCoeffs(double fs);

} // namespace selvo
