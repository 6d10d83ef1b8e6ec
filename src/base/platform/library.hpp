#pragma once
// Libraries opened at run time (dlopen on Linux, LoadLibraryW on Windows).
#include <filesystem>
#include <string>

namespace selvo::platform {

// A library's file name on each system; the one of this system is used.
struct LibraryFile {
    const char* posix;   // "libmp3lame.so.0"
    const char* windows; // "libmp3lame-0.dll"
};
const char* libraryFileName(const LibraryFile& names);

// A plain name is looked up as the system does (on Windows the executable's folder comes first);
// a path (UTF-8) is opened as it is. nullptr on failure, then libraryError() says why.
void* openLibrary(const std::string& nameOrPath);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);
std::string libraryError();

// The folder holding the running executable, empty when unknown.
std::filesystem::path executableFolder();

} // namespace selvo::platform
