#pragma once
// The engine thread and the transport. Routes never wait on the engine: they record wishes
// (settings, transport, monitoring, a new track) as latest-value-wins state under one short lock
// and wake the engine thread, the only thread that calls the live engine; it applies the wishes,
// loads tracks (a new rate rebuilds the graph there) and publishes display frames into the pool
// while somebody polls them.
#include "base/outcome.hpp"
#include "engine/live_engine.hpp"
#include "intake/track.hpp"
#include "shell/frame.hpp"
#include "shell/settings_door.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace selvo {

class EngineThread {
  public:
    // Starts the thread, which makes the live engine (opening `output`) with the door's settings.
    EngineThread(SettingsDoor& settings, FramePool& frames, LiveEngine::Output output);
    // Stops the thread (closing the output).
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;
    void stop();

    // The door's settings changed: the engine takes them.
    void settingsChanged();
    // {"op":…,"t":…,"on":…}; fails for an unknown op or a missing or mistyped value.
    Status transport(const nlohmann::ordered_json& request);
    // `track` (revision `rev`) becomes the engine's; loading pauses.
    void loadTrack(std::shared_ptr<const LoadedTrack> track, std::uint64_t rev);
    // The live meters start again.
    void resetMeter();
    // A reader took a frame: frames are published for the next second. Returns the revision of
    // the texts below (it only grows).
    std::uint64_t polled();

    // What the screen writes beside the frame.
    struct Texts {
        bool bypass = false;
        std::string matchText, engineText;
    };
    Texts texts();
    // "Prêt" or "Audio indisponible : …".
    std::string engineText();

    // Waits until the thread has applied every wish made so far (tests, benchmarks).
    void settle();
    // The live engine once the thread has made it; null before, or without an output.
    LiveEngine* engine() { return engine_.load(std::memory_order_acquire); }

  private:
    struct Wishes {
        bool settings = false;
        int play = -1; // -1 none, 0 pause, 1 play
        std::optional<double> seek;
        std::optional<bool> loop, bypass, match;
        bool meterReset = false;
        std::shared_ptr<const LoadedTrack> track;
        std::uint64_t trackRev = 0;
    };

    void run();
    void apply(Wishes& w, const MasteringSettings& s);
    void publishFrame();
    void wakeLocked();

    SettingsDoor& settings_;
    FramePool& frames_;
    const LiveEngine::Output output_;

    // Control state, under m_ (held briefly, never across an engine call).
    std::mutex m_;
    std::condition_variable cv_, settled_;
    Wishes wishes_;
    std::uint64_t wishSeq_ = 0, appliedSeq_ = 0;
    bool playing_ = false, loop_ = false, bypass_ = false, matchOn_ = false;
    std::string matchText_, engineText_;
    std::uint64_t textsRev_ = 1;
    std::chrono::steady_clock::time_point lastPoll_{};
    bool stop_ = false;

    // The thread's own.
    std::unique_ptr<LiveEngine> owned_;
    std::atomic<LiveEngine*> engine_{nullptr};
    LiveFrame live_;
    std::uint64_t meterCount_ = 0, meterSeq_ = 0, engineTrackRev_ = 0;
    std::shared_ptr<const LoadedTrack> current_; // the track the engine has

    std::thread thread_;
};

} // namespace selvo
