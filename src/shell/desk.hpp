#pragma once
// The owner of what the engine owns, shared by the desktop program and `selvo-cli serve`: the
// settings record and its store, the loaded track, the live engine and the runner of long jobs.
//
// Routes never wait on the engine. They record wishes (settings, transport, monitoring, a new
// track) as latest-value-wins state under a short lock and wake the engine thread, the only
// thread that calls the live engine; it applies the wishes, loads tracks (a new rate rebuilds the
// graph there) and publishes display frames into a double buffer; the frame route copies the
// newest into a recycled buffer that its reply borrows, so polling allocates nothing.
#include "base/outcome.hpp"
#include "engine/live_engine.hpp"
#include "engine/settings.hpp"
#include "engine/state_store.hpp"
#include "export/export.hpp"
#include "intake/analysis.hpp"
#include "intake/genre.hpp"
#include "intake/track.hpp"
#include "shell/frame.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace selvo {

// ---- long jobs --------------------------------------------------------------------------------

inline constexpr const char* kJobBusy = "Une tâche est déjà en cours";

// One long job at a time (decode, analysis, auto-level, export), with its texts, its progress and
// a cancel request the job reads between its steps.
class JobRunner {
  public:
    // Claims the runner; false while another job runs.
    bool begin(std::string label, std::string detail = {});
    void end();
    // New texts for the running job ("Auto-niveau · passe 2/4", "Cible -14 LUFS").
    void texts(std::string label, std::string detail);
    void progress(double p); // 0..1
    void cancel();
    bool cancelled() const { return cancel_.load(std::memory_order_acquire); }
    bool running() const { return running_.load(std::memory_order_acquire); }
    double progressValue() const; // -1 without a job
    // Changes whenever a job starts, ends or changes its texts.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // {"label":…,"detail":…,"progress":…} or null.
    nlohmann::ordered_json json() const;

  private:
    mutable std::mutex m_;
    std::string label_, detail_;
    std::atomic<bool> running_{false}, cancel_{false};
    std::atomic<double> progress_{-1};
    std::atomic<std::uint64_t> generation_{0};
};

// Ends the job it holds when it goes out of scope.
class JobClaim {
  public:
    explicit JobClaim(JobRunner* r) : r_(r) {}
    JobClaim(JobClaim&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    JobClaim& operator=(JobClaim&&) = delete;
    ~JobClaim() {
        if (r_) r_->end();
    }

  private:
    JobRunner* r_;
};

// ---- the owner --------------------------------------------------------------------------------

// state.json in the data folder (made if missing).
std::filesystem::path deskStateFile();

struct DeskOptions {
    std::filesystem::path stateFile; // empty: settings are not stored
    LiveEngine::Output output = LiveEngine::Output::Device;
};

class Desk {
  public:
    // Reads the stored settings and starts the engine thread, which opens the output.
    explicit Desk(DeskOptions options);
    // Stops the engine thread (closing the output) and writes a pending settings change.
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // ---- settings (reply bodies: {"rev":N,"settings":{…}}) ---------------------------------
    nlohmann::ordered_json settingsValue();
    std::string settingsJson();
    // A partial record (JSON object) merged in; fails when the body is not an object of known
    // keys with values of the right types (nothing changes then).
    Status editSettings(std::string_view body);
    // {"name":…}: one of the presets.
    Status choosePreset(std::string_view body);
    void resetSettings();
    // The engine's own changes (auto-level, the assistant).
    void replaceSettings(const MasteringSettings& s);
    // The maximizer's switch and gain alone (auto-level), the gain clamped into its range.
    void setLimiter(bool on, double gain);
    MasteringSettings settings();
    std::uint64_t settingsRev();

    // ---- transport and monitoring ------------------------------------------------------------
    // {"op":…,"t":…,"on":…}; fails for an unknown op or a missing or mistyped value.
    Status transport(std::string_view body);

    // ---- what the screen draws ---------------------------------------------------------------
    // The newest frame (kFrameBytes) with the desk's counters set, in a buffer of the desk's
    // small pool: it stays valid while the returned pointer (or a copy) lives, and goes back to
    // the pool after. No allocation once the pool holds as many buffers as readers at once.
    std::shared_ptr<const std::string> frame();
    std::string textsJson();
    // The EQ editor's curve for the settings and the frame's sample rate:
    // {"rev":N,"sampleRate":R,"total":[…],"bands":[[…],…]}, dB at the kEqPoints frequencies.
    // Computed again only when the settings revision or the rate has changed.
    std::string eqJson();
    std::uint64_t eqComputations(); // how many times it was computed (tests)

