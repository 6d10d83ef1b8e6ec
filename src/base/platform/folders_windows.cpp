/*
 * Finds the user's folders from the caller's environment lookup and the shell's known folders, and
 * makes folders inside the temporary one. The data folder is sought in the environment first, the
 * downloads folder in the shell first. Failures come back as an empty path or no value, without a
 * reason.
 */
#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"
#include "base/platform/windows_error.hpp"

#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <random>
#include <vector>

namespace selvo::platform {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> knownFolder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::optional<fs::path> out;
    if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path && *path)
        out = fs::path(path);
    // The shell's string is freed on success and failure alike; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return out;
}

std::optional<fs::path> absoluteFrom(const Environment& env, const char* name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    fs::path p = pathFromUtf8(*v);
    // A relative value would depend on the current folder, so it counts as unset.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}
} // namespace

std::optional<std::string> environmentVariable(const char* name) {
    const std::wstring wide = wideFromUtf8(name);
    // This size includes the terminating null, while the second call's count leaves it out: "abc"
    // gives n = 4, then got = 3.
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::vector<wchar_t> buf(n);
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), buf.data(), n);
    // A variable set to nothing gives n = 1 and got = 0, hence "". If the value grew between the
    // two calls it no longer fits, and is reported as unset.
    if (got == 0 || got >= n) return got == 0 ? std::optional<std::string>("") : std::nullopt;
    return utf8FromWide(std::wstring_view(buf.data(), got));
}

fs::path privateFolderIn(const fs::path& parent, std::string_view name) {
    // The user's own temporary folder is already closed to other users.
    std::error_code ec;
    const fs::path mine = parent / pathFromUtf8(name);
    fs::create_directory(mine, ec);
    // A folder left by an earlier run is accepted. is_directory follows links, so a link to a
    // folder has to be ruled out separately.
    return fs::is_directory(mine, ec) && !fs::is_symlink(mine, ec) ? mine : fs::path();
}

fs::path makeTemporaryFolder(std::string_view prefix) {
    // The user's own temporary folder is closed to other users; the name is new.
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return {};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x", rd());
        const fs::path p = tmp / pathFromUtf8(std::string(prefix) + name);
        // create_directory returns false when the folder already exists, so only one made by this
        // very call is handed out.
        if (fs::create_directory(p, ec)) return p;
    }
    return {};
}

fs::path dataFolder(const Environment& env, std::string_view name) {
    if (auto local = absoluteFrom(env, "LOCALAPPDATA")) return *local / pathFromUtf8(name);
    if (auto local = knownFolder(FOLDERID_LocalAppData)) return *local / pathFromUtf8(name);
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path() : privateFolderIn(tmp, name);
}

std::optional<fs::path> downloadsFolder(const Environment& env) {
    if (auto d = knownFolder(FOLDERID_Downloads)) return d;
    if (auto profile = absoluteFrom(env, "USERPROFILE")) return *profile / "Downloads";
    return std::nullopt;
}

} // namespace selvo::platform
