#include "intake/analysis.hpp"

#include "base/rounding.hpp"
#include "dsp/db.hpp"
#include "dsp/fft.hpp"
#include "dsp/loudness_range.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <vector>

namespace selvo {

double& BandLevels::operator[](std::size_t i) {
    switch (i) {
    case 0:
        return sub;
    case 1:
        return low;
    case 2:
        return lowmid;
    case 3:
        return mid;
    case 4:
        return himid;
    default:
        return air;
    }
}

double BandLevels::operator[](std::size_t i) const {
    return const_cast<BandLevels&>(*this)[i];
}

namespace {

constexpr std::size_t kN = 4096;      // spectrum frame length
constexpr std::size_t kBins = kN / 2; // accumulated bins 0 … 2047
constexpr int kMaxLag = 120;

// Bin range [k0, k1) of a band. Where the nominal edges fall outside the 2048 accumulated bins (air
// below ~32 kHz, himid below ~16 kHz) or round to an empty range (sub above ~164 kHz), the range is
// pulled back inside the spectrum and kept at least one bin wide: k1 is capped at the last bin's end,
// k0 at the last bin, and an empty range is widened upward by one bin. A band above the spectrum thus
// reads the top bin, and a band narrower than a bin reads the bin at its lower edge, so every level
// is finite at any rate. Within the spectrum (32 to 164 kHz) the nominal ranges are used unchanged.
struct BinRange {
    std::size_t k0, k1;
};

BinRange bandBins(const Band& b, double sr) {
    std::size_t k0 = std::max<std::size_t>(1, static_cast<std::size_t>(roundHalfUp(b.f0 / sr * kN)));
    std::size_t k1 = static_cast<std::size_t>(roundHalfUp(b.f1 / sr * kN));
    k1 = std::min(k1, kBins);
    k0 = std::min(k0, kBins - 1);
    if (k1 <= k0) k1 = k0 + 1;
    return {k0, k1};
}

// +4.5 dB per octave of the band's geometric centre above 1 kHz.
double tilt(const Band& b) {
    return 4.5 * std::log2(std::sqrt(b.f0 * b.f1) / 1000.0);
}

struct StereoSums {
    double sM = 0, sS = 0, sLR = 0, sLL = 0, sRR = 0, pk = 0;
};

StereoSums stereoSums(const float* L, const float* R, std::size_t n) {
    StereoSums s;
    float pk = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double l = L[i], r = R[i];
        const double m = (l + r) * 0.5, d = (l - r) * 0.5;
        s.sM += m * m;
        s.sS += d * d;
        s.sLR += l * r;
        s.sLL += l * l;
        s.sRR += r * r;
        pk = std::max(pk, std::max(std::fabs(L[i]), std::fabs(R[i])));
    }
    s.pk = pk;
    return s;
}

BandLevels bandBalance(const float* L, const float* R, std::size_t n, double sr, double rmsDb) {
    std::vector<float> win(kN), re(kN), im(kN), mid(kN);
    std::vector<double> pow(kBins, 0.0);
    for (std::size_t i = 0; i < kN; ++i)
        win[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                         static_cast<double>(kN - 1)));

    const double gate = std::pow(10.0, (rmsDb - 20) / 10);
    const std::size_t hop = std::max(kN, n / 1500);
    for (std::size_t st = 0; st + kN <= n; st += hop) {
        double e = 0;
        for (std::size_t i = 0; i < kN; ++i) {
            const double m = (static_cast<double>(L[st + i]) + R[st + i]) * 0.5;
            mid[i] = static_cast<float>(m);
            e += m * m;
        }
        if (e / kN < gate) continue;
        for (std::size_t i = 0; i < kN; ++i) {
            re[i] = mid[i] * win[i];
            im[i] = 0;
        }
        fft(re, im);
        for (std::size_t k = 0; k < kBins; ++k)
            pow[k] += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
    }

    BandLevels level;
    for (std::size_t b = 0; b < BANDS.size(); ++b) {
        const auto [k0, k1] = bandBins(BANDS[b], sr);
        double sum = 0;
        for (std::size_t k = k0; k < k1; ++k) sum += pow[k];
        const double P = sum / static_cast<double>(k1 - k0);
        level[b] = 10 * std::log10(P + 1e-30) + tilt(BANDS[b]);
    }
    BandLevels rel;
    for (std::size_t b = 0; b < BANDS.size(); ++b) rel[b] = level[b] - level.mid;
    return rel;
}

struct Tempo {
    double bpm, clarity;
};

