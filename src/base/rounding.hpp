#pragma once
// Rounding to the nearest integer with halves upward: the rule for sizes derived from a sample
// rate (44100 Hz x 5 ms = 220.5 -> 221) and for numbers shown rounded.
#include <cmath>

namespace selvo {

// Nearest integer, halves toward positive infinity (2.5 -> 3, -2.5 -> -2).
inline double roundHalfUp(double x) {
    if (!std::isfinite(x)) return x;
    const double f = std::floor(x);
    return (x - f >= 0.5) ? f + 1 : f; // x - floor(x) is exact for every double
}

// Frames in 1/perSecond of a second: framesPer(44100, 30) = 1470, framesPer(44100, 200) = 221.
inline int framesPer(double sampleRate, double perSecond) {
    return static_cast<int>(roundHalfUp(sampleRate / perSecond));
}

} // namespace selvo
