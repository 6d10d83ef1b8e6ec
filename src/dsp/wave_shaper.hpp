#pragma once
// WaveShaperNode equivalent with 4x oversampling: two cascaded 2x up-sampling stages, the curve
// applied at four times the rate, two 2x down-sampling stages. The output is late by a constant
// latency() frames (140); with no curve the input passes unfiltered but delayed by the same
// latency, so switching a curve on or off never shifts the signal in time.
//
// The outer stages (base rate <-> 2x) carry the whole audio band up to a narrow transition at
// half the base rate: 128-tap up-sampler, 256-tap down-sampler. The inner stages (2x <-> 4x) only
// need to keep the audio band and reject what would land in it, with a transition band as wide as
// the audio band itself, so a 24-tap up-sampler and a 48-tap down-sampler reach the same
// rejection as the outer ones: images and aliases that would reach the audio band stay below
// -80 dB in every stage.
#include <array>
#include <vector>

namespace selvo {

// The curve lookup: points spread evenly over [-1, 1], linear interpolation, end points held
// beyond. A NaN input reads as 0.
float shapeSample(const float* curve, int size, float x);
// shapeSample over n samples in place (the same values, several at a time where the CPU allows).
void shapeBlock(const float* curve, int size, float* x, int n);

// 2x up-sampler: even outputs are the input delayed by taps/2 frames, odd outputs a `taps`-tap
// half-sample windowed sinc (Blackman). Latency taps/2 input frames.
class Upsampler2x {
  public:
    Upsampler2x(int maxFrames, int taps);
    int latency() const { return static_cast<int>(h_.size()) / 2; } // input frames
    void process(const float* in, float* out, int n);               // out gets 2n samples
    void reset() noexcept;                                          // history cleared
  private:
    std::vector<float> h_;
    std::vector<float> hist_; // taps - 1 history samples then the block
    std::vector<float> acc_;  // odd outputs of the block
};

// 2x down-sampler: a `taps`-tap half-band windowed sinc (Blackman) at the higher rate, decimated:
// odd taps, a centre tap of 0.5, the other even taps 0. Latency taps/4 output frames.
class Downsampler2x {
  public:
    Downsampler2x(int maxOutFrames, int taps);
    int latency() const { return static_cast<int>(odd_.size()) / 2; } // output frames
    void process(const float* in, float* out, int n);                 // in holds 2n samples, out gets n
    void reset() noexcept;                                            // history cleared
  private:
    std::vector<float> odd_;             // taps 1, 3, ..., taps - 1
    std::vector<float> even_, odd_hist_; // the even and the odd high-rate samples, with history
    std::vector<float> acc_;
};

class WaveShaper {
  public:
    static constexpr int kMaxFrames = 128; // frames per pass through the oversampling stages
    // Longest curve; its storage is part of the shaper, so setting a curve never allocates.
    static constexpr int kMaxCurvePoints = 4096;
    static constexpr int kOuterUpTaps = 128, kInnerUpTaps = 24;
    static constexpr int kInnerDownTaps = 48, kOuterDownTaps = 256;
    // Frames at the node's rate: the outer stages' 64 + 64, the inner stages' 12 + 12 at twice
    // the rate.
    static constexpr int kLatency =
        kOuterUpTaps / 2 + kOuterDownTaps / 4 + (kInnerUpTaps / 2 + kInnerDownTaps / 4) / 2;

    WaveShaper();

    // Copies `size` points (2 <= size <= kMaxCurvePoints), or removes the curve (nullptr or
    // size < 2). The curve is taken in whole at the next process() call. Never allocates. A
    // longer curve is refused: false, and the curve in place stays.
    bool setCurve(const float* curve, int size);
    bool hasCurve() const { return size_ >= 2; }
    int latency() const { return kLatency; }

    // Two channels, any n (in may alias out); run kMaxFrames at a time.
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);
    // Every stage's history and the dry delay cleared; the curve stays.
    void reset() noexcept;

  private:
    struct Lane {
        Upsampler2x up1{kMaxFrames, kOuterUpTaps}, up2{2 * kMaxFrames, kInnerUpTaps};
        Downsampler2x down1{2 * kMaxFrames, kInnerDownTaps}, down2{kMaxFrames, kOuterDownTaps};
        std::vector<float> delay = std::vector<float>(kLatency, 0.0f);
        int w = 0;
        void reset() noexcept;
        void process(const float* curve, int size, const float* in, float* out, int n, float* x2, float* x4);
    };
    std::array<float, kMaxCurvePoints> curve_{};
    int size_ = 0;
    Lane l_, r_;
    std::vector<float> x2_, x4_;
};

} // namespace selvo