    // ---- track -------------------------------------------------------------------------------
    // Decodes on the calling thread (a worker), reporting progress to the running job.
    Outcome<LoadedTrack> decode(std::span<const std::uint8_t> bytes, std::string_view name);
    // Makes `track` the loaded track (the engine takes it at once) and returns its description,
    // the track JSON with "wavePeaks" and "trackRev".
    std::string adopt(LoadedTrack&& track, std::string_view name);
    // The description of the loaded track, or "null".
    std::string trackJson();

    // The loaded track (null before the first load) and its revision.
    struct Loaded {
        std::shared_ptr<const LoadedTrack> track;
        std::uint64_t rev = 0;
    };
    Loaded loaded();

    // The analysis of a track and its style ranking, kept until the next load.
    struct Study {
        std::uint64_t trackRev = 0;
        TrackAnalysis analysis;
        Ranking ranking;
    };
    // The kept study of the loaded track, if any.
    std::optional<Study> study();
    // Kept only while track `s.trackRev` is still the loaded one.
    void keepStudy(Study s);

    // The level the last auto-level left the master at, with the settings it made. While the
    // track and the settings stay as it left them, an export is levelled on what it delivers
    // (the file lands on the same target); any edit, preset or new track ends that.
    void keepLevel(ExportLevel level);
    std::optional<ExportLevel> keptLevel();
    // The maximizer gain a levelled export settled on, taken over when the settings are still
    // those the export started from: what is heard is then the master delivered.
    void adoptExportGain(std::uint64_t settingsRev, bool limOn, double limGain);

    // A master kept for the browser's download (no save dialog there), taken once.
    struct KeptMaster {
        std::string name;
        std::string_view type; // static text
        std::vector<std::uint8_t> bytes;
    };
    void keepMaster(KeptMaster m);
    std::optional<KeptMaster> takeMaster();

    // The live meters start again (after the master heard has changed).
    void resetMeter();

    JobRunner& jobs() { return jobs_; }

    // ---- life ----------------------------------------------------------------------------------
    // Writes a pending settings change now (before the program exits).
    void flush();
    // Waits until the engine thread has applied every wish made so far (tests, benchmarks).
    void settle();
    // The live engine once the engine thread has made it; null before, or without an output.
    LiveEngine* engine() { return engine_.load(std::memory_order_acquire); }
    // "Prêt" or "Audio indisponible : …".
    std::string engineText();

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
    void changedLocked();           // a settings change: revision, store, wake the engine
    bool levelStandsLocked() const; // the kept level is that of the track and settings now
    void wakeLocked();

    DeskOptions options_;
    std::unique_ptr<StateStore> store_;
    JobRunner jobs_;

    // Control state, under m_ (held briefly, never across an engine call).
    std::mutex m_;
    std::condition_variable cv_, settled_;
    MasteringSettings settings_;
    std::uint64_t settingsRev_ = 1;
    Wishes wishes_;
    std::uint64_t wishSeq_ = 0, appliedSeq_ = 0;
    bool playing_ = false, loop_ = false, bypass_ = false, matchOn_ = false;
    std::string matchText_, engineText_;
    std::uint64_t textsRev_ = 1, jobGen_ = 0;
    std::uint64_t trackRev_ = 0;
    std::string trackJson_ = "null";
    std::shared_ptr<const LoadedTrack> loaded_;
    std::optional<Study> study_;
    std::optional<KeptMaster> master_;
    struct KeptLevel {
        ExportLevel level;
        std::uint64_t settingsRev = 0, trackRev = 0;
    };
    std::optional<KeptLevel> level_;
    std::chrono::steady_clock::time_point lastPoll_{};
    bool stop_ = false;

    FramePool frames_;

    // The EQ curve's cache, under eqM_ (taken before m_ or the frame pool's lock, never inside them).
    std::mutex eqM_;
    std::uint64_t eqRev_ = 0, eqCount_ = 0;
    double eqRate_ = 0;
    std::string eqJson_;

    // Engine thread only.
    std::unique_ptr<LiveEngine> owned_;
    std::atomic<LiveEngine*> engine_{nullptr};
    LiveFrame live_;
    std::uint64_t meterCount_ = 0, meterSeq_ = 0, engineTrackRev_ = 0;
    std::shared_ptr<const LoadedTrack> current_; // the track the engine has

    std::thread thread_;
};

} // namespace selvo
