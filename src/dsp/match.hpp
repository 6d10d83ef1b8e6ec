#pragma once
// The level-match processor (`selvo-match`): follows the K-weighted power of the master and of
// the untouched source side by side (3 s followers) and reports both about 10 times a second.
#include "loudness.hpp"

#include <cstddef>

namespace selvo {

struct MatchReport {
    double w = 0; // master K-weighted power (mean square, both channels summed)
    double d = 0; // source K-weighted power
};

class SelvoMatch {
  public:
    static constexpr double kTau = 3.0; // follower time constant, s
    static constexpr std::size_t kQuantum = 128;

    explicit SelvoMatch(double sampleRate);

    // One render quantum of n frames. A null left pointer means that input carries no channels;
    // then neither follower moves. A null right pointer means mono (right = left). The quantum
    // counts as 128 frames for the report cadence whatever n is. Returns true when a report is
    // due; it is then in report().
    bool process(const float* mL, const float* mR, const float* sL, const float* sR, std::size_t n);

    const MatchReport& report() const { return rep_; }
    int post() const { return post_; }

  private:
    KLevel w_, d_;
    int post_;
    std::size_t c_ = 0;
    MatchReport rep_;
};

} // namespace selvo
