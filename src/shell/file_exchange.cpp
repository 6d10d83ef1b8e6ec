/*
 * Handles the files that go in and out of the program: the open and save dialogs, writing the
 * master, dropped files, and which addresses a page may go to. saveMaster() picks a start folder,
 * asks for a path, replaces the file there and returns a result that saveResultJson() turns into
 * the reply. Dialogs and the environment are passed in, so the same path runs with a fixed answer
 * in place of a real save dialog.
 */
#include "shell/file_exchange.hpp"

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"
#include "base/system_error.hpp"
#include "shell/names.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace selvo {

namespace fs = std::filesystem;

// The extensions "wav" and "mp3" give "*.wav;*.mp3"; an empty list gives an empty string.
std::string DialogSpec::patternList() const {
    std::string out;
    for (const auto& e : extensions) {
        if (!out.empty()) out += ';';
        out += "*." + e;
    }
    return out;
}

DialogSpec openDialogSpec(std::optional<fs::path> lastFolder) {
    DialogSpec s;
    s.kind = DialogSpec::Kind::open;
    s.title = "Ouvrir un morceau";
    s.filterName = "Audio";
    s.extensions = {"wav", "mp3", "flac", "aif", "aiff", "ogg", "m4a"};
    s.defaultExtension = "wav";
    s.startFolder = std::move(lastFolder);
    return s;
}

// Compares the last four characters, folding ASCII capitals by hand so that the locale plays no
// part: "Mix.MP3" matches, "mix.mp34" does not.
bool isMp3Name(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    static constexpr std::string_view kExt = ".mp3";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExt[i]) return false;
    }
    return true;
}

DialogSpec saveDialogSpec(std::string proposedName, std::optional<fs::path> startFolder) {
    DialogSpec s;
    s.kind = DialogSpec::Kind::save;
    s.title = "Enregistrer le master";
    // Worked out before proposedName is moved into the spec below, which would leave nothing
    // dependable to test.
    const bool mp3 = isMp3Name(proposedName);
    s.filterName = mp3 ? "Audio MP3" : "Audio WAV";
    s.extensions = {mp3 ? "mp3" : "wav"};
    s.defaultExtension = s.extensions.front();
    s.proposedName = std::move(proposedName);
    s.startFolder = std::move(startFolder);
    return s;
}

fs::path withDefaultExtension(const fs::path& chosen, std::string_view ext) {
    const fs::path name = chosen.filename();
    // With "wav", "song" becomes "song.wav" while "song.flac" stays. Whatever follows the last dot
    // counts as an extension, so "mix.v2" stays too. A path ending in a separator has no file name
    // and is returned as it is.
    if (name.empty() || ext.empty() || !name.extension().empty()) return chosen;
    fs::path out = chosen;
    // += extends the file name itself, where /= would add a folder level.
    out += ".";
    out += std::string(ext);
    return out;
}

// Opening still goes to the real dialogs; only saving gets the fixed answer. An empty answer acts
// as a cancelled dialog.
std::optional<fs::path> FixedSaveDialogs::choose(const DialogSpec& spec) {
    if (spec.kind != DialogSpec::Kind::save) return real_.choose(spec);
    if (answer_.empty()) return std::nullopt;
    std::error_code ec;
    // The error_code form does not throw: a path that does not exist yet is simply not a folder,
    // and is taken as the file to write.
    if (fs::is_directory(answer_, ec)) return answer_ / spec.proposedName;
    return answer_;
}

void FixedSaveDialogs::showWriteError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", std::string(kWriteErrorTitle).c_str(), text.c_str());
}

std::optional<fs::path> pickTrack(Dialogs& dialogs, ShellState& state) {
    return dialogs.choose(openDialogSpec(readLastFolder(state)));
}

EnvLookup processEnv() {
    return platform::environmentVariable;
}

