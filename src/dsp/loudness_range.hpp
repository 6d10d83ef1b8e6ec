#pragma once
// Loudness dynamics of a whole track: the short-term values read every 100 ms, the integrated
// loudness, the loudness range and the level of the loud passages.
#include <cstddef>
#include <vector>

namespace selvo {

struct LoudnessDynamics {
    std::vector<double> shortTerm; // finite short-term values, one per 100 ms from the 3 s mark
    double I = 0;                  // integrated loudness (-inf when no block passes the gates)
    double lra = 0;                // LU: percentile 0.95 - percentile 0.10 of the gated list
    double loud = -70;             // LUFS: percentile 0.9 of the gated list
    double shortTermMax = 0;       // highest short-term value (-inf when none)
    double momentaryMax = 0;       // highest momentary value (-inf when none)
};

// Feeds a fresh LoudnessMeter exactly one hop at a time (a trailing partial hop is not fed).
LoudnessDynamics loudnessDynamics(const float* L, const float* R, std::size_t n, double sr);

} // namespace selvo
