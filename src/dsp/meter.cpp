#include "meter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace selvo {

LoudnessMeter SelvoMeter::makeLoudness(double sampleRate) {
    LoudnessMeter lm(sampleRate);
    lm.reserve(kReservedBlocks);
    return lm;
}

SelvoMeter::SelvoMeter(double sampleRate)
    : fs_(sampleRate), bank_(tpPhases()), dec_(std::exp(-1.0 / (0.3 * sampleRate))),
      post_(framesPer(sampleRate, 30)), lm_(makeLoudness(sampleRate)) {}

void SelvoMeter::clearWindow() {
    pl_ = pr_ = sl_ = sr_ = 0;
    n_ = c_ = 0;
}

void SelvoMeter::reset() {
    LoudnessMeter fresh = makeLoudness(fs_);
    resetWith(fresh);
}

void SelvoMeter::resetWith(LoudnessMeter& fresh) {
    std::swap(lm_, fresh);
    tp_ = {0, 0};
    clearWindow();
    cLR_ = cLL_ = cRR_ = 0;
}

bool SelvoMeter::process(const float* L, const float* R, std::size_t n) {
    if (L == nullptr) return false;
    if (R == nullptr) R = L;
    lm_.process(L, R, n);
    double pl = pl_, pr = pr_, sl = sl_, sr = sr_;
    double cLR = cLR_, cLL = cLL_, cRR = cRR_;
    double tl = tp_[0], tr = tp_[1];
    const double dec = dec_;
    for (std::size_t i = 0; i < n; ++i) {
        const double l = L[i], r = R[i];
        pl = std::max(pl, std::abs(l));
        pr = std::max(pr, std::abs(r));
        sl += l * l;
        sr += r * r;
        cLR = cLR * dec + l * r;
        cLL = cLL * dec + l * l;
        cRR = cRR * dec + r * r;
        ring_.push(L[i], R[i]);
        tl = std::max(tl, bank_.maxAbs(ring_.h0.data() + ring_.hp));
        tr = std::max(tr, bank_.maxAbs(ring_.h1.data() + ring_.hp));
    }
    pl_ = pl, pr_ = pr, sl_ = sl, sr_ = sr;
    cLR_ = cLR, cLL_ = cLL, cRR_ = cRR;
    tp_ = {tl, tr};
    n_ += n;
    c_ += n;
    if (c_ < static_cast<std::size_t>(post_)) return false;

    snap_.M = lm_.M;
    snap_.S = lm_.S;
    snap_.I = lm_.integrated();
    snap_.tp = tp_;
    snap_.pk = {pl_, pr_};
    const double nn = static_cast<double>(n_);
    snap_.rms = {std::sqrt(sl_ / nn), std::sqrt(sr_ / nn)};
    snap_.corr = (cLL_ > 1e-9 && cRR_ > 1e-9) ? cLR_ / std::sqrt(cLL_ * cRR_) : 0.0;
    clearWindow();
    return true;
}

} // namespace selvo