std::optional<fs::path> downloadsFallback(Dialogs& dialogs, const EnvLookup& env) {
    if (auto d = dialogs.downloadsFolder()) return d;
    return platform::downloadsFolder(env);
}

SaveResult saveMaster(Dialogs& dialogs, ShellState& state, std::string_view proposedName,
                      std::span<const std::uint8_t> bytes, const EnvLookup& env) {
    // The last folder used comes first, then the downloads folder; if neither is known the spec
    // carries no start folder.
    auto start = readLastFolder(state);
    if (!start) start = downloadsFallback(dialogs, env);
    const DialogSpec spec = saveDialogSpec(std::string(proposedName), std::move(start));
    const auto chosen = dialogs.choose(spec);
    if (!chosen) return SaveResult::failure(SaveFault::cancelled, "Export annulé");
    if (Status written = writeFileReplacing(*chosen, bytes); !written.ok()) {
        // The message is built before the error is moved into the result on the next line.
        dialogs.showWriteError(std::string(kWriteErrorLead) + written.error);
        return SaveResult::failure(SaveFault::failed, std::move(written.error));
    }
    return SaveResult::success(*chosen);
}

std::string saveResultJson(const SaveResult& r) {
    using Json = nlohmann::ordered_json;
    // The path is made valid UTF-8 for the JSON, so the text may differ from the real path when
    // that holds other bytes.
    if (r.ok()) return dumpJson(Json{{"ok", true}, {"path", lossyUtf8(platform::pathText(*r.value))}});
    if (r.kind == SaveFault::failed) return dumpJson(Json{{"ok", false}, {"error", r.error}});
    return dumpJson(Json{{"ok", false}, {"cancelled", true}});
}

std::string osErrorDescription(int code) {
    std::string text = systemErrorText(code);
    // toupper() is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))); // a sentence's start
    return text + " (os error " + std::to_string(code) + ")";
}

// Each step runs only if the one before it succeeded, so the status and error code at the end
// belong to the first failure.
Status writeFileReplacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    AtomicFile out(path, Existing::replaceIfWritable);
    Status s = out.status();
    if (s.ok()) s = out.write(bytes);
    if (s.ok()) s = out.commit();
    if (s.ok()) return s;
    // Refusals of what is at the path keep their own words; the system's errors read as it says them.
    const int code = out.errorCode();
    // Code 0 means no system error was recorded, so the status's own words are used, as for
    // EINVAL. Any other code, such as ENOSPC, is described by osErrorDescription(). The detail is
    // kept either way.
    return Status::failure(code == EINVAL || code == 0 ? withReason(s) : osErrorDescription(code), s.detail);
}

std::optional<std::string> handleDrop(ShellState& state, DropEvent event,
                                      const std::vector<fs::path>& paths) {
    switch (event) {
    case DropEvent::enter:
        return std::string(kScriptDragging);
    case DropEvent::over:
        return std::nullopt;
    case DropEvent::drop:
        // A drop without paths ends the dragging display just as leaving does.
        if (paths.empty()) return std::string(kScriptNotDragging);
        // Only the first of several dropped files is kept. It is stored before the script is
        // returned, so it is in place when that script runs.
        setDroppedPath(state, paths.front());
        return std::string(kScriptLoadDropped);
    case DropEvent::leave:
        return std::string(kScriptNotDragging);
    }
    return std::nullopt;
}

// The order matters: the private origin is tested first and stays inside, other https addresses
// open externally, and every remaining scheme is dropped.
Navigation allowNavigation(std::string_view address) {
    if (address.starts_with(kPrivateOrigin)) return Navigation::allow;
    if (address.starts_with("https://")) return Navigation::openExternally;
    return Navigation::drop;
}

fs::path privateFolderIn(const fs::path& parent, std::string_view name) {
    return platform::privateFolderIn(parent, name);
}

fs::path dataFolder(const EnvLookup& env) {
    return platform::dataFolder(env, "SelvoMaster");
}

} // namespace selvo
