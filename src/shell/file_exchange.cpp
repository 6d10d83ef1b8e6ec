#include "shell/file_exchange.hpp"

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "shell/names.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selvo {

namespace fs = std::filesystem;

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
    if (name.empty() || ext.empty() || !name.extension().empty()) return chosen;
    fs::path out = chosen;
    out += ".";
    out += std::string(ext);
    return out;
}

std::optional<fs::path> FixedSaveDialogs::choose(const DialogSpec& spec) {
    if (spec.kind != DialogSpec::Kind::save) return real_.choose(spec);
    if (answer_.empty()) return std::nullopt;
    std::error_code ec;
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
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::optional<fs::path> downloadsFallback(Dialogs& dialogs, const EnvLookup& env) {
    if (auto d = dialogs.downloadsFolder()) return d;
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / "Downloads";
    return std::nullopt;
}

SaveResult saveMaster(Dialogs& dialogs, ShellState& state, std::string_view proposedName,
                      std::span<const std::uint8_t> bytes, const EnvLookup& env) {
    auto start = readLastFolder(state);
    if (!start) start = downloadsFallback(dialogs, env);
    const DialogSpec spec = saveDialogSpec(std::string(proposedName), std::move(start));
    const auto chosen = dialogs.choose(spec);
    if (!chosen) return SaveResult::failure(SaveFault::cancelled, "Export annulé");
    if (Status written = writeFileReplacing(*chosen, bytes); !written.ok()) {
        dialogs.showWriteError(std::string(kWriteErrorLead) + written.error);
        return SaveResult::failure(SaveFault::failed, std::move(written.error));
    }
    return SaveResult::success(*chosen);
}

std::string saveResultJson(const SaveResult& r) {
    using Json = nlohmann::ordered_json;
    if (r.ok()) return dumpJson(Json{{"ok", true}, {"path", lossyUtf8(r.value->native())}});
    if (r.kind == SaveFault::failed) return dumpJson(Json{{"ok", false}, {"error", r.error}});
    return dumpJson(Json{{"ok", false}, {"cancelled", true}});
}

std::string osErrorDescription(int code) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    return lossyUtf8(text) + " (os error " + std::to_string(code) + ")";
}

Status writeFileReplacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    AtomicFile out(path, Existing::replaceIfWritable);
    Status s = out.status();
    if (s.ok()) s = out.write(bytes);
    if (s.ok()) s = out.commit();
    if (s.ok()) return s;
    // Refusals of what is at the path keep their own words; the system's errors read as it says them.
    const int code = out.errorCode();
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
        if (paths.empty()) return std::string(kScriptNotDragging);
        setDroppedPath(state, paths.front());
        return std::string(kScriptLoadDropped);
    case DropEvent::leave:
        return std::string(kScriptNotDragging);
    }
    return std::nullopt;
}

Navigation allowNavigation(std::string_view address) {
    if (address.starts_with(kPrivateOrigin)) return Navigation::allow;
    if (address.starts_with("https://")) return Navigation::openExternally;
    return Navigation::drop;
}

fs::path privateFolderIn(const fs::path& parent, std::string_view name) {
    // Named after the user so that each has their own; used only when it is a real folder (not a
    // link) owned by this user and closed to others. Anything else there is left alone and a
    // fresh private folder is made beside it.
    const uid_t uid = ::getuid();
    const fs::path mine = parent / (std::string(name) + "-" + std::to_string(uid));
    ::mkdir(mine.c_str(), 0700);
    struct stat st {};
    if (::lstat(mine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0)
        return mine;
    std::string tmpl = (parent / (std::string(name) + "-XXXXXX")).native();
    if (::mkdtemp(tmpl.data())) return fs::path(tmpl); // mkdtemp makes it 0700
    return {};
}

fs::path dataFolder(const EnvLookup& env) {
    static constexpr const char* kName = "SelvoMaster";
    // Relative values are invalid for the XDG variables and are ignored.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / kName;
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / kName;
    // Without HOME: the account's home folder, then a private folder in the temporary folder
    // (a shared name there would let another user plant or read the web view's data).
    if (const passwd* pw = ::getpwuid(::getuid());
        pw && pw->pw_dir && fs::path(pw->pw_dir).is_absolute() && ::access(pw->pw_dir, W_OK | X_OK) == 0)
        return fs::path(pw->pw_dir) / ".local" / "share" / kName;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return privateFolderIn(tmp, kName);
}

} // namespace selvo
