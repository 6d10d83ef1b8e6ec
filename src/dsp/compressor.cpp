#include "dsp/compressor.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace selvo {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2;
constexpr int kDivision = 32;               // frames per envelope update
constexpr double kPreDelaySeconds = 0.006;  // whole frames of it
constexpr double kDetectorRelease = 0.0025; // s, the detector's saturation release
constexpr double kMeterRelease = 0.325;     // s, time constant of the reduction meter's release
constexpr double kDetectorFloor = 0.0001;   // -80 dB: quieter peaks are not compressed
constexpr double kMakeupExponent = 0.6;

double toDb(double x) {
    return x > 0 ? 20.0 * std::log10(x) : -1000.0;
}
double fromDb(double db) {
    return std::pow(10.0, db / 20.0);
}
// The same conversions through the natural logarithm and exponential, which cost less than log10
// and pow; they differ from the above only in the last bits. Used per sample, never in the curve's
// fitting.
double toDbFast(double x) {
    return x > 0 ? (20.0 / std::numbers::ln10) * std::log(x) : -1000.0;
}
double fromDbFast(double db) {
    return std::exp(db * (std::numbers::ln10 / 20.0));
}

double flushed(double v) {
    return std::abs(v) < DBL_MIN ? 0.0 : v;
}

// Release length as a fraction of the release time, x in [0, 3] for -12 .. 0 dB of difference.
double releaseShape(double x) {
    return 0.09 + x * (0.0059887502 + x * (0.0504095134 + x * (0.0126554169 + x * 0.0009463194)));
}

} // namespace

double CompressorCurve::kneeSegment(double x) const {
    if (x < linThr) return x;
    return linThr + (1.0 - std::exp(-sharpness * (x - linThr))) / sharpness;
}

CompressorCurve CompressorCurve::make(double thresholdDb, double kneeDb, double r) {
    CompressorCurve c;
    c.thr = thresholdDb;
    c.knee = kneeDb;
    c.ratio = r;
    c.linThr = fromDb(thresholdDb);
    c.kneeEndDb = thresholdDb + kneeDb;
    c.kneeEnd = fromDb(c.kneeEndDb);
    if (kneeDb > 0) {
        // Geometric bisection for the knee sharpness whose dB slope at the knee's end is 1/ratio.
        const double target = 1.0 / r;
        const double x0 = c.kneeEnd, x1 = c.kneeEnd * 1.001;
        const double dx = toDb(x1) - toDb(x0);
        double lower = 0.1, upper = 10000;
        c.sharpness = 5;
        for (int i = 0; i < 15; ++i) {
            const double slope = (toDb(c.kneeSegment(x1)) - toDb(c.kneeSegment(x0))) / dx;
            if (slope < target)
                upper = c.sharpness;
            else
                lower = c.sharpness;
            c.sharpness = std::sqrt(lower * upper);
        }
        c.yEndDb = toDb(c.kneeSegment(c.kneeEnd));
    } else {
        c.yEndDb = thresholdDb; // the knee is empty: the ratio line starts at the threshold
    }
    c.makeup = std::pow(1.0 / c(1.0), kMakeupExponent);
    return c;
}

double CompressorCurve::operator()(double x) const {
    if (x < kneeEnd) return kneeSegment(x);
    return fromDb(yEndDb + (toDb(x) - kneeEndDb) / ratio);
}

double CompressorCurve::attenuation(double x) const {
    if (x < linThr) return 1.0;
    if (x < kneeEnd) return kneeSegment(x) / x;
    const double xDb = toDb(x);
    return fromDb((yEndDb - kneeEndDb) + (xDb - kneeEndDb) / ratio - (xDb - kneeEndDb));
}

DynamicsCompressor::DynamicsCompressor(double sampleRate)
    : threshold(sampleRate, -24, -100, 0), knee(sampleRate, 30, 0, 40), ratio(sampleRate, 12, 1, 20),
      attack(sampleRate, 0.003, 0, 1), release(sampleRate, 0.25, 0, 1), fs_(sampleRate),
      preDelay_(static_cast<int>(std::floor(kPreDelaySeconds * sampleRate))),
      delayL_(static_cast<std::size_t>(std::max(preDelay_, 1)), 0.0f),
      delayR_(static_cast<std::size_t>(std::max(preDelay_, 1)), 0.0f),
      curve_(CompressorCurve::make(-24, 30, 12)),
      meterReleaseRate_(1.0 - std::exp(-1.0 / (kMeterRelease * sampleRate))) {}

void DynamicsCompressor::reset() noexcept {
    std::fill(delayL_.begin(), delayL_.end(), 0.0f);
    std::fill(delayR_.begin(), delayR_.end(), 0.0f);
    delayPos_ = 0;
    detectorAverage_ = 1;
    envelope_ = 1;
    maxAttackDiffDb_ = 0;
    attacking_ = false;
    meteredDb_ = 0;
    reduction_ = 0;
}