Tempo tempo(const float* L, const float* R, std::size_t n, double sr) {
    const std::size_t fr = std::max<std::size_t>(1, static_cast<std::size_t>(roundHalfUp(sr / 100)));
    const std::size_t nf = n / fr;
    std::vector<float> Ef(nf), El(nf), flux(nf, 0.0f);

    const double c = 1 - std::exp(-2 * std::numbers::pi * 150 / sr);
    double lp1 = 0, lp2 = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        double e = 0, el = 0;
        for (std::size_t i = f * fr, end = i + fr; i < end; ++i) {
            const double m = (static_cast<double>(L[i]) + R[i]) * 0.5;
            lp1 += c * (m - lp1);
            lp2 += c * (lp1 - lp2);
            e += m * m;
            el += lp2 * lp2;
        }
        Ef[f] = static_cast<float>(std::log10(e + 1e-9));
        El[f] = static_cast<float>(std::log10(el + 1e-9));
    }

    // Rises of the low band weigh twice as much as rises of the full band.
    double sum = 0;
    for (std::size_t f = 1; f < nf; ++f) {
        flux[f] = static_cast<float>(0.5 * std::max(0.0, static_cast<double>(Ef[f]) - Ef[f - 1]) +
                                     std::max(0.0, static_cast<double>(El[f]) - El[f - 1]));
        sum += flux[f];
    }
    const double mean = sum / static_cast<double>(nf > 0 ? nf : 1);
    for (auto& x : flux) x = static_cast<float>(std::max(0.0, x - mean));

    std::array<float, kMaxLag + 1> ac{};
    for (std::size_t lag = 0; lag <= kMaxLag; ++lag) {
        if (lag >= nf) break;
        double s = 0;
        for (std::size_t f = 0; f + lag < nf; ++f) s += static_cast<double>(flux[f]) * flux[f + lag];
        ac[lag] = static_cast<float>(s / static_cast<double>(std::max<std::size_t>(1, nf - lag)));
    }

    // Log-normal preference centred on 115 BPM, 1.1 octaves wide; ties keep the faster tempo.
    std::size_t best = 40;
    double bestScore = -1;
    for (std::size_t lag = 30; lag <= 100; ++lag) {
        const double t = 6000.0 / static_cast<double>(lag);
        const double q = std::log2(t / 115) / 1.1;
        const double score = ac[lag] * std::exp(-0.5 * q * q);
        if (score > bestScore) {
            best = lag;
            bestScore = score;
        }
    }

    const double a0 = ac[best - 1], a1 = ac[best];
    const double a2 = ac[best + 1] == 0 ? a1 : static_cast<double>(ac[best + 1]);
    double den = 2 * (a0 - 2 * a1 + a2);
    if (den == 0) den = 1;
    double d = (a0 - a2) / den;
    if (!std::isfinite(d)) d = 0;
    // 100 tempo frames per second at every rate.
    const double bpm = 6000.0 / (static_cast<double>(best) + clamp(d, -0.5, 0.5));
    const double clarity = ac[0] > 0 ? static_cast<double>(ac[best]) / ac[0] : 0.0;
    return {bpm, clarity};
}

} // namespace

TrackAnalysis analyzeTrack(const float* L, const float* R, std::size_t n, double sr) {
    TrackAnalysis a;
    const StereoSums s = stereoSums(L, R, n);
    const double nn = static_cast<double>(std::max<std::size_t>(n, 1)); // no samples reads as silence
    a.rmsDb = 10 * std::log10((s.sLL + s.sRR) / (2 * nn) + 1e-20);
    a.peak = gToDb(s.pk);
    a.crest = gToDb(s.pk) - a.rmsDb;
    a.side = 10 * std::log10(s.sS / (s.sM + 1e-20) + 1e-20);
    a.corr = s.sLR / std::sqrt(s.sLL * s.sRR + 1e-20);

    a.rel = bandBalance(L, R, n, sr, a.rmsDb);

    const Tempo t = tempo(L, R, n, sr);
    a.bpm = t.bpm;
    a.clarity = t.clarity;

    const LoudnessDynamics dyn = loudnessDynamics(L, R, n, sr);
    a.I = dyn.I;
    a.lra = dyn.lra;
    a.loud = dyn.loud;
    return a;
}

TrackAnalysis analyzeTrack(const AudioBuffer& buffer) {
    if (buffer.channels.empty()) return analyzeTrack(nullptr, nullptr, 0, buffer.sampleRate);
    return analyzeTrack(buffer.left().data(), buffer.right().data(), buffer.frames(), buffer.sampleRate);
}

} // namespace selvo
