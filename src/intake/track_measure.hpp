#pragma once
// Every loudness and peak figure of one decoded track, as `selvo-cli measure` reports them.
#include "dsp/audio_buffer.hpp"
#include "dsp/loudness_range.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace selvo {

struct TrackMeasurement {
    int sampleRate = 0;
    int channels = 0;
    std::vector<std::string> measuredChannels; // the channels the loudness counts, by name
    std::size_t frames = 0;
    double duration = 0;     // s
    double integrated = 0;   // LUFS (-inf when no block passes the gates)
    double truePeak = 0;     // dBTP
    double samplePeak = 0;   // dBFS
    double momentaryMax = 0; // LUFS (-inf when none)
    double shortTermMax = 0; // LUFS (-inf when none)
    double lra = 0;          // LU, EBU Tech 3342 (not the analysis's own range)
};

// A channel as BS.1770 counts it in the loudness: its speaker's short name (FFmpeg's: FL, FR, FC,
// LFE, BL, BR, SL, SR …) and its weight, 1.41 for the surrounds beside and behind the listener
// (SL, SR, BL, BR and the surround-direct pair), 0 for a low-frequency effects channel (left out),
// 1.0 for every other.
struct ChannelWeight {
    std::string name;
    double weight = 1;
};
// The channels of a stream of `channels` channels whose speakers `channelMask` names (the bits of
// WAVE_FORMAT_EXTENSIBLE's mask); without one (0, or a mask that does not name every channel) the
// usual layout for the count: FC; FL FR; FL FR FC; FL FR BL BR; FL FR FC BL BR; 5.1 (FL FR FC LFE
// BL BR); 6.1 (FL FR FC LFE BC SL SR); 7.1 (FL FR FC LFE BL BR SL SR); beyond, channels "c9"… at 1.0.
std::vector<ChannelWeight> channelWeights(int channels, std::uint64_t channelMask = 0);

// Measures a track fed in pieces of any length, in one pass and with bounded memory (a few
// values per second of signal and a few chunks of samples): the figures do not depend on how the
// track is cut. With `peakThread` the peaks are measured on a second thread beside the loudness,
// for a track measured alone while a core is free; the figures are the same.
class TrackMeter {
  public:
    // A mono track counts on both sides, a stereo one as two channels of weight 1; with more
    // channels each counts by its channelWeights. The peaks are those of every channel.
    TrackMeter(int sampleRate, int channels, bool peakThread = false, std::uint64_t channelMask = 0);
    ~TrackMeter();
    TrackMeter(const TrackMeter&) = delete;
    TrackMeter& operator=(const TrackMeter&) = delete;
    // The next n frames of every channel.
    void process(const float* const* channels, std::size_t n);
    // Ends the measurement (nothing more may be fed) and gives the figures.
    TrackMeasurement result();

  private:
    struct Chunk {
        std::vector<std::vector<float>> planes; // one per channel
        std::size_t history = 0; // leading samples already measured, kept for the filter's window
    };
    void dispatch();
    void measurePeaks(const Chunk& c);
    void peakLoop();

    int sampleRate_;
    int channels_;
    std::vector<ChannelWeight> weights_;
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
