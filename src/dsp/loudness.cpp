/*
 * Turns stereo samples into momentary, short-term and gated integrated loudness, and follows
 * K-weighted power with a one-pole average. LoudnessMeter::process filters both channels and sums
 * their squares; each full step goes to pushHop, which updates M and S and files the newest gating
 * block in a bin by value. integrated then works from the bins and running sums alone, so it can
 * be called between any two feeds. Filter state and the unfinished step outlive a call, so the way
 * a signal is cut into calls does not matter.
 */
#include "dsp/loudness.hpp"

#include "base/rounding.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace selvo {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The absolute gate, -70 LUFS, as a mean square.
const double kAbsGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
const std::int64_t kAbsGateKey = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(kAbsGate) >> 48);

// One K-weighted channel: stage 1 then stage 2, with the state held in locals by the caller.
struct KChannel {
    Biquad s1, s2;
    double run(double x) { return s2.run(s1.run(x)); }
};

} // namespace

double lufsOf(double ms) {
    return ms > 0 ? -0.691 + 10.0 * std::log10(ms) : kNegInf;
}

LoudnessMeter::LoudnessMeter(double fs, std::size_t listCapacity) : LoudnessMeter(fs) {
    listCapacity_ = listCapacity;
    reserve(listCapacity);
}

// f_ holds left stage 1, left stage 2, right stage 1, right stage 2, the order process loads and
// stores. hop is at least 1, since process divides by it and needs it to advance.
LoudnessMeter::LoudnessMeter(double fs)
    : M(kNegInf), S(kNegInf), hop(std::max(1, framesPer(fs, 10))),
      listCapacity_(std::numeric_limits<std::size_t>::max()), bins_(kBins) {
    const auto k = kCoeffs(fs);
    f_[0] = Biquad(k[0]);
    f_[1] = Biquad(k[1]);
    f_[2] = Biquad(k[0]);
    f_[3] = Biquad(k[1]);
}

int LoudnessMeter::binOf(double ms) {
    // For positive doubles the bit pattern grows with the value: the exponent and the top four
    // bits of the mantissa give 16 bins per octave, counted from the absolute gate's bin.
    const auto key = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(ms) >> 48) - kAbsGateKey;
    // Doubling ms raises the key by 16, so 1024 bins span 64 octaves from the gate up; lower
    // values land in bin 0, higher ones in the last.
    return static_cast<int>(std::clamp<std::int64_t>(key, 0, kBins - 1));
}

void LoudnessMeter::process(const float* L, const float* R, std::size_t n) {
    KChannel l{f_[0], f_[1]}, r{f_[2], f_[3]};
    double acc = acc_;
    int cnt = cnt_;
    std::size_t i = 0;
    while (i < n) {
        // Run to the end of the step in progress (or of the input) without a test per sample.
        const std::size_t todo = std::min(n - i, static_cast<std::size_t>(hop - cnt));
        for (std::size_t k = 0; k < todo; ++k) {
            const double yl = l.run(L[i + k]);
            const double yr = r.run(R[i + k]);
            acc += yl * yl + yr * yr;
        }
        i += todo;
        cnt += static_cast<int>(todo);
        if (cnt == hop) {
            pushHop(acc / hop);
            acc = 0;
            cnt = 0;
        }
    }
    // The filters ran on copies; without this write-back the next call would resume from stale
    // state.
    f_[0] = l.s1;
    f_[1] = l.s2;
    f_[2] = r.s1;
    f_[3] = r.s2;
    acc_ = acc;
    cnt_ = cnt;
}

