#include "dsp/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace selvo {

TpPhases tpPhases() {
    constexpr double pi = std::numbers::pi;
    constexpr int N = 48;
    float h[N];
    for (int k = 0; k < N; ++k) {
        const double t = (k - 23.5) / 4.0; // never 0: the centre lies between taps 23 and 24
        const double sinc = std::sin(pi * t) / (pi * t);
        const double window = 0.5 - 0.5 * std::cos(2.0 * pi * (k + 1) / 49.0);
        h[k] = static_cast<float>(sinc * window);
    }
    TpPhases ph{};
    for (int p = 0; p < 4; ++p) {
        double s = 0;
        for (int j = 0; j < 12; ++j) s += h[p + 4 * j];
        for (int j = 0; j < 12; ++j) ph[p][j] = static_cast<float>(h[p + 4 * j] / s);
    }
    return ph;
}

namespace {

// Four doubles: the four phases of one output position side by side.
typedef double V4 __attribute__((vector_size(32), may_alias));

// Largest |sample| (from index 11) and largest |phase output| of one channel. Every phase sum
// runs over j = 0..11 in order in 64-bit, exactly as the per-sample definition; the four phases
// and four neighbouring positions are merely computed side by side.
__attribute__((target_clones("avx2", "default"))) double channelPeak(const V4* C, const float* x,
                                                                     std::size_t n) {
    if (n < 12) return 0;
    constexpr std::size_t kChunk = 512;
    double buf[kChunk + 11];
    V4 hi = {0, 0, 0, 0}, lo = {0, 0, 0, 0};
    double m = 0;
    for (std::size_t start = 11; start < n; start += kChunk) {
        const std::size_t len = std::min(kChunk, n - start);
        // buf[k] holds x[start - 11 + k]; output position i reads buf[i - start + 11 - j].
        for (std::size_t k = 0; k < len + 11; ++k) buf[k] = x[start - 11 + k];
        for (std::size_t k = 11; k < len + 11; ++k) m = std::max(m, std::fabs(buf[k]));
        std::size_t k = 11;
        for (; k + 4 <= len + 11; k += 4) {
            V4 a0 = C[0] * buf[k], a1 = C[0] * buf[k + 1], a2 = C[0] * buf[k + 2], a3 = C[0] * buf[k + 3];
            for (std::size_t j = 1; j < 12; ++j) {
                a0 += C[j] * buf[k - j];
                a1 += C[j] * buf[k + 1 - j];
                a2 += C[j] * buf[k + 2 - j];
                a3 += C[j] * buf[k + 3 - j];
            }
            hi = a0 > hi ? a0 : hi;
            lo = a0 < lo ? a0 : lo;
            hi = a1 > hi ? a1 : hi;
            lo = a1 < lo ? a1 : lo;
            hi = a2 > hi ? a2 : hi;
            lo = a2 < lo ? a2 : lo;
            hi = a3 > hi ? a3 : hi;
            lo = a3 < lo ? a3 : lo;
        }
        for (; k < len + 11; ++k) {
            V4 a = C[0] * buf[k];
            for (std::size_t j = 1; j < 12; ++j) a += C[j] * buf[k - j];
            hi = a > hi ? a : hi;
            lo = a < lo ? a : lo;
        }
    }
    for (int p = 0; p < 4; ++p) m = std::max({m, hi[p], -lo[p]});
    return m;
}

} // namespace

TpBank::TpBank(const TpPhases& ph) {
    for (int j = 0; j < 12; ++j)
        for (int p = 0; p < 4; ++p) c[j][p] = ph[static_cast<std::size_t>(p)][static_cast<std::size_t>(j)];
    for (const auto& phase : ph) {
        double s = 0;
        for (float v : phase) s += std::fabs(static_cast<double>(v));
        bound = std::max(bound, s * (1 + 1e-9));
    }
}

__attribute__((target_clones("avx2", "default"))) double TpBank::maxAbs(const float* h) const {
    const auto* C = reinterpret_cast<const V4*>(c);
    V4 a = C[0] * static_cast<double>(h[0]);
    for (int j = 1; j < 12; ++j) a += C[j] * static_cast<double>(h[j]);
    double m = 0;
    for (int p = 0; p < 4; ++p) m = std::max(m, std::fabs(a[p]));
    return m;
}

__attribute__((target_clones("avx2", "default"))) void TpBank::framePeaks(const float* x, int n,
                                                                          double* out) const {
    const auto* C = reinterpret_cast<const V4*>(c);
    const auto peak = [](const V4& a) {
        double m = 0;
        for (int p = 0; p < 4; ++p) m = std::max(m, std::fabs(a[p]));
        return m;
    };
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const float* h = x + k;
        V4 a0 = C[0] * static_cast<double>(h[0]), a1 = C[0] * static_cast<double>(h[1]);
        V4 a2 = C[0] * static_cast<double>(h[2]), a3 = C[0] * static_cast<double>(h[3]);
        for (int j = 1; j < 12; ++j) {
            a0 += C[j] * static_cast<double>(h[-j]);
            a1 += C[j] * static_cast<double>(h[1 - j]);
            a2 += C[j] * static_cast<double>(h[2 - j]);
            a3 += C[j] * static_cast<double>(h[3 - j]);
        }
        out[k] = peak(a0);
        out[k + 1] = peak(a1);
        out[k + 2] = peak(a2);
        out[k + 3] = peak(a3);
    }
    for (; k < n; ++k) {
        V4 a = C[0] * static_cast<double>(x[k]);
        for (int j = 1; j < 12; ++j) a += C[j] * static_cast<double>(x[k - j]);
        out[k] = peak(a);
    }
}

double truePeak(const float* L, const float* R, std::size_t n) {
    const TpPhases ph = tpPhases();
    V4 C[12];
    for (int j = 0; j < 12; ++j) C[j] = V4{ph[0][j], ph[1][j], ph[2][j], ph[3][j]};
    return std::max(channelPeak(C, L, n), channelPeak(C, R, n));
}

double peakOf(const float* L, const float* R, std::size_t n) {
    float m = 0;
    for (std::size_t i = 0; i < n; ++i) m = std::max({m, std::fabs(L[i]), std::fabs(R[i])});
    return m;
}

} // namespace selvo
