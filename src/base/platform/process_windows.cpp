/*
 * Serves the process and console calls through the Windows API, reading the arguments from the
 * wide command line and converting them to UTF-8.
 */
#include "base/platform/process.hpp"

#include "base/platform/windows_error.hpp"
#include <cstdlib>

#include <windows.h>

#include <io.h>
#include <shellapi.h>

namespace selvo::platform {

void lowerThreadPriority(int niceness) {
    // Two levels stand for the whole scale: niceness 5 gives BELOW_NORMAL, 10 and above LOWEST.
    SetThreadPriority(GetCurrentThread(),
                      niceness >= 10 ? THREAD_PRIORITY_LOWEST : THREAD_PRIORITY_BELOW_NORMAL);
}

bool isTerminal(std::FILE* stream) {
    DWORD mode = 0;
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // GetConsoleMode() fails on files and pipes, which tells them from a console.
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(utf8FromWide(wide[i]));
    // The pointers and their strings share one block, so a single call frees them.
    LocalFree(wide);
    return out;
}

void setEnvironment(const char* name, const char* value) {
    // The C library's copy and the system's both change (an empty value removes the variable).
    _putenv_s(name, value ? value : "");
}

} // namespace selvo::platform
