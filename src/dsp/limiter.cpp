#include "dsp/limiter.hpp"

#include "base/rounding.hpp"
#include "dsp/db.hpp"

#include <algorithm>
#include <cmath>

namespace selvo {

namespace {

// An overflowed or absurd input (a gain of +1000 dB upstream) is limited like a very loud one.
float safeSample(float x) {
    constexpr float kHuge = 1e30f;
    return x == x ? std::clamp(x, -kHuge, kHuge) : 0.0f;
}

} // namespace

SelvoLimiter::SelvoLimiter(double sampleRate)
    : sampleRate_(sampleRate), L_(std::max(1, framesPer(sampleRate, 200))), S_(L_ + 2),
      post_(framesPer(sampleRate, 30)), d0_(static_cast<std::size_t>(L_)), d1_(static_cast<std::size_t>(L_)),
      qv_(static_cast<std::size_t>(S_)), qi_(static_cast<std::size_t>(S_)),
      rq_(static_cast<std::size_t>(L_ + 1), 1.0f), att_(1.0 - std::exp(-5.0 / L_)) {}

void SelvoLimiter::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const double ceil = dbToG(ceiling_);
    const double rel = 1.0 - std::exp(-1.0 / (release_ * 0.001 * sampleRate_));
    const bool en = enabled_ > 0.5;
    const double tpc = ceil * 0.991; // threshold: about 0.08 dB of margin under the ceiling
    // The clip bound as a 32-bit sample: the ceiling rounded down, so that no stored output
    // sample lies above the ceiling.
    auto clip = static_cast<float>(ceil);
    if (clip > ceil) clip = std::nextafter(clip, 0.0f);
    const double lim = clip;

    // Locals for the loop; written back after the quantum.
    const int L = L_, S = S_;
    float* d0 = d0_.data();
    float* d1 = d1_.data();
    float* qv = qv_.data();
    std::int64_t* qi = qi_.data();
    int w = w_, qh = qh_, qn = qn_, rw = rw_;
    float* rq = rq_.data();
    const int R = L + 1;
    const bool near = L > TpFine::kCentre; // the ring reaches back to both intervals
    std::int64_t i = i_;
    double g = g_, minG = minG_;
    const double att = att_;

    double tpl[kChunk], tpr[kChunk];
    for (int base = 0; base < n; base += kChunk) {
        const int len = std::min(kChunk, n - base);
        for (int k = 0; k < len; ++k) {
            const float xl = inL ? safeSample(inL[base + k]) : 0.0f;
            hl_[static_cast<std::size_t>(kHist + k)] = xl;
            hr_[static_cast<std::size_t>(kHist + k)] = inR ? safeSample(inR[base + k]) : xl;
        }
        if (en) {
            // Both channels, every frame of the chunk; except where no position can reach the
            // threshold: there the estimate only has to stay under it, which 0 does.
            float peak[kHist + kChunk];
            for (int k = 0; k < kHist + len; ++k)
                peak[k] = std::max(std::fabs(hl_[static_cast<std::size_t>(k)]),
                                   std::fabs(hr_[static_cast<std::size_t>(k)]));
            // Groups of eight frames (the estimate's vector width); consecutive loud groups are
            // estimated in one call.
            const double quiet = tpc / fine_.bound; // a window whose samples all lie under this
            constexpr int kGroup = 8;
            int from = -1; // first frame of the pending run of loud groups
            for (int k = 0;; k += kGroup) {
                bool loud = false;
                if (k < len) {
                    const int cnt = std::min(kGroup, len - k);
                    float m = 0;
                    for (int j = k; j < k + cnt + kHist; ++j) m = std::max(m, peak[j]);
                    loud = !(m < quiet);
                    if (!loud) {
                        std::fill(tpl + k, tpl + k + cnt, 0.0);
                        std::fill(tpr + k, tpr + k + cnt, 0.0);
                    }
                }
                if (loud && from < 0) from = k;
                if (!loud && from >= 0) {
                    const int end = std::min(k, len);
                    fine_.framePeaks(hl_.data() + kHist + from, end - from, tpl + from);
                    fine_.framePeaks(hr_.data() + kHist + from, end - from, tpr + from);
                    from = -1;
                }
                if (k >= len) break;
            }
        }
        for (int k = 0; k < len; ++k) {
            const float xl = hl_[static_cast<std::size_t>(kHist + k)],
                        xr = hr_[static_cast<std::size_t>(kHist + k)];
            // The true-peak estimate of the interval from x[i - 12] to x[i - 11].
            const double a = en ? std::max(tpl[k], tpr[k]) : 0.0;
            const double req = en && a > tpc ? tpc / a : 1.0;

            // Minimum queue over the requests of frames i - L .. i (positions wrap at S).
            const auto wrap = [S](int pos) { return pos >= S ? pos - S : pos; };
            while (qn > 0 && qv[wrap(qh + qn - 1)] >= req) --qn;
            const int tail = wrap(qh + qn);
            qv[tail] = static_cast<float>(req);
            qi[tail] = i;
            ++qn;
            while (qi[qh] < i - L) {
                qh = wrap(qh + 1);
                --qn;
            }
            const double m = qv[qh];

            g += (m - g) * (m < g ? att : rel);

            // The sample leaving now, x[i - L], lies between the intervals estimated at frames
            // i - L + 11 and i - L + 12: its gain is at most their requests, whatever the attack
            // managed to follow. (Positions in the ring of the last R requests; -L = 1 mod R.)
            double gain = g;
            rq[rw] = static_cast<float>(req);
            if (near) {
                const int a1 = rw + TpFine::kCentre, a2 = a1 + 1;
                gain = std::min({gain, static_cast<double>(rq[a1 >= R ? a1 - R : a1]),
                                 static_cast<double>(rq[a2 >= R ? a2 - R : a2])});
            }
            if (++rw == R) rw = 0;

            double ol = d0[w], orr = d1[w];
            d0[w] = xl;
            d1[w] = xr;
            if (++w == L) w = 0;
            if (en) {
                ol = std::clamp(ol * gain, -lim, lim);
                orr = std::clamp(orr * gain, -lim, lim);
            }
            outL[base + k] = static_cast<float>(ol);
            outR[base + k] = static_cast<float>(orr);

            minG = std::min(minG, gain);
            ++i;
        }
        std::copy(hl_.begin() + len, hl_.begin() + len + kHist, hl_.begin());
        std::copy(hr_.begin() + len, hr_.begin() + len + kHist, hr_.begin());
    }

    w_ = w;
    rw_ = rw;
    qh_ = qh;
    qn_ = qn;
    i_ = i;
    g_ = g;

    c_ += n;
    if (c_ >= post_) {
        if (report_) report_(reportUser_, minG);
        c_ = 0;
        minG = 1;
    }
    minG_ = minG;
}

} // namespace selvo
