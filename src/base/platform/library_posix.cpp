/*
 * Opens shared libraries through the dl functions and finds the running program through /proc.
 */
#include "base/platform/library.hpp"

#include <dlfcn.h>

namespace selvo::platform {

const char* libraryFileName(const LibraryFile& names) {
    return names.posix;
}

void* openLibrary(const std::string& nameOrPath) {
    // RTLD_NOW makes a library with unresolved symbols fail here, not at a later call.
    return dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* librarySymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void closeLibrary(void* library) {
    dlclose(library);
}

std::string libraryError() {
    // dlerror clears the message it returns, so a second call gives an empty text.
    const char* why = dlerror();
    return why ? why : "";
}

std::filesystem::path executableFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

} // namespace selvo::platform
