#pragma once
// The maximizer: stereo-linked look-ahead limiter holding the true peak under a ceiling. Its
// estimate of each frame's true peak is TpFine's (eight positions per interval); the gain that
// leaves with a sample never exceeds the requests of the two intervals around it, so a jump in
// level larger than the attack can follow is scaled, not clipped.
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
    void setEnabled(bool on) { enabled_ = on ? 1.0 : 0.0; }
    void onReport(Report fn, void* user) {
        report_ = fn;
        reportUser_ = user;
    }

    // One block of n frames (128 in practice, any n works). inR may be null: a mono input is
    // limited as if both channels carried it. Output = input delayed by latency() frames.
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);

    int latency() const { return L_; }

  private:
    double sampleRate_;
    double ceiling_ = -1, release_ = 120, enabled_ = 1;
    int L_, S_, post_;
    // remaining state is the implementation's
    std::vector<float> d0_, d1_, qv_;
    std::vector<std::int64_t> qi_;
    std::vector<float> rq_; // the requests of the last L + 1 frames, by frame index modulo L + 1
    int w_ = 0, qh_ = 0, qn_ = 0, c_ = 0, rw_ = 0;
    std::int64_t i_ = 0;
    double g_ = 1, att_, minG_ = 1;
    TpFine fine_;
    // The last kHist input samples of each channel, then the block being processed: the windows
    // the true-peak estimate of each frame is taken on.
    static constexpr int kChunk = 128, kHist = TpFine::kTaps - 1;
    std::array<float, kHist + kChunk> hl_{}, hr_{};
    Report report_ = nullptr;
    void* reportUser_ = nullptr;
};

} // namespace selvo