void LoudnessMeter::pushHop(double ms) {
    // A ring of the last 30 steps: once full, the oldest is overwritten and the head moves on, so
    // at(nh - 1) stays the newest.
    if (hopsCount_ < 30) {
        hops_[(hopsHead_ + hopsCount_) % 30] = ms;
        ++hopsCount_;
    } else {
        hops_[hopsHead_] = ms;
        hopsHead_ = (hopsHead_ + 1) % 30;
    }
    const auto at = [&](int k) { return hops_[(hopsHead_ + k) % 30]; }; // k = 0: the oldest
    const int nh = hopsCount_;

    if (nh >= 4) {
        const double m = (at(nh - 1) + at(nh - 2) + at(nh - 3) + at(nh - 4)) / 4;
        M = lufsOf(m);
        // Taken before the push, so it is the position the block gets if it is listed.
        const auto index = static_cast<std::uint32_t>(blocks_.size());
        const bool listed = blocks_.size() < listCapacity_;
        if (listed) {
            blocks_.push_back(m);
            nextInBin_.push_back(kNone);
        }
        // Quieter blocks stay in blocks_ but enter no sum, bin or chain.
        if (m > kAbsGate) {
            absSum_ += m;
            ++absCount_;
            Bin& b = bins_[static_cast<std::size_t>(binOf(m))];
            b.sum += m;
            ++b.count;
            if (!listed) {
                b.unlistedSum += m;
                ++b.unlistedCount;
            } else {
                if (b.tail == kNone)
                    b.head = index;
                else
                    nextInBin_[b.tail] = index;
                b.tail = index;
            }
        }
    }

    if (nh == 30) {
        double s = 0;
        for (int k = 0; k < 30; ++k) s += at(k);
        S = lufsOf(s / nh);
    } else {
        S = kNegInf;
    }
}

double LoudnessMeter::integrated() const {
    if (absCount_ == 0) return kNegInf;
    // A tenth of the mean power is 10 LU below it. Blocks of 0.1 and 0.001 average 0.0505, so the
    // gate is 0.00505: the second drops out and the result is lufsOf(0.1), or -10.691.
    const double rel = (absSum_ / static_cast<double>(absCount_)) * 0.1;
    const double gate = std::max(kAbsGate, rel); // strictly above both gates
    const int g = binOf(gate);

    // Listed blocks of the gate's own bin are compared one by one; every bin above passes whole.
    const Bin& own = bins_[static_cast<std::size_t>(g)];
    double sum = 0;
    std::size_t count = 0;
    for (std::uint32_t k = own.head; k != kNone; k = nextInBin_[k]) {
        if (blocks_[k] > gate) {
            sum += blocks_[k];
            ++count;
        }
    }
    // Unlisted blocks have no single values left to compare, so they pass or fail as one group.
    if (own.unlistedCount > 0 && own.unlistedSum / own.unlistedCount > gate) {
        sum += own.unlistedSum;
        count += own.unlistedCount;
    }
    // binOf never decreases as its input grows, so a block in a higher bin is above the gate and
    // one in a lower bin is below it.
    for (int b = g + 1; b < kBins; ++b) {
        sum += bins_[static_cast<std::size_t>(b)].sum;
        count += bins_[static_cast<std::size_t>(b)].count;
    }
    return count > 0 ? lufsOf(sum / static_cast<double>(count)) : kNegInf;
}

// With this coefficient a jump in power is followed to about 63% after tau seconds.
KLevel::KLevel(double fs, double tau) : a(1.0 - std::exp(-1.0 / (tau * fs))) {
    const auto k = kCoeffs(fs);
    f_[0] = Biquad(k[0]);
    f_[1] = Biquad(k[1]);
    f_[2] = Biquad(k[0]);
    f_[3] = Biquad(k[1]);
}

void KLevel::process(const float* L, const float* R, std::size_t n) {
    KChannel l{f_[0], f_[1]}, r{f_[2], f_[3]};
    double m = ms;
    for (std::size_t i = 0; i < n; ++i) {
        const double yl = l.run(L[i]);
        const double yr = r.run(R[i]);
        m = m + a * (yl * yl + yr * yr - m);
    }
    f_[0] = l.s1;
    f_[1] = l.s2;
    f_[2] = r.s1;
    f_[3] = r.s2;
    ms = m;
}

double measureLUFS(const float* L, const float* R, std::size_t n, double sr) {
    LoudnessMeter meter(sr);
    // One block at most per step, so the lists never regrow here. A trailing partial step is not
    // counted, and fewer than four whole steps give -inf.
    meter.reserve(n / static_cast<std::size_t>(meter.hop) + 1);
    meter.process(L, R, n);
    return meter.integrated();
}

} // namespace selvo
