#include "dsp/loudness_range.hpp"

#include "dsp/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace selvo {

LoudnessDynamics loudnessDynamics(const float* L, const float* R, std::size_t n, double sr) {
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    LoudnessDynamics d;
    d.shortTermMax = kNegInf;
    d.momentaryMax = kNegInf;

    LoudnessMeter meter(sr);
    const auto hopN = static_cast<std::size_t>(meter.hop);
    meter.reserve(n / hopN + 1);
    d.shortTerm.reserve(n / hopN + 1);
    for (std::size_t i = 0; i + hopN <= n; i += hopN) {
        meter.process(L + i, R + i, hopN);
        if (std::isfinite(meter.S)) {
            d.shortTerm.push_back(meter.S);
            d.shortTermMax = std::max(d.shortTermMax, meter.S);
        }
        if (std::isfinite(meter.M)) d.momentaryMax = std::max(d.momentaryMax, meter.M);
    }
    d.I = meter.integrated();

    // Gated list: above -70 and above I - 20 (with I = -inf only the first condition bites).
    std::vector<double> gated;
    gated.reserve(d.shortTerm.size());
    for (double s : d.shortTerm)
        if (s > -70 && s > d.I - 20) gated.push_back(s);
    std::sort(gated.begin(), gated.end());

    const auto pct = [&](double p) {
        if (gated.empty()) return -70.0;
        const std::size_t last = gated.size() - 1;
        const auto k = static_cast<std::size_t>(std::floor(p * static_cast<double>(last)));
        return gated[std::min(last, k)];
    };
    d.lra = gated.empty() ? 0.0 : pct(0.95) - pct(0.10);
    d.loud = pct(0.9);
    return d;
}

} // namespace selvo
