#pragma once
// Every loudness and peak figure of one decoded track, as `selvo-cli measure` reports them.
#include "dsp/audio_buffer.hpp"
#include "dsp/loudness_range.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace selvo {

struct TrackMeasurement {
    int sampleRate = 0;
    int channels = 0;
    std::size_t frames = 0;
    double duration = 0;     // s
    double integrated = 0;   // LUFS (-inf when no block passes the gates)
    double truePeak = 0;     // dBTP
    double samplePeak = 0;   // dBFS
    double momentaryMax = 0; // LUFS (-inf when none)
    double shortTermMax = 0; // LUFS (-inf when none)
    double lra = 0;          // LU, EBU Tech 3342 (not the analysis's own range)
};

// Measures a track fed in pieces of any length, in one pass and with bounded memory (a few
// values per second of signal and a few chunks of samples): the figures do not depend on how the
// track is cut. With `peakThread` the peaks are measured on a second thread beside the loudness,
// for a track measured alone while a core is free; the figures are the same.
class TrackMeter {
  public:
    TrackMeter(int sampleRate, int channels, bool peakThread = false);
    ~TrackMeter();
    TrackMeter(const TrackMeter&) = delete;
    TrackMeter& operator=(const TrackMeter&) = delete;
    // The next n frames of the left and right channels (a mono track passes its channel twice).
    void process(const float* L, const float* R, std::size_t n);
    // Ends the measurement (nothing more may be fed) and gives the figures.
    TrackMeasurement result();

  private:
    struct Chunk {
        std::vector<float> l, r;
        std::size_t history = 0; // leading samples already measured, kept for the filter's window
    };
    void dispatch();
    void measurePeaks(const Chunk& c);
    void peakLoop();

    int sampleRate_;
    int channels_;
    std::size_t frames_ = 0;
    ShortTermReader loudness_;
    double truePeak_ = 0, samplePeak_ = 0; // linear
    Chunk fill_;
    bool finished_ = false;
    struct PeakThread;
    std::unique_ptr<PeakThread> thread_;
};

// Measures by the channel rule (a mono track counts on both sides): the same figures as a
// TrackMeter fed the whole track.
TrackMeasurement measureAudio(const AudioBuffer& audio);

} // namespace selvo
