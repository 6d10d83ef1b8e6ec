#include "dsp/compressor.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace selvo {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2;
constexpr int kDivision = 32; // frames per envelope update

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

double CompressorCurve::knee_(double x) const {
    if (x < linThr) return x;
    return linThr + (1.0 - std::exp(-k * (x - linThr))) / k;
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
        c.k = 5;
        for (int i = 0; i < 15; ++i) {
            const double slope = (toDb(c.knee_(x1)) - toDb(c.knee_(x0))) / dx;
            if (slope < target)
                upper = c.k;
            else
                lower = c.k;
            c.k = std::sqrt(lower * upper);
        }
        c.yEndDb = toDb(c.knee_(c.kneeEnd));
    } else {
        c.yEndDb = thresholdDb; // the knee is empty: the ratio line starts at the threshold
    }
    c.makeup = std::pow(1.0 / c(1.0), 0.6);
    return c;
}

double CompressorCurve::operator()(double x) const {
    if (x < kneeEnd) return knee_(x);
    return fromDb(yEndDb + (toDb(x) - kneeEndDb) / ratio);
}

double CompressorCurve::attenuation(double x) const {
    if (x < linThr) return 1.0;
    if (x < kneeEnd) return knee_(x) / x;
    const double xDb = toDb(x);
    return fromDb((yEndDb - kneeEndDb) + (xDb - kneeEndDb) / ratio - (xDb - kneeEndDb));
}

DynamicsCompressor::DynamicsCompressor(double sampleRate)
    : threshold(sampleRate, -24, -100, 0), knee(sampleRate, 30, 0, 40), ratio(sampleRate, 12, 1, 20),
      attack(sampleRate, 0.003, 0, 1), release(sampleRate, 0.25, 0, 1), fs_(sampleRate),
      P_(static_cast<int>(std::floor(0.006 * sampleRate))),
      dl_(static_cast<std::size_t>(std::max(P_, 1)), 0.0f),
      dr_(static_cast<std::size_t>(std::max(P_, 1)), 0.0f), curve_(CompressorCurve::make(-24, 30, 12)),
      meterRelease_(1.0 - std::exp(-1.0 / (0.325 * sampleRate))) {}

void DynamicsCompressor::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const double thr = threshold.advance(n), kn = knee.advance(n), ra = ratio.advance(n);
    const double atk = attack.advance(n), rel = release.advance(n);
    if (thr != curve_.thr || kn != curve_.knee || ra != curve_.ratio)
        curve_ = CompressorCurve::make(thr, kn, ra);

    const double attackFrames = std::max(0.001, atk) * fs_;
    const double releaseFrames = rel * fs_;
    const double satReleaseFrames = 0.0025 * fs_;
    const double makeup = curve_.makeup;

    double lastG = std::nan(""), warped = 0, r = 0;
    float total = 0;
    for (int start = 0; start < n; start += kDivision) {
        const int m = std::min(kDivision, n - start);

        // Envelope rate for this division.
        double desired = detectorAverage_;
        if (!std::isfinite(desired)) desired = 1;
        const double scaledDesired = std::asin(std::clamp(desired, -1.0, 1.0)) / kHalfPi;
        const bool releasing = scaledDesired > g_;
        double diffDb = scaledDesired != 0 ? 20.0 * std::log10(g_ / scaledDesired) : (releasing ? -1 : 1);
        if (!std::isfinite(diffDb)) diffDb = releasing ? -1 : 1;
        double envelopeRate;
        if (releasing) {
            maxAttackDiff_ = -1;
            const double x = 0.25 * (std::clamp(diffDb, -12.0, 0.0) + 12.0);
            const double frames = releaseFrames * releaseShape(x);
            envelopeRate = frames > 0 ? fromDb(5.0 / frames) : HUGE_VAL;
        } else {
            if (maxAttackDiff_ == -1 || diffDb > maxAttackDiff_) maxAttackDiff_ = diffDb;
            const double eff = std::max(0.5, maxAttackDiff_);
            envelopeRate = 1.0 - std::pow(0.25 / eff, 1.0 / attackFrames);
        }

        for (int i = start; i < start + m; ++i) {
            const float xl = inL[i], xr = inR[i];
            float yl = xl, yr = xr;
            if (P_ > 0) {
                const auto at = static_cast<std::size_t>(w_);
                yl = dl_[at];
                yr = dr_[at];
                dl_[at] = xl;
                dr_[at] = xr;
                if (++w_ == P_) w_ = 0;
            }

            const double d = std::max(std::abs(xl), std::abs(xr));
            // The attenuation, and on the ratio line its dB value, which the detector's rate needs.
            double a = 1.0, aDb = 0.0;
            bool haveDb = true;
            if (!(d <= 0.0001) && !(d < curve_.linThr)) { // a NaN peak takes the ratio line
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
                g_ += (scaledDesired - g_) * envelopeRate;
            else
                g_ = std::min(1.0, g_ * envelopeRate);
            if (!std::isfinite(g_)) g_ = 1;

            // The gain often holds (no reduction, or a settled one): reuse its sine and dB.
            if (g_ != lastG) {
                lastG = g_;
                warped = std::sin(kHalfPi * g_);
                total = static_cast<float>(makeup * warped);
                r = toDbFast(warped);
            }
            outL[i] = yl * total;
            outR[i] = yr * total;

            if (r < meter_)
                meter_ = r;
            else
                meter_ += (r - meter_) * meterRelease_;
        }
        detectorAverage_ = flushed(detectorAverage_);
        g_ = flushed(g_);
    }
    reduction_ = std::min(0.0, meter_);
}

} // namespace selvo
