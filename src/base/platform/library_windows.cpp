/*
 * Loads shared libraries at run time and looks up their symbols through the wide system calls. A
 * failed load leaves its code in a per-thread variable, which libraryError() turns into text and
 * then clears, so the message must be fetched on the thread whose load failed. executableFolder()
 * supplies the folder that plain names are tried in first.
 */
#include "base/platform/files.hpp"
#include "base/platform/library.hpp"
#include "base/platform/windows_error.hpp"

#include <windows.h>

#include <vector>

namespace selvo::platform {
namespace {
thread_local DWORD tLastError = 0;
} // namespace

const char* libraryFileName(const LibraryFile& names) {
    return names.windows;
}

void* openLibrary(const std::string& nameOrPath) {
    // Without the current folder in the search: only the executable's folder and the system's.
    // A plain name is taken from the executable's folder first, its own dependencies beside it.
    std::filesystem::path p = pathFromUtf8(nameOrPath);
    if (!p.has_parent_path())
        if (const auto dir = executableFolder(); !dir.empty() && std::filesystem::exists(dir / p))
            p = dir / p;
    // A plain name found beside the executable has become a path with a folder, so it takes the
    // first flag; one not found there stays plain and takes the second.
    HMODULE lib = LoadLibraryExW(p.c_str(), nullptr,
                                 p.has_parent_path() ? LOAD_WITH_ALTERED_SEARCH_PATH
                                                     : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Read at once, before another system call can overwrite it.
    if (!lib) tLastError = GetLastError();
    return reinterpret_cast<void*>(lib);
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

std::string libraryError() {
    if (tLastError == 0) return "";
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a new block's address in `text`, hence the cast;
    // LocalFree() releases it.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, tLastError, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n ? utf8FromWide(std::wstring_view(text, n)) : "error " + std::to_string(tLastError);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    tLastError = 0;
    return out;
}

std::filesystem::path executableFolder() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A count equal to the buffer's size means the path was cut, so it is dropped.
    if (n == 0 || n >= buf.size()) return {};
    return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
}

} // namespace selvo::platform
