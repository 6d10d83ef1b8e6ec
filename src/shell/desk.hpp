#pragma once
// The owner of what the engine owns, shared by the desktop program and `selvo-cli serve`: a thin
// composition of small units, each with one short lock or none, that the routes go through.
//
//   SettingsDoor (settings_door.hpp)  the settings record, its revision and state.json
//   EngineThread (engine_thread.hpp)  the wishes, the transport, the live engine's thread
//   FramePool    (frame.hpp)          the display frame's layout, double buffer and lent buffers
//   JobRunner    (jobs.hpp)           the one long job at a time, its texts and progress
//   Session      (session.hpp)        the loaded track and what is kept about it; the EQ curve
//
// Routes never wait on the engine: settings and transport changes are wishes the engine thread
// takes; the frame route copies the newest frame into a recycled buffer its reply borrows, so
// polling allocates nothing.
#include "base/outcome.hpp"
#include "engine/live_engine.hpp"
#include "engine/settings.hpp"
#include "export/export.hpp"
#include "intake/track.hpp"
#include "shell/engine_thread.hpp"
#include "shell/frame.hpp"
#include "shell/jobs.hpp"
#include "shell/session.hpp"
#include "shell/settings_door.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace selvo {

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

    // ---- settings ------------------------------------------------------------------------------
    RevisedSettings revisedSettings();
    // A partial record (a JSON object) merged in; fails when it names unknown keys or holds
    // values of the wrong types or outside their ranges (nothing changes then).
    Status editSettings(const nlohmann::ordered_json& partial);
    // One of the presets by its name.
    Status choosePreset(std::string_view name);
    void resetSettings();
    // The engine's own changes (auto-level, the assistant).
    void replaceSettings(const MasteringSettings& s);
    // The maximizer's switch and gain alone (auto-level), the gain clamped into its range.
    void setLimiter(bool on, double gain);
    MasteringSettings settings();
    std::uint64_t settingsRev();

    // ---- transport and monitoring ------------------------------------------------------------
    // {"op":…,"t":…,"on":…}; fails for an unknown op or a missing or mistyped value.
    Status transport(const nlohmann::ordered_json& request);

    // ---- what the screen draws ---------------------------------------------------------------
    // The newest frame (kFrameBytes) with the desk's counters set, in a buffer of the desk's
    // small pool: it stays valid while the returned pointer (or a copy) lives, and goes back to
    // the pool after. No allocation once the pool holds as many buffers as readers at once.
    std::shared_ptr<const std::string> frame();
    // The texts the screen shows beside the frame (read again when its texts revision moves).
    struct Texts {
        bool bypass = false;
        std::string matchText, engineText, store;
        std::optional<JobRunner::View> job;
    };
    Texts texts();
    // The EQ editor's curve for the settings and the frame's sample rate, computed again only
    // when the settings revision or the rate has changed.
    std::shared_ptr<const EqCurve> eqCurve();
    std::uint64_t eqComputations(); // how many times it was computed (tests)

    // ---- track -------------------------------------------------------------------------------
    // Decodes on the calling thread (a worker), reporting progress to the running job.
    Outcome<LoadedTrack> decode(std::span<const std::uint8_t> bytes, std::string_view name);
    // Makes `track` the loaded track (the engine takes it at once) and returns it with its
    // revision.
    Session::Loaded adopt(LoadedTrack&& track, std::string_view name);

    // The loaded track (null before the first load) and its revision.
    using Loaded = Session::Loaded;
    Loaded loaded();

    // The analysis of a track and its style ranking, kept until the next load.
    using Study = Session::Study;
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
    using KeptMaster = Session::KeptMaster;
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
    LiveEngine* engine() { return engine_.engine(); }
    // "Prêt" or "Audio indisponible : …".
    std::string engineText();

  private:
    // The engine thread reads the settings and fills the frame pool: it is made last and
    // stopped first.
    SettingsDoor settings_;
    JobRunner jobs_;
    Session session_;
    EqCurveCache eq_;
    FramePool frames_;
    EngineThread engine_;
};

} // namespace selvo
