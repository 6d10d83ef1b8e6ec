#include "dsp/limiter.hpp"

#include "base/rounding.hpp"
#include "dsp/db.hpp"

#include <algorithm>
#include <cmath>

namespace selvo {

namespace {

// The look-ahead: 5 ms (framesPer(rate, 200) frames).
constexpr double kLookAheadsPerSecond = 200;
// Reports of the lowest gain: 30 a second.
constexpr double kReportsPerSecond = 30;
// The threshold the estimate is held under, as a fraction of the ceiling (0.991, about 0.08 dB
// under it): room for the estimate's own error (0.01 dB) and for the float rounding of gains.
constexpr double kThresholdOfCeiling = 0.991;
// The band limit is used when the window left after it is still this long (1 ms at 48 kHz;
// below about 16 kHz it is not).
constexpr int kMinWindow = 2 * TpFine::kTaps;

// An overflowed or absurd input (a gain of +1000 dB upstream) is limited like a very loud one.
float safeSample(float x) {
    constexpr float kHuge = 1e30f;
    return x == x ? std::clamp(x, -kHuge, kHuge) : 0.0f;
}

// The window that fills the latency once the band limit and the estimate's own delay are paid.
int windowFor(int latency, int bandDelay) {
    return std::max(1, latency - bandDelay - TpFine::kCentre + 1);
}

int bandDelayFor(int latency) {
    return windowFor(latency, BandLimit::kDelay) >= kMinWindow ? BandLimit::kDelay : 0;
}

} // namespace

SelvoLimiter::SelvoLimiter(double sampleRate)
    : sampleRate_(sampleRate), latency_(std::max(1, framesPer(sampleRate, kLookAheadsPerSecond))),
      bandDelay_(bandDelayFor(latency_)), window_(windowFor(latency_, bandDelay_)),
      bandedDelay_(latency_ - bandDelay_), reportEvery_(framesPer(sampleRate, kReportsPerSecond)),
      minCapacity_(window_ + 2) {
    for (Channel* c : {&left_, &right_}) {
        c->dry.assign(static_cast<std::size_t>(latency_), 0.0f);
        c->banded.assign(static_cast<std::size_t>(bandedDelay_), 0.0f);
    }
    minRequest_.assign(static_cast<std::size_t>(minCapacity_), 0.0f);
    minFrame_.assign(static_cast<std::size_t>(minCapacity_), 0);
    // Two averages whose lengths add up to window_ + 1: their combined span is window_ frames.
    const int first = (window_ + 1) / 2, second = window_ + 1 - first;
    firstAverage_.values.assign(static_cast<std::size_t>(first), 1.0);
    firstAverage_.sum = first;
    secondAverage_.values.assign(static_cast<std::size_t>(second), 1.0);
    secondAverage_.sum = second;
}

void SelvoLimiter::reset() noexcept {
    for (Channel* c : {&left_, &right_}) {
        std::fill(c->dry.begin(), c->dry.end(), 0.0f);
        std::fill(c->banded.begin(), c->banded.end(), 0.0f);
        c->input.fill(0.0f);
        c->estimate.fill(0.0f);
    }
    dryPos_ = bandedPos_ = 0;
    std::fill(minRequest_.begin(), minRequest_.end(), 0.0f);
    std::fill(minFrame_.begin(), minFrame_.end(), 0);
    minHead_ = minCount_ = 0;
    for (Average* a : {&firstAverage_, &secondAverage_}) {
        std::fill(a->values.begin(), a->values.end(), 1.0);
        a->pos = 0;
        a->sum = static_cast<double>(a->values.size());
    }
    hold_ = 1;
    frame_ = 0;
    lowestGain_ = 1;
    sinceReport_ = 0;
}

void SelvoLimiter::Average::resum() {
    pos = 0;
    sum = 0;
    for (double x : values) sum += x;
}

void SelvoLimiter::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const double ceiling = dbToG(ceiling_);
    const double release = 1.0 - std::exp(-1.0 / (release_ * 0.001 * sampleRate_));
    const bool enabled = enabled_;
    const double threshold = ceiling * kThresholdOfCeiling;
    // The clip bound as a 32-bit sample: the ceiling rounded down, so that no stored output
    // sample lies above the ceiling.
    auto clipF = static_cast<float>(ceiling);
    if (clipF > ceiling) clipF = std::nextafter(clipF, 0.0f);
    const double clip = clipF;

    const auto wrapMin = [this](int pos) { return pos >= minCapacity_ ? pos - minCapacity_ : pos; };

