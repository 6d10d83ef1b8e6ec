#pragma once
// The live engine: owns the live graph and the sound output, and gives the control side (the
// screen's routes, selvo-cli play) one thread-safe interface. Every call here runs on a control
// thread and returns at once; commands reach the audio thread through a lock-free queue and what
// the audio thread measures comes back through snapshots, so the audio thread never waits.
// Its definitions go by concern: live_engine.cpp (construction, the audio thread's quantum, the
// hand-over of commands, settings and tracks), live_transport.cpp, live_monitor.cpp (A/B, equal
// volume, meter, the display frame) and live_output.cpp (the sound device).
#include "engine/audio_device.hpp"
#include "engine/live_graph.hpp"
#include "engine/live_queue.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace selvo {

// Everything the screen draws in one display frame.
struct LiveFrame {
    bool hasTrack = false;
    bool playing = false;
    bool loop = false;
    bool bypass = false;
    bool matchOn = false;
    double pos = 0;      // seconds
    double duration = 0; // seconds, 0 without a track
    double sampleRate = 0;
    MeterSnapshot meter;
    std::uint64_t meterCount = 0; // grows with each snapshot the audio thread takes
    double limGR = 1;             // lowest limiter gain (linear) since the previous frame
    double compReduction = 0;     // compressor gain reduction, dB (<= 0)
    double matchDb = 0;           // valid when matchKnown
    bool matchKnown = false;
    std::string matchText;             // equal-volume button text
    std::string abText;                // A/B button text
    std::vector<float> spectrum;       // 4096 dB values, 0 .. sampleRate/2
    std::vector<float> scopeL, scopeR; // 1024 samples each, oldest first
};

// "Volume égal", "Volume égal · …" or "Volume égal · −3.0 dB" / "… · +2.0 dB": the negated
// difference master - source.
std::string matchText(bool matchOn, bool known, double matchDb);
// "A/B · ORIGINAL" while the source is heard, else "A/B · Original".
std::string abText(bool bypass);
// The status line of an engine without sound output ("Audio indisponible : " and why).
inline std::string audioUnavailable(const std::string& why) {
    return withReason(Status::failure(kAudioDeviceUnavailable, why));
}

class LiveEngine {
  public:
    enum class Output {
        Device, // the default sound output (SDL)
        Manual  // no device: the caller renders quanta with renderQuanta() (tests, benchmarks)
    };
    static constexpr int kStartRate = 48000; // before any track

    // initAudio: builds the graph at 48000 Hz and opens the output. A failure reads
    // "Audio indisponible" with the reason as its detail (the status line shows withReason).
    static Outcome<std::unique_ptr<LiveEngine>> create(const MasteringSettings& s, Output out);
    ~LiveEngine();
    LiveEngine(const LiveEngine&) = delete;
    LiveEngine& operator=(const LiveEngine&) = delete;

    // ---- settings and track --------------------------------------------------------------
    // Pushes a settings record onto the live chain (12 ms glides).
    void setSettings(const MasteringSettings& s);
    // Pauses, hands the track's frames to the audio thread, offset 0, forgets the equal-volume
    // measurement and resets the meter. A track of another rate rebuilds the graph at that rate
    // and reopens the output, and fails if the output cannot be reopened. The engine holds
    // `track` (which may alias a larger record that it keeps alive) until the next load.
    Status loadTrack(std::shared_ptr<const AudioBuffer> track);

    // ---- transport --------------------------------------------------------------------------
    double pos();
    // Plays from the current position. After the output was lost it is opened again first;
    // if that fails deviceError() says why and nothing plays.
    void play();
    void pause();
    void seek(double t);
    void setLoop(bool on); // restarts at the same place when playing
    bool playing();
    bool loop();
    double duration();

    // ---- monitoring -------------------------------------------------------------------------
    void setBypass(bool v);
    bool bypass();
    void setMatch(bool on); // equal-volume listening; then updateMonitor
    bool matchOn();
    // "reset" to the meter; the snapshot's M, S, I become -inf and tp 0 at once.
    void resetMeter();

    // ---- what the screen draws --------------------------------------------------------------
    // Fills `f` (reusing its vectors). Reads limGR and sets it back to 1.
    void frame(LiveFrame& f);
    MeterSnapshot meter();

    // ---- output ----------------------------------------------------------------------------
    double sampleRate();
    int latency(); // frames the master lags the source
    // Non-empty once the output has failed while running; the engine then stays stopped until
    // play() or loadTrack() opens the output again.
    std::string deviceError();
    AudioDevice::Stats deviceStats();

