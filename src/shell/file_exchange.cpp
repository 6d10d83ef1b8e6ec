#include "shell/file_exchange.hpp"

#include "shell/names.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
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
    switch (r.kind) {
    case SaveResult::Kind::saved:
        return "{\"ok\":true,\"path\":" + jsonQuote(lossyUtf8(r.path.native())) + "}";
    case SaveResult::Kind::failed:
        return "{\"ok\":false,\"error\":" + jsonQuote(r.error) + "}";
    case SaveResult::Kind::cancelled:
        break;
    }
    return "{\"ok\":false,\"cancelled\":true}";
}

std::string osErrorDescription(int code) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    return lossyUtf8(text) + " (os error " + std::to_string(code) + ")";
}

namespace {

constexpr const char* kShortWrite = "failed to write whole buffer";

mode_t processUmask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::optional<std::string> writeFileReplacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // Replace the file a link points to, not the link.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) target = resolved;
    }

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists) {
        if (S_ISDIR(old.st_mode)) return osErrorDescription(EISDIR);
        // The same access check that opening it for writing makes: a read-only file stays as it is.
        Fd probe{::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK)};
        if (probe.fd < 0) return osErrorDescription(errno);
    }

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (folder / ("." + target.filename().native() + ".XXXXXX")).native();
    Fd out{::mkostemp(tmpl.data(), O_CLOEXEC)};
    if (out.fd < 0) return osErrorDescription(errno);
    const std::string tmp = tmpl;

    auto fail = [&](std::string why) -> std::optional<std::string> {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(tmp.c_str());
        return why;
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osErrorDescription(errno));
        }
        if (n == 0) return fail(kShortWrite);
        done += static_cast<std::size_t>(n);
    }
    if (exists) {
        (void)::fchown(out.fd, old.st_uid, old.st_gid); // keeps the owner when allowed to
        ::fchmod(out.fd, old.st_mode & 07777);
    } else {
        ::fchmod(out.fd, 0666 & ~processUmask());
    }
    if (::fsync(out.fd) != 0) return fail(osErrorDescription(errno));
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return osErrorDescription(e);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return osErrorDescription(e);
    }
    return std::nullopt;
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

fs::path dataFolder(const EnvLookup& env) {
    static constexpr const char* kName = "SelvoMaster";
    // Relative values are invalid for the XDG variables and are ignored.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / kName;
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / kName;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / kName;
}

} // namespace selvo
