#pragma once
// The steps of `selvo-cli master` (and of `selvo-cli demo`, which masters the built-in track):
// output plan -> load -> settings -> auto-level -> export -> report. Each step prints its own
// error and returns an exit status; kExitOk lets the next one run.
#include "export/autolevel.hpp"
#include "export/export.hpp"
#include "intake/track.hpp"
#include "intake/track_measure.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace selvo::cli {

struct MasterOptions {
    std::string input;
    std::string output;       // empty: the export name beside the input
    std::string preset;       // empty: the defaults
    std::string settingsFile; // empty: none
    double target = -14;      // LUFS
    bool targetGiven = false; // --target on the command line
    bool autolevel = true;
    std::string format = "24"; // "24", "16" or "mp3"
    bool formatGiven = false;  // --format on the command line
    bool force = false;
    bool json = false;
};

struct MasterJob {
    std::filesystem::path input; // empty for a generated track
    std::filesystem::path output;
    ExportFormat format = ExportFormat::Wav24;
    LoadedTrack track;
    TrackMeasurement source; // of what is mastered: the stereo mix of a source of more channels
    std::string downmix;     // how more than two channels became two; empty for mono or stereo
    MasteringSettings settings;
    std::optional<AutoLevelResult> autolevel;
    // The chain up to the maximizer that auto-level rendered at the output rate: the export runs
    // the maximizer alone over it, and the track's samples are let go once it is made.
    std::optional<LimiterInput> pre;
    ExportReport exported;
};

// The accepted loudness targets, LUFS.
inline constexpr double kMinTarget = -40, kMaxTarget = 0;

// The options demo and master share, in the order their help lists them: --preset, --settings
// (when `settingsFile`), --target and --no-autolevel, bound to `o`, which outlives the parse.
// Returns --target, whose count tells whether it was given.
CLI::Option* addSettingsOptions(CLI::App& sub, MasterOptions& o, bool settingsFile);

// Usage errors among the options themselves, checked before any work: a target outside
// kMinTarget…kMaxTarget, --target with --no-autolevel.
int checkMasterOptions(const MasterOptions& o);
// Format and output path, checked before any work: never the input, never an existing file
// without `force`, never a folder. Without --format an output named *.mp3 is an MP3; an output
// named *.wav or *.mp3 that contradicts --format is a usage error.
int planOutput(const MasterOptions& o, MasterJob& job);
// Decodes the input and measures it.
int loadInput(MasterJob& job);
// How a source of `channels` channels is brought to stereo for the master (said on standard error
// and in the report), or empty for mono and stereo.
std::string downmixText(int channels);
// Measures a track that is already in memory (the demo).
void measureSource(MasterJob& job);
// Defaults, then the preset, then the settings file merged in.
int chooseSettings(const MasterOptions& o, MasterJob& job);
// Auto-level to the target, unless switched off.
int levelMaster(const MasterOptions& o, MasterJob& job);
// Renders, encodes and writes the master; the file appears whole or not at all.
int writeMaster(const MasterOptions& o, MasterJob& job);
// The work of levelMaster and writeMaster without a terminal line or a printed error (what
// several tracks at once run on their workers): the error is the message to show. exportTrack
// levels the export on the delivered file when `levelled` and auto-level ran.
Status levelTrack(const MasterOptions& o, MasterJob& job, const AutoLevelHooks& hooks);
Status exportTrack(const MasterOptions& o, MasterJob& job, const ExportHooks& hooks, bool levelled);

// Why a levelled master missed its target: nothing measurable (too quiet, or shorter than one
// 400 ms block), the maximizer's gain held at a bound, or the passes ran out before the target.
enum class Unreached { no, unmeasurable, gainBound, passes };
Unreached unreachedReason(const MasterJob& job);
// kExitUnreached with the reason on standard error when a written master missed its target,
// else kExitOk.
int targetStatus(const MasterJob& job);

// {source, settings, autolevel, export}.
nlohmann::ordered_json masterReportJson(const MasterJob& job, std::string_view sourceName);
std::string masterReportText(const MasterJob& job, std::string_view sourceName);
void printReport(const MasterOptions& o, const MasterJob& job, std::string_view sourceName);

} // namespace selvo::cli
