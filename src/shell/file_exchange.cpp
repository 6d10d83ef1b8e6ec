#include "shell/file_exchange.hpp"

#include "base/json.hpp"
#include "engine/atomic_file.hpp"
#include "shell/names.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    SaveResult r;
    if (!chosen) {
        r.kind = SaveResult::Kind::cancelled;
        return r;
    }
    if (auto err = writeFileReplacing(*chosen, bytes)) {
        dialogs.showWriteError(std::string(kWriteErrorLead) + *err);
        r.kind = SaveResult::Kind::failed;
        r.error = std::move(*err);
        return r;
    }
    r.kind = SaveResult::Kind::saved;
    r.path = *chosen;
    return r;
}

std::string saveResultJson(const SaveResult& r) {
    using Json = nlohmann::ordered_json;
    switch (r.kind) {
    case SaveResult::Kind::saved:
        return dumpJson(Json{{"ok", true}, {"path", lossyUtf8(r.path.native())}});
    case SaveResult::Kind::failed:
        return dumpJson(Json{{"ok", false}, {"error", r.error}});
    case SaveResult::Kind::cancelled:
        break;
    }
    return dumpJson(Json{{"ok", false}, {"cancelled", true}});
}

std::string osErrorDescription(int code) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    return lossyUtf8(text) + " (os error " + std::to_string(code) + ")";
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::optional<std::string> writeFileReplacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // The same access check that opening it for writing makes: a read-only file stays as it is.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        Fd probe{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK)};
        if (probe.fd < 0) return osErrorDescription(errno);
    }
    AtomicFile out(path);
    if (out.write(bytes) && out.commit(true)) return std::nullopt;
    return out.errorCode() == EINVAL || out.errorCode() == 0 ? out.error()
                                                             : osErrorDescription(out.errorCode());
}

FileRead readWholeFile(const fs::path& path) {
    FileRead r;
    // Non-blocking open so that a FIFO cannot hang the worker; only regular files are read.
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (in.fd < 0) {
        r.error = osErrorDescription(errno);
        return r;
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) {
        r.error = osErrorDescription(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.error = osErrorDescription(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return r;
    }
    try {
        r.bytes.reserve(static_cast<std::size_t>(st.st_size));
        std::uint8_t buf[1 << 16];
        while (true) {
            const ssize_t n = ::read(in.fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                r.error = osErrorDescription(errno);
                r.bytes.clear();
                return r;
            }
            if (n == 0) break;
            r.bytes.insert(r.bytes.end(), buf, buf + n);
        }
    } catch (const std::bad_alloc&) {
        r.bytes.clear();
        r.bytes.shrink_to_fit();
        r.error = osErrorDescription(ENOMEM);
    }
    return r;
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