void DynamicsCompressor::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const double thr = threshold.advance(n), kn = knee.advance(n), ra = ratio.advance(n);
    const double atk = attack.advance(n), rel = release.advance(n);
    if (thr != curve_.thr || kn != curve_.knee || ra != curve_.ratio)
        curve_ = CompressorCurve::make(thr, kn, ra);

    const double attackFrames = std::max(0.001, atk) * fs_;
    const double releaseFrames = rel * fs_;
    const double satReleaseFrames = kDetectorRelease * fs_;
    const double makeup = curve_.makeup;

    double lastG = std::nan(""), warped = 0, r = 0;
    float total = 0;
    for (int start = 0; start < n; start += kDivision) {
        const int m = std::min(kDivision, n - start);

        // Envelope rate for this division.
        double desired = detectorAverage_;
        if (!std::isfinite(desired)) desired = 1;
        const double scaledDesired = std::asin(std::clamp(desired, -1.0, 1.0)) / kHalfPi;
        const bool releasing = scaledDesired > envelope_;
        double diffDb =
            scaledDesired != 0 ? 20.0 * std::log10(envelope_ / scaledDesired) : (releasing ? -1 : 1);
        if (!std::isfinite(diffDb)) diffDb = releasing ? -1 : 1;
        double envelopeRate;
        if (releasing) {
            attacking_ = false;
            const double x = 0.25 * (std::clamp(diffDb, -12.0, 0.0) + 12.0);
            const double frames = releaseFrames * releaseShape(x);
            envelopeRate = frames > 0 ? fromDb(5.0 / frames) : HUGE_VAL;
        } else {
            // Here the envelope is at or above its target: diffDb >= 0.
            if (!attacking_ || diffDb > maxAttackDiffDb_) maxAttackDiffDb_ = diffDb;
            attacking_ = true;
            const double eff = std::max(0.5, maxAttackDiffDb_);
            envelopeRate = 1.0 - std::pow(0.25 / eff, 1.0 / attackFrames);
        }

        for (int i = start; i < start + m; ++i) {
            const float xl = inL[i], xr = inR[i];
            float yl = xl, yr = xr;
            if (preDelay_ > 0) {
                const auto at = static_cast<std::size_t>(delayPos_);
                yl = delayL_[at];
                yr = delayR_[at];
                delayL_[at] = xl;
                delayR_[at] = xr;
                if (++delayPos_ == preDelay_) delayPos_ = 0;
            }

            const double d = std::max(std::abs(xl), std::abs(xr));
            // The attenuation, and on the ratio line its dB value, which the detector's rate needs.
            double a = 1.0, aDb = 0.0;
            bool haveDb = true;
            if (!(d <= kDetectorFloor) && !(d < curve_.linThr)) { // a NaN peak takes the ratio line
                if (d < curve_.kneeEnd) {
                    a = curve_.attenuation(d);
                    haveDb = false;
                } else {
                    const double over = toDbFast(d) - curve_.kneeEndDb;
                    aDb = (curve_.yEndDb - curve_.kneeEndDb) + over / curve_.ratio - over;
                    a = fromDbFast(aDb);
                }
            }
            if (a > detectorAverage_) {
                if (!haveDb) aDb = toDbFast(a);
                const double rate = fromDbFast(std::max(2.0, -aDb) / satReleaseFrames) - 1.0;
                detectorAverage_ += (a - detectorAverage_) * rate;
            } else {
                detectorAverage_ = a;
            }
            detectorAverage_ = std::min(1.0, detectorAverage_);
            if (!std::isfinite(detectorAverage_)) detectorAverage_ = 1;

            if (envelopeRate < 1)
                envelope_ += (scaledDesired - envelope_) * envelopeRate;
            else
                envelope_ = std::min(1.0, envelope_ * envelopeRate);
            if (!std::isfinite(envelope_)) envelope_ = 1;

            // The gain often holds (no reduction, or a settled one): reuse its sine and dB.
            if (envelope_ != lastG) {
                lastG = envelope_;
                warped = std::sin(kHalfPi * envelope_);
                total = static_cast<float>(makeup * warped);
                r = toDbFast(warped);
            }
            outL[i] = yl * total;
            outR[i] = yr * total;

            if (r < meteredDb_)
                meteredDb_ = r;
            else
                meteredDb_ += (r - meteredDb_) * meterReleaseRate_;
        }
        detectorAverage_ = flushed(detectorAverage_);
        envelope_ = flushed(envelope_);
    }
    reduction_ = std::min(0.0, meteredDb_);
}

} // namespace selvo
