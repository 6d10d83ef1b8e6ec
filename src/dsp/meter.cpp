/*
 * Gathers peaks, squares and correlation sums sample by sample beside a loudness meter, and
 * publishes them together once a window has filled. The state has three lifetimes: window sums end
 * with each snapshot, the true peak is held until a reset, and the correlation sums fade across
 * windows. A call completes at most one snapshot, at its end.
 */
#include "meter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace selvo {

LoudnessMeter SelvoMeter::makeLoudness(double sampleRate) {
    return LoudnessMeter(sampleRate, kListedBlocks);
}

// The decay shrinks a sample's share of the correlation sums to 1/e after 0.3 s, which is 14400
// samples at 48 kHz.
SelvoMeter::SelvoMeter(double sampleRate)
    : fs_(sampleRate), truePeakPhases_(tpPhases()),
      corrDecay_(std::exp(-1.0 / (kCorrelationMemory * sampleRate))),
      snapshotFrames_(framesPer(sampleRate, kSnapshotsPerSecond)), loudness_(makeLoudness(sampleRate)) {}

void SelvoMeter::clearWindow() {
    peakL_ = peakR_ = sumSqL_ = sumSqR_ = 0;
    windowFrames_ = 0;
}

void SelvoMeter::reset() {
    LoudnessMeter fresh = makeLoudness(fs_);
    // The swap leaves the old meter in the local, so its memory is released on return.
    resetWith(fresh);
}

void SelvoMeter::resetWith(LoudnessMeter& fresh) {
    std::swap(loudness_, fresh);
    truePeak_ = {0, 0};
    clearWindow();
    corrLR_ = corrLL_ = corrRR_ = 0;
}

bool SelvoMeter::process(const float* L, const float* R, std::size_t n) {
    if (L == nullptr) return false;
    if (R == nullptr) R = L;
    loudness_.process(L, R, n);
    // The sums run in locals; the members are written back once per call.
    double peakL = peakL_, peakR = peakR_, sumSqL = sumSqL_, sumSqR = sumSqR_;
    double corrLR = corrLR_, corrLL = corrLL_, corrRR = corrRR_;
    double tpL = truePeak_[0], tpR = truePeak_[1];
    const double decay = corrDecay_;
    for (std::size_t i = 0; i < n; ++i) {
        const double l = L[i], r = R[i];
        peakL = std::max(peakL, std::abs(l));
        peakR = std::max(peakR, std::abs(r));
        sumSqL += l * l;
        sumSqR += r * r;
        corrLR = corrLR * decay + l * r;
        corrLL = corrLL * decay + l * l;
        corrRR = corrRR * decay + r * r;
        truePeakHistory_.push(L[i], R[i]);
        // The push must come first, so that the 12-sample window starting at hp includes sample i.
        tpL = std::max(tpL, truePeakPhases_.maxAbs(truePeakHistory_.h0.data() + truePeakHistory_.hp));
        tpR = std::max(tpR, truePeakPhases_.maxAbs(truePeakHistory_.h1.data() + truePeakHistory_.hp));
    }
    peakL_ = peakL, peakR_ = peakR, sumSqL_ = sumSqL, sumSqR_ = sumSqR;
    corrLR_ = corrLR, corrLL_ = corrLL, corrRR_ = corrRR;
    truePeak_ = {tpL, tpR};
    windowFrames_ += n;
    if (windowFrames_ < static_cast<std::size_t>(snapshotFrames_)) return false;

    snap_.M = loudness_.M;
    snap_.S = loudness_.S;
    snap_.I = loudness_.integrated();
    snap_.tp = truePeak_;
    snap_.pk = {peakL_, peakR_};
    // Windows end on call boundaries: with snapshotFrames_ at 1600 and calls of 128, the 13th
    // closes one at 1664 frames, so the mean divides by the actual length.
    const double frames = static_cast<double>(windowFrames_);
    snap_.rms = {std::sqrt(sumSqL_ / frames), std::sqrt(sumSqR_ / frames)};
    // Correlation is 0 until both channels carry some signal.
    constexpr double kSilentSum = 1e-9;
    // The guard also prevents a division by zero; mono input makes the three sums equal, giving 1.
    snap_.corr =
        (corrLL_ > kSilentSum && corrRR_ > kSilentSum) ? corrLR_ / std::sqrt(corrLL_ * corrRR_) : 0.0;
    clearWindow();
    return true;
}

} // namespace selvo
