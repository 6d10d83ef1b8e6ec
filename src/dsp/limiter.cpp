#include "dsp/limiter.hpp"

#include "dsp/db.hpp"
#include "dsp/rounding.hpp"

#include <algorithm>
#include <cmath>

namespace selvo {

SelvoLimiter::SelvoLimiter(double sampleRate)
    : sampleRate_(sampleRate), L_(std::max(1, framesPer(sampleRate, 200))), S_(L_ + 2),
      post_(framesPer(sampleRate, 30)), d0_(static_cast<std::size_t>(L_)), d1_(static_cast<std::size_t>(L_)),
      qv_(static_cast<std::size_t>(S_)), qi_(static_cast<std::size_t>(S_)), att_(1.0 - std::exp(-5.0 / L_)) {}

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
    int w = w_, qh = qh_, qn = qn_;
    std::int64_t i = i_;
    double g = g_, minG = minG_;
    const double att = att_;

    double tpl[kChunk], tpr[kChunk];
    for (int base = 0; base < n; base += kChunk) {
        const int len = std::min(kChunk, n - base);
        for (int k = 0; k < len; ++k) {
            const float xl = inL ? inL[base + k] : 0.0f;
            hl_[static_cast<std::size_t>(11 + k)] = xl;
            hr_[static_cast<std::size_t>(11 + k)] = inR ? inR[base + k] : xl;
        }
        if (en) {
            // All four phases of both channels, for every frame of the chunk; except where no
            // phase can reach the threshold: there the estimate only has to stay under it, and
            // the samples alone (below it too) give the same request, 1.
            float peak[11 + kChunk];
            for (int k = 0; k < 11 + len; ++k)
                peak[k] = std::max(std::fabs(hl_[static_cast<std::size_t>(k)]),
                                   std::fabs(hr_[static_cast<std::size_t>(k)]));
            const double quiet = tpc / bank_.bound; // a window whose samples all lie under this
            for (int k = 0; k < len; k += 4) {
                const int cnt = std::min(4, len - k);
                float m = 0;
                for (int j = k; j < k + cnt + 11; ++j) m = std::max(m, peak[j]);
                if (m < quiet) {
                    std::fill(tpl + k, tpl + k + cnt, 0.0);
                    std::fill(tpr + k, tpr + k + cnt, 0.0);
                } else {
                    bank_.framePeaks(hl_.data() + 11 + k, cnt, tpl + k);
                    bank_.framePeaks(hr_.data() + 11 + k, cnt, tpr + k);
                }
            }
        }
        for (int k = 0; k < len; ++k) {
            const float xl = hl_[static_cast<std::size_t>(11 + k)],
                        xr = hr_[static_cast<std::size_t>(11 + k)];
            double a = std::max(std::fabs(xl), std::fabs(xr));
            if (en) a = std::max({a, tpl[k], tpr[k]}); // the frame's true-peak estimate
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

            double ol = d0[w], orr = d1[w];
            d0[w] = xl;
            d1[w] = xr;
            if (++w == L) w = 0;
            if (en) {
                ol = std::clamp(ol * g, -lim, lim);
                orr = std::clamp(orr * g, -lim, lim);
            }
            outL[base + k] = static_cast<float>(ol);
            outR[base + k] = static_cast<float>(orr);

            minG = std::min(minG, g);
            ++i;
        }
        std::copy(hl_.begin() + len, hl_.begin() + len + 11, hl_.begin());
        std::copy(hr_.begin() + len, hr_.begin() + len + 11, hr_.begin());
    }

    w_ = w;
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
