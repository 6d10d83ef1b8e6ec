#include "dsp/true_peak.hpp"

#include "dsp/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Largest |phase output| of one channel over the positions [from, to) (from >= 11, to <= the
// channel's length), or `m` when that is larger. Every phase sum runs over j = 0..11 in order in
// 64-bit, exactly as the per-sample definition; the four phases and four neighbouring positions are
// merely computed side by side.
SELVO_AVX2_CLONES double rangePeak(const V4* C, const float* x, std::size_t from, std::size_t to, double m) {
    constexpr std::size_t kChunk = 512;
    double buf[kChunk + 11];
    V4 hi = {0, 0, 0, 0}, lo = {0, 0, 0, 0};
    for (std::size_t start = from; start < to; start += kChunk) {
        const std::size_t len = std::min(kChunk, to - start);
        // buf[k] holds x[start - 11 + k]; output position i reads buf[i - start + 11 - j].
        for (std::size_t k = 0; k < len + 11; ++k) buf[k] = x[start - 11 + k];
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

// Largest |x[k]| for k in [from, to); a NaN is passed over, as the peak's comparisons pass it over.
SELVO_AVX2_CLONES float rangeMax(const float* x, std::size_t from, std::size_t to) {
    typedef float M8 __attribute__((vector_size(32)));
    M8 mv = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t k = from;
    for (; k + 8 <= to; k += 8) {
        M8 v;
        std::memcpy(&v, x + k, sizeof v);
        v = v < 0 ? -v : v;
        mv = v > mv ? v : mv;
    }
    float m = 0;
    for (int i = 0; i < 8; ++i) m = mv[i] > m ? mv[i] : m;
    for (; k < to; ++k) {
        const float v = std::fabs(x[k]);
        m = v > m ? v : m;
    }
    return m;
}

// Positions per block of the search below.
constexpr std::size_t kPeakBlock = 64;

// The true peak of both channels: the largest |sample| from index 11 and the largest |phase
// output|. No phase output exceeds `bound` times the largest |sample| of its 12-sample window, so
// a block of positions whose windows all lie under current / bound cannot raise the peak and is
// not computed: the result is the one every position gives. The block around the loudest sample
// is computed first, so that the rest is measured against a near-final peak.
double bothPeak(const V4* C, double bound, const float* L, const float* R, std::size_t n) {
    if (n < 12) return 0;
    double m = 0;
    const float* loudest = L;
    std::size_t at = 11;
    for (const float* x : {L, R}) {
        for (std::size_t b = 11; b < n; b += kPeakBlock) {
            const std::size_t e = std::min(n, b + kPeakBlock);
            const double v = rangeMax(x, b, e);
            if (v > m) {
                m = v;
                loudest = x;
                at = b;
            }
        }
    }
    m = rangePeak(C, loudest, at, std::min(n, at + kPeakBlock), m);
    for (const float* x : {L, R}) {
        for (std::size_t b = 11; b < n; b += kPeakBlock) {
            const std::size_t e = std::min(n, b + kPeakBlock);
            if (bound * rangeMax(x, b - 11, e) > m) m = rangePeak(C, x, b, e, m);
        }
    }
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

SELVO_AVX2_CLONES double TpBank::maxAbs(const float* h) const {
    const auto* C = reinterpret_cast<const V4*>(c);
    V4 a = C[0] * static_cast<double>(h[0]);
    for (int j = 1; j < 12; ++j) a += C[j] * static_cast<double>(h[j]);
    double m = 0;
    for (int p = 0; p < 4; ++p) m = std::max(m, std::fabs(a[p]));
    return m;
}

SELVO_AVX2_CLONES void TpBank::framePeaks(const float* x, int n, double* out) const {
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

namespace {

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

typedef float F8 __attribute__((vector_size(32), may_alias));

} // namespace

template <int Taps> TpLanes<Taps>::TpLanes() {
    constexpr double pi = std::numbers::pi;
    constexpr double beta = Taps <= 24 ? 6.0 : 9.0, half = kCentre;
    for (int d = 0; d < kLanes; ++d) {
        double h[kTaps], sum = 0;
        for (int j = 0; j < kTaps; ++j) {
            // Tap j weighs x[k - j], at j - kCentre + d/8 samples from the interpolated position.
            const double u = j - kCentre + d / static_cast<double>(kLanes);
            const double sinc = u == 0 ? 1.0 : std::sin(pi * u) / (pi * u);
            const double r = u / half;
            const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
            h[j] = sinc * w;
            sum += h[j];
        }
        double abs = 0;
        for (int j = 0; j < kTaps; ++j) {
            c[j][d] = static_cast<float>(h[j] / sum); // unity gain at DC
            abs += std::fabs(static_cast<double>(c[j][d]));
        }
        bound = std::max(bound, abs * (1 + 1e-5));
    }
}

namespace {

// Eight frames side by side: for each lane, the sum over the taps for eight consecutive frames
// in one vector, then the largest |value| over the lanes taken vertically. Each sum is the one
// the per-frame form takes (c[0][d] * x[k], then the taps j = 1 .. Taps - 1 in order).
template <int Taps>
__attribute__((always_inline)) inline void lanePeaks(const float (*c)[8], const float* x, int n,
                                                     double* out) {
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        F8 a[8];
        F8 xs;
        std::memcpy(&xs, x + k, sizeof xs);
        // The lane loops are unrolled so that the eight sums stay in registers.
#pragma GCC unroll 8
        for (int d = 0; d < 8; ++d) a[d] = c[0][d] * xs;
        for (int j = 1; j < Taps; ++j) {
            std::memcpy(&xs, x + k - j, sizeof xs);
#pragma GCC unroll 8
            for (int d = 0; d < 8; ++d) a[d] += c[j][d] * xs;
        }
        F8 m = a[0] < 0 ? -a[0] : a[0];
#pragma GCC unroll 8
        for (int d = 1; d < 8; ++d) {
            const F8 v = a[d] < 0 ? -a[d] : a[d];
            m = v > m ? v : m;
        }
        for (int i = 0; i < 8; ++i) out[k + i] = m[i];
    }
    const auto* C = reinterpret_cast<const F8*>(c);
    for (; k < n; ++k) {
        const float* h = x + k;
        F8 a = C[0] * h[0];
        for (int j = 1; j < Taps; ++j) a += C[j] * h[-j];
        float m = 0;
        for (int d = 0; d < 8; ++d) m = std::max(m, std::fabs(a[d]));
        out[k] = m;
    }
}

SELVO_AVX2_CLONES void lanePeaks24(const float (*c)[8], const float* x, int n, double* out) {
    lanePeaks<24>(c, x, n, out);
}
SELVO_AVX2_CLONES void lanePeaks64(const float (*c)[8], const float* x, int n, double* out) {
    lanePeaks<64>(c, x, n, out);
}

} // namespace

template <int Taps> void TpLanes<Taps>::framePeaks(const float* x, int n, double* out) const {
    if constexpr (Taps == 24)
        lanePeaks24(c, x, n, out);
    else
        lanePeaks64(c, x, n, out);
}

template struct TpLanes<24>;
template struct TpLanes<64>;

BandLimit::BandLimit() {
    // Kaiser's design rules for a 50 dB stop band: beta = 0.5842 (A - 21)^0.4 + 0.07886 (A - 21),
    // and a transition of (A - 8) / (2.285 * 2 pi (kTaps - 1)) of the rate, 0.04 for 73 taps,
    // centred on the cut-off.
    constexpr double pi = std::numbers::pi;
    constexpr double kCutoff = 0.44; // of the sample rate
    constexpr double kStopDb = 50;
    const double beta = 0.5842 * std::pow(kStopDb - 21, 0.4) + 0.07886 * (kStopDb - 21);
    double hd[kTaps], sum = 0;
    for (int j = 0; j < kTaps; ++j) {
        const double u = j - kDelay;
        const double sinc = u == 0 ? 2 * kCutoff : std::sin(2 * pi * kCutoff * u) / (pi * u);
        const double r = u / kDelay;
        hd[j] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
        sum += hd[j];
    }
    for (int j = 0; j < kTaps; ++j) h[j] = static_cast<float>(hd[j] / sum); // unity gain at DC
}

namespace {

SELVO_AVX2_CLONES void firFilter(const float* h, const float* x, int n, float* out) {
    constexpr int kTaps = BandLimit::kTaps;
    int k = 0;
    // Four vectors of outputs at a time: four independent chains of additions instead of one.
    for (; k + 32 <= n; k += 32) {
        F8 a0, a1, a2, a3, xs;
        const float* xk = x + k;
        std::memcpy(&xs, xk, sizeof xs);
        a0 = h[0] * xs;
        std::memcpy(&xs, xk + 8, sizeof xs);
        a1 = h[0] * xs;
        std::memcpy(&xs, xk + 16, sizeof xs);
        a2 = h[0] * xs;
        std::memcpy(&xs, xk + 24, sizeof xs);
        a3 = h[0] * xs;
        for (int j = 1; j < kTaps; ++j) {
            const float* xj = xk - j;
            std::memcpy(&xs, xj, sizeof xs);
            a0 += h[j] * xs;
            std::memcpy(&xs, xj + 8, sizeof xs);
            a1 += h[j] * xs;
            std::memcpy(&xs, xj + 16, sizeof xs);
            a2 += h[j] * xs;
            std::memcpy(&xs, xj + 24, sizeof xs);
            a3 += h[j] * xs;
        }
        std::memcpy(out + k, &a0, sizeof a0);
        std::memcpy(out + k + 8, &a1, sizeof a1);
        std::memcpy(out + k + 16, &a2, sizeof a2);
        std::memcpy(out + k + 24, &a3, sizeof a3);
    }
    for (; k + 8 <= n; k += 8) {
        F8 a, xs;
        std::memcpy(&xs, x + k, sizeof xs);
        a = h[0] * xs;
        for (int j = 1; j < kTaps; ++j) {
            std::memcpy(&xs, x + k - j, sizeof xs);
            a += h[j] * xs;
        }
        std::memcpy(out + k, &a, sizeof a);
    }
    for (; k < n; ++k) {
        float a = h[0] * x[k];
        for (int j = 1; j < kTaps; ++j) a += h[j] * x[k - j];
        out[k] = a;
    }
}

} // namespace

void BandLimit::filter(const float* x, int n, float* out) const {
    firFilter(h, x, n, out);
}

double checkPeak(const float* L, const float* R, std::size_t n) {
    static const TpCheck check;
    constexpr std::size_t kBlock = 4096, kPad = TpCheck::kTaps;
    float buf[kPad + kBlock];
    double out[kBlock];
    double m = 0;
    for (const float* x : {L, R}) {
        std::fill(buf, buf + kPad, 0.0f);
        // Windows end kCentre frames past the last sample so that its own intervals are read.
        const std::size_t total = n + TpCheck::kCentre;
        for (std::size_t at = 0; at < total; at += kBlock) {
            const std::size_t len = std::min(kBlock, total - at);
            for (std::size_t k = 0; k < len; ++k) {
                const float v = at + k < n ? x[at + k] : 0.0f;
                buf[kPad + k] = v == v ? v : 0.0f;
            }
            check.framePeaks(buf + kPad, static_cast<int>(len), out);
            for (std::size_t k = 0; k < len; ++k) m = std::max(m, out[k]);
            std::copy(buf + len, buf + len + kPad, buf);
        }
    }
    return m;
}

double truePeak(const float* L, const float* R, std::size_t n) {
    static const TpPhases ph = tpPhases();
    static const TpBank bank(ph);
    V4 C[12];
    for (int j = 0; j < 12; ++j) C[j] = V4{ph[0][j], ph[1][j], ph[2][j], ph[3][j]};
    return bothPeak(C, bank.bound, L, R, n);
}

double peakOf(const float* L, const float* R, std::size_t n) {
    float m = 0;
    for (std::size_t i = 0; i < n; ++i) m = std::max({m, std::fabs(L[i]), std::fabs(R[i])});
    return m;
}

} // namespace selvo
