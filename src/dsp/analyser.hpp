#pragma once
// AnalyserNode equivalent for the live spectrum: keeps the recent signal mixed down to mono
// (0.5·(L + R)), and on request gives the smoothed spectrum in dB (Blackman window, DFT scaled by
// 1/N, smoothing over successive reads) or the raw recent samples.
//
// One writer (the processing thread, write()) and one reader (any other thread, the get* calls)
// may work at the same time without locks: samples go into a ring of atomics and the reader
// copies the newest fftSize of them, retrying if the writer overran the copy.
#include <atomic>
#include <cstdint>
#include <vector>

namespace selvo {

class Analyser {
  public:
    static constexpr int kRingSize = 32768;

    // fftSize: a power of two in [32, 32768].
    explicit Analyser(int fftSize = 8192, double smoothingTimeConstant = 0.82, double minDecibels = -110,
                      double maxDecibels = 0);

    int fftSize() const { return n_; }
    int frequencyBinCount() const { return n_ / 2; }
    double minDecibels() const { return minDb_; }
    double maxDecibels() const { return maxDb_; }
    double smoothingTimeConstant() const { return tau_; }

    // Processing thread: appends n frames (inR may be null for mono).
    void write(const float* inL, const float* inR, int n);

    // Reader: fftSize/2 values in dB (unclamped; silence gives -infinity). Smooths once per call
    // that finds new frames; a call with nothing new since the previous one repeats its result.
    void getFloatFrequencyData(float* out, int count);
    // Reader: the same spectrum scaled to 0..255 between minDecibels and maxDecibels.
    void getByteFrequencyData(std::uint8_t* out, int count);
    // Reader: the newest min(count, fftSize) mono samples, oldest first.
    void getFloatTimeDomainData(float* out, int count) const;

    // Clears the smoothing memory (the next read starts from zeros).
    void resetSmoothing();

  private:
    void snapshot(float* out, int count) const;
    void compute();

    int n_;
    double tau_, minDb_, maxDb_;
    std::vector<std::atomic<float>> ring_;
    std::atomic<std::uint64_t> written_{0};

    // reader side
    std::vector<double> window_, smoothed_, db_;
    std::vector<double> re_, im_; // the transform's work
    std::vector<float> frame_;
    std::uint64_t lastComputed_ = UINT64_MAX;
};

} // namespace selvo
