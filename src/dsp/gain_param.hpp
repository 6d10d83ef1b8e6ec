#pragma once
// AudioParam-like value: set at once, or approach a target exponentially (setTargetAtTime),
// evaluated per frame. GainNode: multiplies a block by that per-frame value.
#include <cmath>

namespace selvo {

class AudioParam {
  public:
    // `minValue`/`maxValue` clamp the value used, not the curve itself.
    AudioParam(double sampleRate, double value, double minValue = -3.4028234663852886e38,
               double maxValue = 3.4028234663852886e38);

    // Sets the value at once (cancels any glide). Non-finite values are ignored.
    void setValue(double v);
    // From the next frame on, v(t) = target + (v0 - target)·exp(-t/tau), v0 = the present value.
    // tau <= 0 sets the value at once. Non-finite targets are ignored.
    void setTargetAtTime(double target, double tau);

    // The value the next frame will use (clamped), without advancing.
    double value() const { return clampUsed(v_); }
    // The intrinsic (unclamped) value and the target it moves to.
    double intrinsic() const { return v_; }
    double target() const { return target_; }
    bool gliding() const { return gliding_; }

    // The clamped value for the current frame, then advances one frame.
    double next() {
        const double out = clampUsed(v_);
        if (gliding_) step();
        return out;
    }
    // Advances n frames; returns the clamped value of the first (k-rate reading).
    double advance(int n);

  private:
    double clampUsed(double v) const { return v < min_ ? min_ : (v > max_ ? max_ : v); }
    void step();

    double sampleRate_;
    double min_, max_;
    double v_, target_;
    double k_ = 0;      // per-frame approach factor 1 - exp(-1/(fs·tau))
    double doneAt_ = 0; // |target - v| at or below which the glide ends
    bool gliding_ = false;
};

class GainNode {
  public:
    explicit GainNode(double sampleRate, double initial = 1) : gain(sampleRate, initial) {}
    AudioParam gain;

    // out[i] = in[i] · gain at frame i, for each of the two channels (in may alias out).
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);
    // No signal history: nothing to clear.
    void reset() noexcept {}
};

} // namespace selvo
