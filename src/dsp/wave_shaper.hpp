#pragma once
// WaveShaperNode equivalent with 4x oversampling: two cascaded 2x up-sampling stages, the curve
// applied at four times the rate, two 2x down-sampling stages. The output is late by a constant
// latency() frames (192); with no curve the input passes unfiltered but delayed by the same
// latency, so switching a curve on or off never shifts the signal in time.
#include <array>
#include <vector>

namespace selvo {

// The curve lookup: points spread evenly over [-1, 1], linear interpolation, end points held
// beyond. A NaN input reads as 0.
float shapeSample(const float* curve, int size, float x);

// 2x up-sampler: even outputs are the input delayed by 64 frames, odd outputs a 128-tap
// half-sample windowed sinc. Latency 64 input frames.
class Upsampler2x {
  public:
    static constexpr int kTaps = 128;
    Upsampler2x(int maxFrames);
    void process(const float* in, float* out, int n); // out gets 2n samples
  private:
    std::array<float, kTaps> h_;
    std::vector<float> hist_; // kTaps - 1 history samples then the block
    std::vector<float> acc_;  // odd outputs of the block
};

// 2x down-sampler: 256-tap half-band at the higher rate, decimated. Latency 64 output frames.
class Downsampler2x {
  public:
    static constexpr int kTaps = 256;
    Downsampler2x(int maxOutFrames);
    void process(const float* in, float* out, int n); // in holds 2n samples, out gets n
  private:
    std::array<float, kTaps / 2> odd_;   // taps 1, 3, ..., 255; the centre tap is 0.5
    std::vector<float> even_, odd_hist_; // the even and the odd high-rate samples, with history
    std::vector<float> acc_;
};

class WaveShaper {
  public:
    static constexpr int kMaxFrames = 128;
    static constexpr int kLatency = 192; // frames at the node's rate

    WaveShaper();

    // Copies `size` points (size >= 2), or removes the curve (nullptr or size < 2). The curve is
    // taken in whole at the next process() call. Allocates nothing once a curve of that size has
    // been set before; the chain uses one size only.
    void setCurve(const float* curve, int size);
    bool hasCurve() const { return size_ >= 2; }
    int latency() const { return kLatency; }

    // Two channels, n <= 128 frames (in may alias out).
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);

  private:
    struct Lane {
        Upsampler2x up1{kMaxFrames}, up2{2 * kMaxFrames};
        Downsampler2x down1{2 * kMaxFrames}, down2{kMaxFrames};
        std::vector<float> delay = std::vector<float>(kLatency, 0.0f);
        int w = 0;
        void process(const float* curve, int size, const float* in, float* out, int n, float* x2, float* x4);
    };
    std::vector<float> curve_;
    int size_ = 0;
    Lane l_, r_;
    std::vector<float> x2_, x4_;
};

} // namespace selvo
