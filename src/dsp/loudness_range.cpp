/*
 * Collects short-term loudness step by step and derives a loudness range from its distribution.
 * ShortTermReader cuts its input at step ends, because meter_ keeps only the latest M and S and
 * readStep must see each one. process leaves the weighting to meter_, while processChannels
 * filters and sums on its own and hands over finished steps. Both count in inHop_ but keep their
 * partial sums in different places, so a reader should be fed through one of them only.
 */
#include "dsp/loudness_range.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace selvo {

ShortTermReader::ShortTermReader(double sr) : meter_(sr), hop_(static_cast<std::size_t>(meter_.hop)) {
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    d_.shortTermMax = kNegInf;
    d_.momentaryMax = kNegInf;
}

ShortTermReader::ShortTermReader(double sr, std::vector<double> weights) : ShortTermReader(sr) {
    weights_ = std::move(weights);
    const auto k = kCoeffs(sr);
    // One filter pair per weight: the number of weights decides how many channels processChannels
    // reads.
    kWeighting_.assign(weights_.size(), {Biquad(k[0]), Biquad(k[1])});
    stepSums_.assign(weights_.size(), 0.0);
}

void ShortTermReader::readStep() {
    // S is -inf before 30 steps and in silence; such steps leave no entry, so an index in
    // shortTerm is not a time.
    if (std::isfinite(meter_.S)) {
        d_.shortTerm.push_back(meter_.S);
        d_.shortTermMax = std::max(d_.shortTermMax, meter_.S);
    }
    if (std::isfinite(meter_.M)) d_.momentaryMax = std::max(d_.momentaryMax, meter_.M);
}

void ShortTermReader::process(const float* L, const float* R, std::size_t n) {
    while (n > 0) {
        // With a hop of 4800, a first call of 10000 samples is read at 4800 and 9600 and leaves
        // inHop_ at 400.
        const std::size_t take = std::min(n, hop_ - inHop_);
        meter_.process(L, R, take);
        L += take;
        R += take;
        n -= take;
        inHop_ += take;
        if (inHop_ < hop_) break;
        inHop_ = 0;
        readStep();
    }
}

void ShortTermReader::processChannels(const float* const* channels, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t take = std::min(n - done, hop_ - inHop_);
        for (std::size_t c = 0; c < weights_.size(); ++c) {
            // A channel of weight 0 is never read.
            if (weights_[c] == 0) continue;
            Biquad s1 = kWeighting_[c][0], s2 = kWeighting_[c][1];
            const float* x = channels[c] + done;
            double sum = stepSums_[c]; // summed in order, however the signal is cut
            for (std::size_t i = 0; i < take; ++i) {
                const double y = s2.run(s1.run(x[i]));
                sum += y * y;
            }
            kWeighting_[c] = {s1, s2};
            stepSums_[c] = sum;
        }
        done += take;
        inHop_ += take;
        if (inHop_ < hop_) break;
        inHop_ = 0;
        double step = 0;
        // Weights scale power, not amplitude, so they apply after squaring.
        for (std::size_t c = 0; c < weights_.size(); ++c) step += weights_[c] * stepSums_[c];
        std::fill(stepSums_.begin(), stepSums_.end(), 0.0);
        meter_.pushHop(step / static_cast<double>(hop_));
        readStep();
    }
}

void ShortTermReader::reserve(std::size_t samples) {
    meter_.reserve(samples / hop_ + 1);
    d_.shortTerm.reserve(samples / hop_ + 1);
}

LoudnessDynamics ShortTermReader::result() const {
    LoudnessDynamics d = d_;
    d.I = meter_.integrated();

    // Gated list: above -70 and above I - 20 (with I = -inf only the first condition bites).
    std::vector<double> gated;
    gated.reserve(d.shortTerm.size());
    for (double s : d.shortTerm)
        if (s > -70 && s > d.I - 20) gated.push_back(s);
    std::sort(gated.begin(), gated.end());

    const auto pct = [&](double p) {
        if (gated.empty()) return -70.0;
        const std::size_t last = gated.size() - 1;
        // Rounds the rank down: of 8 values, 0.95 picks index 6 and 0.10 index 0.
        const auto k = static_cast<std::size_t>(std::floor(p * static_cast<double>(last)));
        return gated[std::min(last, k)];
    };
    d.lra = gated.empty() ? 0.0 : pct(0.95) - pct(0.10);
    d.loud = pct(0.9);
    return d;
}

LoudnessDynamics loudnessDynamics(const float* L, const float* R, std::size_t n, double sr) {
    ShortTermReader reader(sr);
    reader.reserve(n);
    reader.process(L, R, n);
    return reader.result();
}

double ebuLoudnessRange(const std::vector<double>& shortTerm) {
    std::vector<double> kept;
    kept.reserve(shortTerm.size());
    double energy = 0;
    for (double s : shortTerm)
        if (s >= -70) {
            kept.push_back(s);
            energy += std::pow(10.0, s / 10);
        }
    if (kept.empty()) return 0;
    // The gate sits 20 below the power mean of the kept values, not below the integrated loudness
    // as in result. For -20 and -50 the mean is about -23, so the gate of -43 drops the -50. The
    // loudest value always stays, so kept is not empty below.
    const double gate = 10 * std::log10(energy / static_cast<double>(kept.size())) - 20;
    std::erase_if(kept, [gate](double s) { return s < gate; });
    std::sort(kept.begin(), kept.end());
    const auto at = [&](double p) {
        const double last = static_cast<double>(kept.size() - 1);
        // Rounds to the nearest rank: of 8 values, 0.95 picks index 7 and 0.10 index 1.
        return kept[static_cast<std::size_t>(std::llround(last * p))];
    };
    return at(0.95) - at(0.10);
}

} // namespace selvo
