#pragma once
// Decibel helpers shared by every subsystem.
#include <algorithm>
#include <cmath>

namespace selvo {

inline double dbToG(double db) {
    return std::pow(10.0, db / 20.0);
}

// Silence reads -240 dB: the gain is floored at 1e-12.
inline double gToDb(double g) {
    return 20.0 * std::log10(std::max(g, 1e-12));
}

inline double clamp(double v, double a, double b) {
    return std::max(a, std::min(b, v));
}

} // namespace selvo
