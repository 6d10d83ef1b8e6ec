#pragma once
// BiquadFilterNode equivalent: eight filter types, a-rate frequency/Q/gain, one state per channel,
// direct form I in 64-bit with the output stored as a 32-bit sample.
//   lowpass/highpass: Q is a resonance in dB (|H(f0)| = Q dB);
//   bandpass/notch/allpass/peaking: linear Q; lowshelf/highshelf: Q ignored (slope 1).
#include "dsp/biquad.hpp"
#include "dsp/gain_param.hpp"

#include <complex>

namespace selvo {

enum class FilterType { Lowpass, Highpass, Bandpass, Lowshelf, Highshelf, Peaking, Notch, Allpass };

// Normalised coefficients (a0 = 1) for frequency f0 (Hz), Q and gain (dB) at rate fs, with the
// degenerate cases (f0 at 0 or Nyquist, linear Q <= 0) reduced to their limiting constant gains.
BiquadCoeffs biquadCoeffs(FilterType type, double f0, double q, double gainDb, double fs);

// Complex response of a coefficient set at frequency f (Hz).
std::complex<double> biquadResponse(const BiquadCoeffs& c, double f, double fs);

class BiquadFilter {
  public:
    BiquadFilter(double sampleRate, FilterType type);

    AudioParam frequency; // Hz, default 350, clamped to [0, Nyquist]
    AudioParam Q;         // default 1
    AudioParam gain;      // dB, default 0

    FilterType type() const { return type_; }
    void setType(FilterType t) {
        type_ = t;
        lastF_ = -1;
    }

    // Two channels, n frames (in may alias out). While a parameter glides, coefficients are
    // recomputed every 32 frames from the values at the start of each 32-frame span.
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);
    // Clears both channels' state.
    void reset() noexcept {
        l_ = State{};
        r_ = State{};
    }

    // The filters f[0] .. f[count - 1] one after the other over the same two channels, in place,
    // with the same results as calling each one's process in turn. When no parameter of any of
    // them glides, the sections run together sample by sample so that their recursions overlap.
    // At most kMaxCascade filters run together; a longer cascade runs filter by filter.
    static constexpr int kMaxCascade = 8;
    static void processCascade(BiquadFilter* const* f, int count, float* l, float* r, int n);
    // |H| at f (Hz) for the current parameter values (NaN outside [0, fs/2]).
    double magnitude(double f) const;
    const BiquadCoeffs& coeffs() const { return c_; }

  private:
    struct State {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    void update(double f, double q, double g);
    // The state kept after a block: denormals flushed, and cleared if it has blown up.
    static State settled(double x1, double x2, double y1, double y2);
    // Both channels in one loop: two independent recursions side by side.
    void runStereo(const float* inL, const float* inR, float* outL, float* outR, int n);
    // Coefficients that pass the signal unchanged, and a state that agrees (input = output).
    bool passesThrough() const;
    // processCascade's sample-by-sample run of sections whose coefficients are up to date, the
    // first m frames as one span.
    static void runCascade(BiquadFilter* const* f, int count, float* l, float* r, int n, int m);

    double fs_;
    FilterType type_;
    BiquadCoeffs c_{1, 0, 0, 0, 0};
    double lastF_ = -1, lastQ_ = 0, lastG_ = 0;
    State l_, r_;
};

} // namespace selvo
