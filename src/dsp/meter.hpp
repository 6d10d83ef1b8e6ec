#pragma once
// The live meter (`selvo-meter`) and level-match (`selvo-match`) processors' meter half: measures
// the master as it leaves the chain and hands a snapshot to the control side about 30 times a
// second.
#include "base/rounding.hpp"
#include "loudness.hpp"
#include "true_peak.hpp"

#include <array>
#include <cstddef>
#include <limits>

namespace selvo {

// What the meter panel draws. Loudness in LUFS (-inf when there is no value), the rest linear.
struct MeterSnapshot {
    double M = -std::numeric_limits<double>::infinity();
    double S = -std::numeric_limits<double>::infinity();
    double I = -std::numeric_limits<double>::infinity();
    std::array<double, 2> tp{0, 0};  // true peak per channel, held since the reset
    std::array<double, 2> pk{0, 0};  // sample peak per channel over the last window
    std::array<double, 2> rms{0, 0}; // RMS per channel over the last window
    double corr = 0;                 // -1 .. +1, exponential memory of 0.3 s

    // What the control side does at once on "reset": loudness unknown, true peak back to 0;
    // pk, rms and corr keep their values until the next snapshot.
    void clearForReset() {
        M = S = I = -std::numeric_limits<double>::infinity();
        tp = {0, 0};
    }
};

class SelvoMeter {
  public:
    // Gating blocks the loudness meter lists one by one (one per 100 ms: six hours), room taken
    // at construction and at every reset; later blocks are counted without being listed, so the
    // meter never allocates while it runs however long the session.
    static constexpr std::size_t kListedBlocks = 6 * 36000;
    static constexpr int kSnapshotsPerSecond = 30;
    static constexpr double kCorrelationMemory = 0.3; // s, time constant of the correlation sums

    explicit SelvoMeter(double sampleRate);

    // One quantum. L null: the input carries no channels, nothing happens. R null: mono (R = L).
    // Returns true when a snapshot was completed; it is then in snapshot().
    bool process(const float* L, const float* R, std::size_t n);

    const MeterSnapshot& snapshot() const { return snap_; }

    // "reset": a fresh loudness meter, held true peak and window sums back to zero, correlation
    // forgotten. The true-peak history ring is not cleared: it holds the continuing stream.
    // Allocates (control side and tests).
    void reset();
    // The same without allocating or freeing: `fresh` must be a new LoudnessMeter from
    // makeLoudness for this rate; it is swapped in and `fresh` comes back holding the old one,
    // for the caller to dispose of off the audio thread.
    void resetWith(LoudnessMeter& fresh);

    double sampleRate() const { return fs_; }
    // Frames between two snapshots.
    int post() const { return snapshotFrames_; }
    // Per-sample decay of the correlation sums.
    double dec() const { return corrDecay_; }
    // A LoudnessMeter made the way reset() makes it (a fixed list of kListedBlocks), for resetWith.
    static LoudnessMeter makeLoudness(double sampleRate);

  private:
    void clearWindow();

    double fs_;
    TpBank truePeakPhases_; // the four true-peak phases
    HistoryRing truePeakHistory_;
    double corrDecay_;
    int snapshotFrames_;
    LoudnessMeter loudness_;
    std::array<double, 2> truePeak_{0, 0}; // held since the reset
    // The snapshot window: sample peaks, sums of squares and its length in frames.
    double peakL_ = 0, peakR_ = 0, sumSqL_ = 0, sumSqR_ = 0;
    std::size_t windowFrames_ = 0;
    // Exponentially decaying sums of l·r, l² and r² for the correlation.
    double corrLR_ = 0, corrLL_ = 0, corrRR_ = 0;
    MeterSnapshot snap_;
};

} // namespace selvo
