#pragma once
// Small helpers shared by the selvo-cli commands: JSON numbers, error lines, progress on a terminal.
#include <nlohmann/json.hpp>

#include "base/outcome.hpp"
#include "dsp/audio_buffer.hpp"
#include "engine/settings.hpp"
#include "intake/decode.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo::cli {

// A finite number as itself; minus infinity (or any non-finite value) as null.
nlohmann::json jsonNumber(double v);

// A number with a fixed count of decimals ("." separator); non-finite values as "-inf", "inf", "nan".
std::string fixed(double v, int decimals);

// `label` followed by spaces up to `width` characters (at least one space). Characters, not bytes:
// the labels carry accented letters.
std::string padded(std::string_view label, std::size_t width);

// The text with control characters shown as \xNN, for file names sent to a terminal.
std::string visibleText(std::string_view text);

// One error line on standard error: "selvo-cli: <subject>: <message>".
void printError(std::string_view subject, std::string_view message);

// A progress or status line on standard error, redrawn in place, shown only when standard error
// is a terminal. Clears itself when finished or destroyed.
class ProgressLine {
  public:
    explicit ProgressLine(std::string label = {});
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(double fraction);       // "<label> NN %", 0..1; redrawn at most ten times a second
    void show(const std::string& text); // any text, at once
    void finish();

  private:
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// DEFAULT(), then the preset (none when empty), then the JSON settings file (none when empty)
// merged over them: how every command chooses its settings. Only a regular file is read; its
// numbers must lie within the controls' ranges. Prints the error and returns kExitUsage (an
// unknown preset, a value out of range, naming the field) or kExitFailed (a file that cannot be
// read or holds no JSON object); kExitOk with `settings` set.
int settingsForCommand(const std::string& preset, const std::string& file, MasteringSettings& settings);

// The rate a file whose header names none is decoded at: the engine's rate before any track.
inline constexpr int kDecodeRate = 48000;
// The stream rates every command takes; a file at another rate is refused before any conversion.
inline constexpr RateRange kCommandRates{8000, 768000};

// The warning for a WAV whose data stops before its header's length, read as far as it goes.
std::string cutWavWarning(const std::string& reason);

// Reads and decodes `file` at `rate` when its header names none, with a progress line labelled
// `label` on a terminal. On failure prints "Format non pris en charge (<reason>)" for the file and
// returns the failure; a cut WAV is returned with a warning. The caller measures what it needs
// itself.
Outcome<AudioBuffer> decodeForCommand(const std::string& file, const std::string& label, int rate);

// Reads and decodes each file in turn (at kDecodeRate when its header names no rate; progress on a terminal)
// and hands its audio to `each`, freeing it before the next file. A file that cannot be read or decoded gets
// one error line
// ("Format non pris en charge" and the reason) and the result becomes kExitFailed; the others
// are still processed. Returns kExitOk when every file was handed over.
int forEachDecodedFile(const std::vector<std::string>& files,
                       const std::function<void(const std::string& file, const AudioBuffer& audio)>& each);

// The JSON text of a report, indented by two. Texts are carried as the bytes they are (file names
// above all); a byte that is not part of valid UTF-8 is written as U+FFFD, never an error.
std::string jsonText(const nlohmann::ordered_json& j);

// The output file a command has written, once it is on disk: a failure after that point (the
// report cannot be printed) says that the file is there all the same.
void noteWrittenOutput(std::string path);
const std::string& writtenOutput();

// Prints JSON results of a command over files: the one object alone when a single file was named,
// else the array (of the files that succeeded).
void printJsonResults(const nlohmann::ordered_json& all, std::size_t fileCount);

} // namespace selvo::cli
