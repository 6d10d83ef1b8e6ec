/*
 * Moves a gain toward its target frame by frame and multiplies two channels by it. setValue and
 * setTargetAtTime leave v_, target_ and gliding_ in agreement; next and advance then call step
 * while gliding_ is set. v_ itself stays unclamped, only the readings are limited.
 */
#include "dsp/gain_param.hpp"

namespace selvo {

namespace {
// A glide is over once it has covered all but e^-10 of its step (about ten time constants).
const double kGlideEnd = std::exp(-10.0);
} // namespace

AudioParam::AudioParam(double sampleRate, double value, double minValue, double maxValue)
    : sampleRate_(sampleRate), min_(minValue), max_(maxValue), v_(value), target_(value) {}

void AudioParam::setValue(double v) {
    if (!std::isfinite(v)) return;
    v_ = target_ = v;
    gliding_ = false;
}

void AudioParam::setTargetAtTime(double target, double tau) {
    if (!std::isfinite(target)) return;
    if (!(tau > 0) || !std::isfinite(tau)) {
        setValue(target);
        return;
    }
    target_ = target;
    const double distance = std::abs(target - v_);
    if (distance == 0) {
        v_ = target;
        gliding_ = false;
        return;
    }
    k_ = 1.0 - std::exp(-1.0 / (sampleRate_ * tau));
    // Scaled to the distance, so for one tau small and large glides last equally long: from 0 to 1
    // the glide ends within 0.0000454 of the target.
    doneAt_ = distance * kGlideEnd;
    gliding_ = true;
}

void AudioParam::step() {
    v_ += (target_ - v_) * k_;
    if (std::abs(target_ - v_) <= doneAt_) {
        // Landing exactly on the target ends the glide, which lets GainNode::process return to its
        // single-gain loop.
        v_ = target_;
        gliding_ = false;
    }
}

double AudioParam::advance(int n) {
    const double first = clampUsed(v_);
    for (int i = 0; i < n && gliding_; ++i) step();
    return first;
}

void GainNode::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    if (!gain.gliding()) {
        const float g = static_cast<float>(gain.value());
        for (int i = 0; i < n; ++i) {
            outL[i] = inL[i] * g;
            outR[i] = inR[i] * g;
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        const float g = static_cast<float>(gain.next());
        outL[i] = inL[i] * g;
        outR[i] = inR[i] * g;
    }
}

} // namespace selvo
