/*
 * Translates Windows system and socket codes into errno values and converts text between UTF-8 and
 * UTF-16. Both text converters work in two passes: one call measures, the second fills a string of
 * exactly that size.
 */
#include "base/platform/windows_error.hpp"

#include <windows.h>

#include <cerrno>

namespace selvo::platform {

// Several codes share one errno, so the mapping cannot be reversed: a file locked by another
// program and a denied permission both come out as EACCES.
int errnoFromWindows(unsigned long error) {
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    // The sockets' codes (WSAGetLastError) share the space of the system's.
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        return EAGAIN;
    case WSAEINTR:
        return EINTR;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEACCES:
        return EACCES;
    case WSAEMFILE:
        return EMFILE;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return ECONNRESET;
    // Sending on a connection that is not there or already shut down reads as EPIPE, as on POSIX.
    case WSAENOTCONN:
    case WSAESHUTDOWN:
        return EPIPE;
    // Unlisted codes become EIO and not 0, so a failure cannot pass for success.
    default:
        return EIO;
    }
}

// Call it before any other system call that may change the last error.
int lastErrno() {
    return errnoFromWindows(GetLastError());
}

std::wstring wideFromUtf8(std::string_view utf8) {
    // The system call treats a length of zero as an error, so empty text returns early.
    if (utf8.empty()) return {};
    // The length is explicit, so no terminator is needed or counted. "é" is two bytes and gives n
    // = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) return {};
    // Here "é" is one unit and gives n = 2. For UTF-8 the last two arguments must be null.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

} // namespace selvo::platform
