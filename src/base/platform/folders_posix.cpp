#include "base/platform/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selvo::platform {

namespace fs = std::filesystem;

std::optional<std::string> environmentVariable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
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

fs::path makeTemporaryFolder(std::string_view prefix) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(pattern.data())) return {}; // made 0700
    return pattern;
}

fs::path dataFolder(const Environment& env, std::string_view name) {
    // Relative values are invalid for the XDG variables and are ignored.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / name;
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / name;
    // Without HOME: the account's home folder, then a private folder in the temporary folder
    // (a shared name there would let another user plant or read the web view's data).
    if (const passwd* pw = ::getpwuid(::getuid());
        pw && pw->pw_dir && fs::path(pw->pw_dir).is_absolute() && ::access(pw->pw_dir, W_OK | X_OK) == 0)
        return fs::path(pw->pw_dir) / ".local" / "share" / name;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return privateFolderIn(tmp, name);
}

std::optional<fs::path> downloadsFolder(const Environment& env) {
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / "Downloads";
    return std::nullopt;
}

} // namespace selvo::platform
