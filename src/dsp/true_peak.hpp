#pragma once
// 4x oversampling true-peak interpolator: the filter bank, the offline measurement and the
// doubled history ring the live processors evaluate it on.
#include <array>
#include <cstddef>

namespace selvo {

using TpPhase = std::array<float, 12>;
using TpPhases = std::array<TpPhase, 4>;

TpPhases tpPhases();

// Linear true peak over both channels (samples and the four phases, from index 11).
double truePeak(const float* L, const float* R, std::size_t n);

// Largest absolute sample value of either array (linear, no oversampling).
double peakOf(const float* L, const float* R, std::size_t n);

// Two doubled rings of 24 samples with one shared write position: after push(), the 12 most
// recent samples of each channel are contiguous (newest first) at h0[hp..hp+11], h1[hp..hp+11].
struct HistoryRing {
    std::array<float, 24> h0{};
    std::array<float, 24> h1{};
    int hp = 0;

    void push(float xl, float xr) {
        hp = (hp + 11) % 12;
        h0[hp] = h0[hp + 12] = xl;
        h1[hp] = h1[hp + 12] = xr;
    }
    static double phase(const TpPhase& c, const float* h) {
        double y = 0;
        for (int j = 0; j < 12; ++j) y += static_cast<double>(c[j]) * h[j];
        return y;
    }
    double left(const TpPhase& c) const { return phase(c, h0.data() + hp); }
    double right(const TpPhase& c) const { return phase(c, h1.data() + hp); }
};

// The four phases side by side (phase innermost), for evaluating all of them on one window at
// once: the same sums, in the same order, as HistoryRing::phase for each phase.
struct TpBank {
    alignas(32) double c[12][4];
    // No phase output exceeds this multiple of the largest |sample| in its window (the largest
    // sum of |coefficients| over the phases, rounded up a little for the sums' rounding).
    double bound = 0;
    explicit TpBank(const TpPhases& ph);
    // Largest |y_p| over the four phases on the 12 samples h[0..11] (newest first).
    double maxAbs(const float* h) const;
    // maxAbs for n consecutive frames of a linear history: out[k] is the value on the window
    // whose newest sample is x[k] (x[k - 11] .. x[k]; x[-11 .. -1] must be readable). Four
    // frames are computed side by side; each value is the one maxAbs gives.
    void framePeaks(const float* x, int n, double* out) const;
};

// Eight positions per sample interval, each from a Kaiser-windowed sinc of Taps samples; lane 0
// is the sample itself. Single precision: these estimates decide how much to limit or trim.
// TpFine (24 taps) is the maximizer's estimate, flat within 0.01 dB up to 0.42 of the sample
// rate (the four 12-tap phases above read content near 0.45 fs up to 0.5 dB low, and a dense or
// clipped master has plenty there). TpCheck (64 taps) is flat up to 0.46 fs: the delivered
// master's check.
template <int Taps> struct TpLanes {
    static constexpr int kTaps = Taps; // samples in a window
    static constexpr int kLanes = 8;
    static constexpr int kCentre = Taps / 2; // lane d interpolates at x[k - kCentre] + d/8
    alignas(32) float c[kTaps][kLanes];
    // No lane exceeds this multiple of the largest |sample| of its window (rounded up).
    double bound = 0;
    TpLanes();
    // out[k] = the largest |value| at the eight positions from x[k - kCentre] (included) to
    // x[k - kCentre + 1] (excluded), for k = 0 .. n-1; x[1 - kTaps .. -1] must be readable.
    void framePeaks(const float* x, int n, double* out) const;
};
using TpFine = TpLanes<24>;
using TpCheck = TpLanes<64>;
extern template struct TpLanes<24>;
extern template struct TpLanes<64>;

// A linear-phase low-pass (Kaiser-windowed sinc): flat within 0.03 dB up to 0.42 of the sample
// rate, where TpFine is still flat, and 50 dB down from 0.46, past which no two true-peak meters
// agree (an 8x meter with a short filter reads that band low, a high-quality resampler passes it
// whole). Output k is the input kDelay frames earlier, filtered.
struct BandLimit {
    static constexpr int kTaps = 73;
    static constexpr int kDelay = kTaps / 2;
    alignas(32) float h[kTaps];
    BandLimit();
    // out[k] = sum of h[j] x[k - j] for k = 0 .. n-1; x[1 - kTaps .. -1] must be readable.
    void filter(const float* x, int n, float* out) const;
};

// Linear peak of both channels on TpCheck's positions (samples outside the arrays are silence).
double checkPeak(const float* L, const float* R, std::size_t n);

} // namespace selvo
