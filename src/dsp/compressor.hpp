#pragma once
// DynamicsCompressorNode equivalent: static curve with a soft knee (exponential knee segment whose
// end slope matches the ratio), always-on make-up gain (1/curve(1))^0.6, a pre-delay of
// floor(0.006·fs) whole frames, gain envelope updated every 32 frames with adaptive release,
// instant detector attack, and a smoothed make-up-free `reduction` (dB, <= 0).
// A fresh compressor starts with its detector at rest (no gain reduction), so nothing that
// starts right after construction is ducked.
#include "dsp/gain_param.hpp"

#include <vector>

namespace selvo {

// The static curve for threshold (dB), knee (dB) and ratio.
struct CompressorCurve {
    double thr = 0, knee = 0, ratio = 1; // dB, dB, input dB per output dB
    double linThr = 1;                   // threshold, linear
    double kneeEndDb = 0, kneeEnd = 1;   // input level where the knee meets the ratio line
    double yEndDb = 0;                   // output level there, dB
    double sharpness = 5;                // of the knee's exponential
    double makeup = 1;                   // (1/curve(1))^0.6

    static CompressorCurve make(double thresholdDb, double kneeDb, double ratio);
    // Output level for an input level x >= 0 (linear).
    double operator()(double x) const;
    // curve(x)/x for x > 0, computed so that a neutral curve gives exactly 1.
    double attenuation(double x) const;

  private:
    double kneeSegment(double x) const;
};

class DynamicsCompressor {
  public:
    explicit DynamicsCompressor(double sampleRate);

    // k-rate: read once per process() call at its first frame.
    AudioParam threshold; // dB, default -24, [-100, 0]
    AudioParam knee;      // dB, default 30, [0, 40]
    AudioParam ratio;     // default 12, [1, 20]
    AudioParam attack;    // s, default 0.003, [0, 1]
    AudioParam release;   // s, default 0.25, [0, 1]

    // Two channels, n frames (a 128-frame quantum in practice; in may alias out).
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);
    // The pre-delay emptied, the detector and the gain at rest (no reduction).
    void reset() noexcept;

    double reduction() const { return reduction_; }
    int preDelay() const { return preDelay_; }
    const CompressorCurve& curve() const { return curve_; }

  private:
    double fs_;
    int preDelay_; // frames
    std::vector<float> delayL_, delayR_;
    int delayPos_ = 0;
    CompressorCurve curve_;
    double detectorAverage_ = 1; // attenuation the detector asks for, 0..1
    double envelope_ = 1;        // compressor gain before its sine warping, 0..1
    // Largest dB distance to the target seen since the attack began, which sets its speed.
    double maxAttackDiffDb_ = 0;
    bool attacking_ = false;
    double meteredDb_ = 0; // the gain in dB with a fast attack and a slow release
    double meterReleaseRate_;
    double reduction_ = 0;
};

} // namespace selvo
