#pragma once
// Loudness dynamics of a whole track: the short-term values read every 100 ms, the integrated
// loudness, the loudness range and the level of the loud passages.
#include "dsp/loudness.hpp"

#include <array>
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

// Reads a fresh LoudnessMeter after every 100 ms step of a signal fed in pieces of any length
// (the pieces are cut at the step boundaries, so the readings do not depend on them).
class ShortTermReader {
  public:
    explicit ShortTermReader(double sr);
    // For processChannels: BS.1770's sum over any number of channels, each K-weighted on its own
    // and its mean square counted weights[c] times (1.41 for the surrounds, 0 leaves one out).
    ShortTermReader(double sr, std::vector<double> weights);
    void process(const float* L, const float* R, std::size_t n);
    // The next n frames of every channel the weights were given for.
    void processChannels(const float* const* channels, std::size_t n);
    void reserve(std::size_t samples); // room for the readings of a signal this long
    // The figures of everything fed so far (a trailing partial step does not count).
    LoudnessDynamics result() const;

  private:
    void readStep(); // after each completed step
    LoudnessMeter meter_;
    std::size_t hop_;
    std::size_t inHop_ = 0; // samples of the step being filled
    LoudnessDynamics d_;
    std::vector<double> weights_;
    std::vector<std::array<Biquad, 2>> kWeighting_; // per channel, for processChannels
    std::vector<double> stepSums_;                  // per channel, K-weighted squares of the step
};

// Feeds a fresh LoudnessMeter exactly one hop at a time (a trailing partial hop is not fed).
// `lra` and `loud` are the track analysis's own: the list gated at I - 20, percentiles by
// floor(p * (len - 1)).
LoudnessDynamics loudnessDynamics(const float* L, const float* R, std::size_t n, double sr);

// The loudness range of EBU Tech 3342 from short-term values read every 100 ms: the values at or
// above -70 LUFS, then those at or above their energy mean less 20 LU, sorted; the 95th less the
// 10th percentile, each taken at index round((len - 1) * p). 0 when no value passes.
double ebuLoudnessRange(const std::vector<double>& shortTerm);

} // namespace selvo