    // Number of settings records the audio thread has taken so far (any thread).
    std::uint64_t paramsTaken() const { return paramsTaken_.load(std::memory_order_acquire); }

    // Manual output only: renders n quanta of 128 frames into L and R (each n*128 long, or null
    // to discard) on the calling thread, which acts as the audio thread.
    void renderQuanta(float* L, float* R, std::size_t n);

    // The audio thread's entry: one quantum. Public for the device callback and benchmarks.
    void audioQuantum(float* L, float* R);

  private:
    // What the control side asks of the audio thread. Each kind reads only its own fields; the
    // objects pointed to are kept alive by the control side until the command is acknowledged.
    struct Command {
        enum class Kind : std::uint8_t { Track, Play, Stop, Monitor, ClearMatch, ResetMeter };
        Kind kind = Kind::Stop;
        std::uint64_t id = 0;
        const AudioBuffer* track = nullptr;   // Track: the frames to play, null for none
        std::int64_t frame = 0;               // Play: first frame
        bool loop = false;                    // Play
        bool bypass = false, matchOn = false; // Monitor
        // ResetMeter: a fresh loudness meter to swap in; it comes back holding the old one.
        LoudnessMeter* freshMeter = nullptr;

        static Command setTrack(const AudioBuffer* t) { return {.kind = Kind::Track, .track = t}; }
        static Command play(std::int64_t frame, bool loop) {
            return {.kind = Kind::Play, .frame = frame, .loop = loop};
        }
        static Command stop() { return {.kind = Kind::Stop}; }
        static Command monitor(bool bypass, bool matchOn) {
            return {.kind = Kind::Monitor, .bypass = bypass, .matchOn = matchOn};
        }
        static Command clearMatch() { return {.kind = Kind::ClearMatch}; }
        static Command resetMeter(LoudnessMeter* fresh) {
            return {.kind = Kind::ResetMeter, .freshMeter = fresh};
        }
    };
    struct AudioState {
        std::uint64_t ack = 0; // id of the last command applied
        std::int64_t playhead = 0;
        bool playing = false;
        std::uint64_t meterCount = 0;
        std::uint64_t meterReset = 0; // id of the last meter reset applied
        bool meterFresh = false;      // a snapshot was taken since that reset
        MeterSnapshot meter;
        double matchDb = 0;
        bool matchKnown = false;
        double compReduction = 0;
    };
    struct Retired {
        std::uint64_t id;
        std::shared_ptr<const void> obj;
    };

    LiveEngine(const MasteringSettings& s, Output out);
    Status openOutput();
    // Opens the output again after it was lost (nothing to do while one is open, or without a
    // device); deviceError_ says why it failed, and is cleared when it opens.
    Status reopenOutput();
    void closeOutput();
    static void deviceRender(void* self, float* L, float* R);
    void send(Command c, std::shared_ptr<const void> keep = {});
    void sync(); // takes the newest audio state, retires objects, notices the end of the track
    // The output has failed: closed, the reason kept, playback stopped where it was.
    void loseOutput(const char* reason);
    // Applies every queued command: on the audio thread, or on the control side when no audio
    // thread runs.
    void drainCommands();
    void startSource();
    double posLocked();
    void applyCommand(const Command& c);
    void rebuild(double rate);
    void updateMonitor();  // sends A/B and equal-volume to the audio side
    void sendMeterReset(); // "reset" to the meter

    std::mutex mu_; // control side only
    Output out_;
    MasteringSettings settings_;
    ChainParams params_;
    std::unique_ptr<LiveGraph> graph_;
    std::unique_ptr<AudioDevice> device_;
    std::string deviceError_;
    AudioDevice::Stats lastStats_;

    SpscQueue<Command, 1024> commands_;
    TripleBuffer<ChainParams> paramBox_;
    TripleBuffer<AudioState> stateBox_;
    std::uint64_t nextId_ = 1;
    std::deque<Retired> retired_;

    // control mirror (spec's main-thread engine state)
    std::shared_ptr<const AudioBuffer> track_;
    double duration_ = 0;
    bool playing_ = false, loop_ = false, bypass_ = false, matchOn_ = false;
    double offset_ = 0;
    std::uint64_t playCmd_ = 0; // id of the Play command of the current source
    MeterSnapshot meter_;
    std::uint64_t meterSeen_ = 0;
    std::uint64_t resetCmd_ = 0; // id of the latest meter reset sent
    std::uint64_t clearCmd_ = 0; // id of the latest equal-volume clear sent

    // audio side
    std::atomic<std::uint64_t> paramsTaken_{0};
    std::uint64_t ack_ = 0, meterReset_ = 0, meterAtReset_ = 0;
};

} // namespace selvo
