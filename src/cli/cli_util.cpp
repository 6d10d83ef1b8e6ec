/*
 * Holds what the commands share: text and number formatting, error and progress lines, loading
 * settings, decoding files and printing JSON. Errors and progress go to stderr and JSON to stdout,
 * so results can be piped. The loading and decoding helpers print their own errors and return a
 * status or a failed outcome, which leaves the caller only to pass it on.
 */
#include "cli_util.hpp"

#include "base/file_read.hpp"
#include "base/format.hpp"
#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "commands.hpp"
#include "engine/settings.hpp"
#include "intake/decode.hpp"
#include "intake/track.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

namespace selvo::cli {
// JSON has no NaN or infinity, so these become null.
nlohmann::json jsonNumber(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return toFixed(v, decimals);
}

std::string padded(std::string_view label, std::size_t width) {
    std::size_t chars = 0;
    // Counts characters, not bytes, by passing over UTF-8 continuation bytes (10xxxxxx). "durée"
    // is 6 bytes but 5 characters, so a width of 10 adds 5 spaces.
    for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
    // A label that fills the width still gets one space, so it never touches what follows.
    return std::string(label) + std::string(chars < width ? width - chars : 1, ' ');
}

std::string visibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned matters: as signed char, the bytes of accented letters would be negative and pass
    // the test for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void printError(std::string_view subject, std::string_view message) {
    // A file name may hold control characters (escape sequences): never send them raw.
    const std::string shown = visibleText(subject);
    // A string_view need not end in a null, so the length is given to printf.
    std::fprintf(stderr, "selvo-cli: %s: %.*s\n", shown.c_str(), static_cast<int>(message.size()),
                 message.data());
}

ProgressLine::ProgressLine(std::string label)
    : label_(std::move(label)), enabled_(platform::isTerminal(stderr)) {}

ProgressLine::~ProgressLine() {
    finish();
}

void ProgressLine::update(double fraction) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms; the first call after nothing was shown draws at once.
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const int percent = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 100));
    // The longest text, " 100 %", takes 6 characters and the terminator, which fits.
    char number[8];
    std::snprintf(number, sizeof number, " %3d %%", percent);
    show(label_ + number);
}

void ProgressLine::show(const std::string& text) {
    if (!enabled_) return;
    // Returns to the line's start and erases it, so a shorter text leaves no remains of a longer
    // one.
    std::fprintf(stderr, "\r\033[K%s", visibleText(text).c_str());
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::finish() {
    // Does nothing when no text is shown, so the destructor can follow an explicit call.
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

int settingsForCommand(const std::string& preset, const std::string& file, MasteringSettings& settings) {
    // The preset alone first: an unknown one is reported before any problem with the file.
    auto chosen = loadSettings(preset);
    if (chosen.ok() && !file.empty()) {
        // Only a regular file is read: a FIFO without a writer would wait forever.
        const auto in = readWholeFile(platform::pathFromUtf8(file));
        if (!in.ok()) {
            printError(file, "fichier de réglages illisible (" + in.error + ")");
            return kExitFailed;
        }
        const std::string text(in.value->begin(), in.value->end());
        chosen = loadSettings(preset, text);
    }
    switch (chosen.kind) {
    case SettingsFault::none:
        // `settings` is written only here; on failure the caller's value stays as it was.
        settings = std::move(*chosen.value);
        return kExitOk;
    case SettingsFault::unknownPreset:
        printError("--preset", chosen.error);
        return kExitUsage;
    case SettingsFault::notAnObject:
    case SettingsFault::badField: // the strict rule only; files are read by the checked one
        printError(file, chosen.error);
        return kExitFailed;
    case SettingsFault::outOfRange:
        printError("--settings", chosen.error);
        return kExitUsage;
    }
    return kExitFailed;
}

std::string cutWavWarning(const std::string& reason) {
    return "fichier WAV tronqué, lu jusqu’où il va (" + reason + ")";
}

Outcome<AudioBuffer> decodeForCommand(const std::string& file, const std::string& label, int rate) {
    // A placeholder, because the result must outlive the block below.
    Outcome<DecodedAudio> decoded = Outcome<DecodedAudio>::failure(kUnsupportedFormat);
    {
        // The block ends the progress line before any message is printed; otherwise the error
        // would land on the same line.
        ProgressLine progress(label);
        decoded = decodeFile(
            platform::pathFromUtf8(file), rate, [&](double f) { progress.update(f); }, kCommandRates);
    }
    if (!decoded.ok()) {
        printError(file, decodeFailureLine(decoded));
        return decoded.as<AudioBuffer>();
    }
    // A shortened file only earns a warning: its audio is still returned as a success.
    if (!decoded.value->shortfall.empty()) printError(file, cutWavWarning(decoded.value->shortfall));
    return Outcome<AudioBuffer>::success(std::move(decoded.value->audio));
}

int forEachDecodedFile(const std::vector<std::string>& files,
                       const std::function<void(const std::string& file, const AudioBuffer& audio)>& each) {
    int status = kExitOk;
    for (const auto& file : files) {
        const Outcome<AudioBuffer> audio = decodeForCommand(file, file, kDecodeRate);
        // One bad file does not stop the others. If the second of three fails, `each` runs twice
        // and the status is still kExitFailed.
        if (!audio.ok()) {
            status = kExitFailed;
            continue;
        }
        each(file, *audio.value);
    }
    return status;
}

std::string jsonText(const nlohmann::ordered_json& j) {
    // With `replace`, invalid UTF-8, as a file name may hold, becomes a replacement character; the
    // default handler would throw.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
// One path for the whole process, empty until noteWrittenOutput() is called; a later call replaces
// it.
std::string& writtenPath() {
    static std::string path;
    return path;
}
} // namespace

void noteWrittenOutput(std::string path) {
    writtenPath() = std::move(path);
}

const std::string& writtenOutput() {
    return writtenPath();
}

void printJsonResults(const nlohmann::ordered_json& all, std::size_t fileCount) {
    // `fileCount` is the number asked for, not the number of results. A single file prints its
    // bare object, or nothing if it has no result; three files with one result still print an
    // array.
    if (fileCount == 1) {
        if (!all.empty()) std::cout << jsonText(all[0]) << '\n';
    } else {
        std::cout << jsonText(all) << '\n';
    }
}

} // namespace selvo::cli
