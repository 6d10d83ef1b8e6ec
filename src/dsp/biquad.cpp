#include "dsp/biquad.hpp"

#include <cmath>
#include <numbers>

namespace selvo {

std::array<BiquadCoeffs, 2> kCoeffs(double fs) {
    constexpr double pi = std::numbers::pi;

    // Stage 1: the BS.1770 high shelf, +4 dB above about 1.7 kHz.
    const double f1 = 1681.974450955533, g1 = 3.999843853973347, q1 = 0.7071752369554196;
    const double k1 = std::tan(pi * f1 / fs);
    const double vh = std::pow(10.0, g1 / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a01 = 1.0 + k1 / q1 + k1 * k1;
    const BiquadCoeffs s1{(vh + vb * k1 / q1 + k1 * k1) / a01, 2.0 * (k1 * k1 - vh) / a01,
                          (vh - vb * k1 / q1 + k1 * k1) / a01, 2.0 * (k1 * k1 - 1.0) / a01,
                          (1.0 - k1 / q1 + k1 * k1) / a01};

    // Stage 2: the RLB high pass near 38 Hz; its numerator stays 1, -2, 1 (not normalised).
    const double f2 = 38.13547087602444, q2 = 0.5003270373238773;
    const double k2 = std::tan(pi * f2 / fs);
    const double a02 = 1.0 + k2 / q2 + k2 * k2;
    const BiquadCoeffs s2{1.0, -2.0, 1.0, 2.0 * (k2 * k2 - 1.0) / a02, (1.0 - k2 / q2 + k2 * k2) / a02};

    return {s1, s2};
}

} // namespace selvo
