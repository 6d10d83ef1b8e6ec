#pragma once
// The maximizer: stereo-linked look-ahead limiter holding the true peak under a ceiling. While
// enabled, its input is first band-limited (BandLimit: flat to 0.42 of the rate, 50 dB down from
// 0.46), so that the master carries nothing in the band where true-peak meters disagree. Its
// estimate of each interval's true peak is TpFine's (eight positions per interval, flat over the
// band left), which asks for a gain. The gain applied is the sliding minimum of those requests,
// released exponentially, then averaged over the same window: it never exceeds the requests of
// the two intervals around the sample it meets, and it moves as a ramp, so that multiplying by it
// adds nothing near the top of the band.
#include "true_peak.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace selvo {

class SelvoLimiter {
  public:
    // Receives the lowest gain applied since the previous report. Called on the processing
    // thread; must not allocate, lock or wait.
    using Report = void (*)(void* user, double minGain);

    explicit SelvoLimiter(double sampleRate); // all memory is taken here

    // k-rate parameters, read once per process() call.
    void setCeiling(double dbtp) { ceiling_ = dbtp; } // -24 .. 0, default -1
    void setRelease(double ms) { release_ = ms; }     // 1 .. 3000, default 120
    void setEnabled(bool on) { enabled_ = on; }
    void onReport(Report fn, void* user) {
        report_ = fn;
        reportUser_ = user;
    }

    // One block of n frames (128 in practice, any n works). inR may be null: a mono input is
    // limited as if both channels carried it. Output = input delayed by latency() frames.
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);

    int latency() const { return latency_; }

    // Back to the state construction leaves (delay lines, gain, report counter), with the
    // parameters and the report callback kept. Allocates nothing.
    void reset() noexcept;

  private:
    static constexpr int kChunk = 128; // frames handled at once
    static constexpr int kBandHist = BandLimit::kTaps - 1, kEstimateHist = TpFine::kTaps - 1;
    // The gain is computed on the band-limited signal; a disabled limiter passes its input as it
    // came. Both paths are delayed by latency_ frames.
    struct Channel {
        std::vector<float> dry;    // input ring, latency_ frames
        std::vector<float> banded; // band-limited ring, bandedDelay_ frames
        // The last kBandHist inputs, then the chunk: the band limit's window.
        std::array<float, kBandHist + kChunk> input{};
        // The last kEstimateHist band-limited samples, then the chunk: the estimate's windows.
        std::array<float, kEstimateHist + kChunk> estimate{};
    };

    double sampleRate_;
    double ceiling_ = -1, release_ = 120;
    bool enabled_ = true;
    int latency_;     // frames: the look-ahead of the whole limiter
    int bandDelay_;   // frames the band limit delays by (0 when the look-ahead is too short for it)
    int window_;      // frames of the sliding minimum and of the average that smooths it
    int bandedDelay_; // frames the band-limited signal waits for its gain: window_ + kCentre - 1
    int reportEvery_; // frames between two reports

    Channel left_, right_;
    int dryPos_ = 0, bandedPos_ = 0; // write positions in the rings

    // Sliding minimum of the requests of the last window_ + 1 frames: a queue of increasing
    // requests with the frame each was made at (positions wrap at minCapacity_).
    std::vector<float> minRequest_;
    std::vector<std::int64_t> minFrame_;
    int minCapacity_, minHead_ = 0, minCount_ = 0;
    // The held gain (the sliding minimum, released) is averaged twice, over firstAverage_ then
    // secondAverage_ frames (together window_): a gain that moves in S-shaped ramps and never
    // exceeds a request the window covers. Each average keeps its last values and their sum.
    struct Average {
        std::vector<double> values;
        int pos = 0;
        double sum = 0;
        double push(double v) {
            auto& slot = values[static_cast<std::size_t>(pos)];
            sum += v - slot;
            slot = v;
            if (++pos == static_cast<int>(values.size())) resum();
            return sum / static_cast<double>(values.size());
        }
        // Sums afresh once per length, so that rounding never accumulates.
        void resum();
    };
    Average firstAverage_, secondAverage_;
    double hold_ = 1;

    std::int64_t frame_ = 0; // frames processed
    double lowestGain_ = 1;  // since the last report
    int sinceReport_ = 0;    // frames since the last report
    BandLimit band_;
    TpFine fine_;
    Report report_ = nullptr;
    void* reportUser_ = nullptr;
};

} // namespace selvo