    double peakL[kChunk], peakR[kChunk];
    for (int base = 0; base < n; base += kChunk) {
        const int len = std::min(kChunk, n - base);
        for (int k = 0; k < len; ++k) {
            const float xl = inL ? safeSample(inL[base + k]) : 0.0f;
            left_.input[static_cast<std::size_t>(kBandHist + k)] = xl;
            right_.input[static_cast<std::size_t>(kBandHist + k)] = inR ? safeSample(inR[base + k]) : xl;
        }
        for (Channel* c : {&left_, &right_}) {
            float* to = c->estimate.data() + kEstimateHist;
            if (bandDelay_ > 0)
                band_.filter(c->input.data() + kBandHist, len, to);
            else
                std::copy_n(c->input.data() + kBandHist, len, to);
        }
        if (enabled) {
            // Both channels, every frame of the chunk; except where no position can reach the
            // threshold: there the estimate only has to stay under it, which 0 does.
            float larger[kEstimateHist + kChunk];
            for (int k = 0; k < kEstimateHist + len; ++k)
                larger[k] = std::max(std::fabs(left_.estimate[static_cast<std::size_t>(k)]),
                                     std::fabs(right_.estimate[static_cast<std::size_t>(k)]));
            // Groups of eight frames (the estimate's vector width); consecutive loud groups are
            // estimated in one call.
            const double quiet = threshold / fine_.bound; // a window whose samples all lie under this
            constexpr int kGroup = 8;
            int from = -1; // first frame of the pending run of loud groups
            for (int k = 0;; k += kGroup) {
                bool loud = false;
                if (k < len) {
                    const int count = std::min(kGroup, len - k);
                    float m = 0;
                    for (int j = k; j < k + count + kEstimateHist; ++j) m = std::max(m, larger[j]);
                    loud = !(m < quiet);
                    if (!loud) {
                        std::fill(peakL + k, peakL + k + count, 0.0);
                        std::fill(peakR + k, peakR + k + count, 0.0);
                    }
                }
                if (loud && from < 0) from = k;
                if (!loud && from >= 0) {
                    const int end = std::min(k, len);
                    fine_.framePeaks(left_.estimate.data() + kEstimateHist + from, end - from, peakL + from);
                    fine_.framePeaks(right_.estimate.data() + kEstimateHist + from, end - from, peakR + from);
                    from = -1;
                }
                if (k >= len) break;
            }
        }
        for (int k = 0; k < len; ++k) {
            // The true-peak estimate of the interval that starts TpFine::kCentre frames back.
            const double estimate = enabled ? std::max(peakL[k], peakR[k]) : 0.0;
            const double request = enabled && estimate > threshold ? threshold / estimate : 1.0;

            // The smallest request of frames frame_ - window_ .. frame_: both intervals around
            // the band-limited sample window_ + kCentre - 1 frames back are among them.
            while (minCount_ > 0 && minRequest_[wrapMin(minHead_ + minCount_ - 1)] >= request) --minCount_;
            const int tail = wrapMin(minHead_ + minCount_);
            minRequest_[tail] = static_cast<float>(request);
            minFrame_[tail] = frame_;
            ++minCount_;
            while (minFrame_[minHead_] < frame_ - window_) {
                minHead_ = wrapMin(minHead_ + 1);
                --minCount_;
            }
            // Held at once, released exponentially; then averaged twice within the window, whose
            // every value covers the two intervals of the sample leaving now.
            hold_ = std::min(static_cast<double>(minRequest_[minHead_]), hold_ + (1 - hold_) * release);
            const double gain = std::min(1.0, secondAverage_.push(firstAverage_.push(hold_)));

            const auto ki = static_cast<std::size_t>(k);
            const auto dry = static_cast<std::size_t>(dryPos_), banded = static_cast<std::size_t>(bandedPos_);
            double outLeft = left_.dry[dry], outRight = right_.dry[dry];
            if (enabled) {
                outLeft = std::clamp(left_.banded[banded] * gain, -clip, clip);
                outRight = std::clamp(right_.banded[banded] * gain, -clip, clip);
            }
            left_.dry[dry] = left_.input[kBandHist + ki];
            right_.dry[dry] = right_.input[kBandHist + ki];
            left_.banded[banded] = left_.estimate[kEstimateHist + ki];
            right_.banded[banded] = right_.estimate[kEstimateHist + ki];
            if (++dryPos_ == latency_) dryPos_ = 0;
            if (++bandedPos_ == bandedDelay_) bandedPos_ = 0;
            outL[base + k] = static_cast<float>(outLeft);
            outR[base + k] = static_cast<float>(outRight);

            lowestGain_ = std::min(lowestGain_, gain);
            ++frame_;
        }
        for (Channel* c : {&left_, &right_}) {
            std::copy(c->input.begin() + len, c->input.begin() + len + kBandHist, c->input.begin());
            std::copy(c->estimate.begin() + len, c->estimate.begin() + len + kEstimateHist,
                      c->estimate.begin());
        }
    }

    sinceReport_ += n;
    if (sinceReport_ >= reportEvery_) {
        if (report_) report_(reportUser_, lowestGain_);
        sinceReport_ = 0;
        lowestGain_ = 1;
    }
}

} // namespace selvo
