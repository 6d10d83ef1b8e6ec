/*
 * Feeds master and source to two power followers and copies both powers into one report at a
 * cadence counted in calls.
 */
#include "match.hpp"

#include "base/rounding.hpp"

namespace selvo {

SelvoMatch::SelvoMatch(double sampleRate)
    : w_(sampleRate, kTau), d_(sampleRate, kTau), post_(framesPer(sampleRate, 10)) {}

bool SelvoMatch::process(const float* mL, const float* mR, const float* sL, const float* sR, std::size_t n) {
    if (mL != nullptr && sL != nullptr) {
        w_.process(mL, mR != nullptr ? mR : mL, n);
        d_.process(sL, sR != nullptr ? sR : sL, n);
    }
    c_ += kQuantum;
    if (c_ < static_cast<std::size_t>(post_)) return false;
    // The overshoot is dropped: with post_ at 4800, the 38th call reports at 4864 and counting
    // restarts from 0.
    c_ = 0;
    rep_ = {w_.ms, d_.ms};
    return true;
}

} // namespace selvo
