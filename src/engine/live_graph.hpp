#pragma once
// The live listening graph, independent of any audio device: the track source, the live chain,
// the dry path (delayed by the chain's latency so that A/B compares aligned signals), the monitor
// gains, the meter and level-match processors, and the taps the screen draws. Everything here
// runs on the audio thread except construction; nothing after construction allocates, locks or
// waits.
//
//   source -> chain -> wetOut ------------+--> master -> output, analyser, anL/anR
//          -> dryTap -> delay -> dryOut --+
//   chain output -> meter;  chain output + delayed dry tap -> match -> equal-volume
#include "dsp/analyser.hpp"
#include "dsp/audio_buffer.hpp"
#include "dsp/gain_param.hpp"
#include "dsp/match.hpp"
#include "dsp/meter.hpp"
#include "engine/chain.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace selvo {

class LiveGraph {
  public:
    static constexpr double kMonitorTau = 0.03; // monitor gain glide, s
    static constexpr double kMatchSmoothing = 0.15;

    LiveGraph(double sampleRate, const MasteringSettings& s);
    ~LiveGraph();
    LiveGraph(const LiveGraph&) = delete;
    LiveGraph& operator=(const LiveGraph&) = delete;

    double sampleRate() const { return fs_; }
    // Frames by which the master (and, here, the dry path) lags the source.
    int latency() const { return latency_; }

    // ---- audio thread -------------------------------------------------------------------
    void setParams(const ChainParams& p) { applyParams(*chain_, p); }
    // The track's frames must stay alive and unchanged while set; null: none. Stops the source.
    void setTrack(const AudioBuffer* t);
    // Starts the source at a frame of the track (clamped into it), looping the whole track or not.
    void play(std::int64_t startFrame, bool loop);
    void stop();
    void setMonitor(bool bypass, bool matchOn);
    // Equal-volume forgets its measurement (after a track load).
    void clearMatch();
    // "reset" of the meter; `fresh` comes back holding the old loudness meter.
    void resetMeter(LoudnessMeter& fresh) { meter_.resetWith(fresh); }

    // One quantum of 128 frames of what is heard.
    void renderQuantum(float* outL, float* outR);

    bool playing() const { return playing_; }
    // Track frame that plays next (0 .. frames); wraps when looping, 0 after the end.
    std::int64_t playhead() const { return playhead_; }
    bool hasTrack() const { return track_ != nullptr; }
    // Increased on every meter snapshot, every end of track.
    std::uint64_t meterCount() const { return meterCount_; }
    std::uint64_t endCount() const { return endCount_; }
    const MeterSnapshot& meter() const { return meter_.snapshot(); }
    const MatchReport& lastMatch() const { return match_.report(); }
    // Smoothed loudness difference master - source in dB; NaN while unknown.
    double matchDb() const { return matchDb_; }
    // Monitor gains (linear) the next frame will use.
    double wetGain() const { return wetOut_.value(); }
    double dryGain() const { return dryOut_.value(); }
    double compReduction() const;

    // ---- any thread -----------------------------------------------------------------------
    // Lowest limiter gain reported since the last call; back to 1 after it.
    double takeLimiterGain() { return limMin_.exchange(1.0, std::memory_order_acq_rel); }

    // ---- control side (one reader at a time) -------------------------------------------
    // Spectrum of what is heard (fftSize 8192, smoothing 0.82, -110 .. 0 dB) and the two
    // channels' recent samples for the vectorscope (1024 each).
    Analyser& analyser() { return analyser_; }
    Analyser& anL() { return anL_; }
    Analyser& anR() { return anR_; }

  private:
    static void onLimiterReport(void* self, double g);
    void onMatch(const MatchReport& r);
    void updateMonitor();
    void readSource(float* L, float* R, bool& active);

    double fs_;
    std::unique_ptr<Chain> chain_;
    int latency_ = 0;
    SelvoMeter meter_;
    SelvoMatch match_;

    const AudioBuffer* track_ = nullptr;
    std::int64_t frames_ = 0, playhead_ = 0;
    bool playing_ = false, loop_ = false;
    std::uint64_t meterCount_ = 0, endCount_ = 0;

    bool bypass_ = false, matchOn_ = false;
    double matchDb_;
    AudioParam wetOut_, dryOut_;

    std::vector<float> dlyL_, dlyR_; // dry path delay line, latency_ frames
    std::size_t dlyPos_ = 0;
    std::array<float, kQuantum> srcL_{}, srcR_{}, wetL_{}, wetR_{}, dryL_{}, dryR_{};

    std::atomic<double> limMin_{1.0};
    Analyser analyser_, anL_, anR_;
};

} // namespace selvo
