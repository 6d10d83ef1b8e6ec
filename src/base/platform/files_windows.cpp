/*
 * Looks up, renames and reads files through the wide Win32 calls, turning their error codes into
 * errno values. An InputFile keeps its HANDLE as an integer from a successful open until the
 * destructor closes it. INVALID_HANDLE_VALUE is also -1, so a closed file and a failed handle
 * share one value.
 */
#include "base/platform/files.hpp"
#include "base/platform/windows_error.hpp"

#include <windows.h>

#include <cstring>

namespace selvo::platform {
namespace {
HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}
} // namespace

std::string pathText(const std::filesystem::path& path) {
    return utf8FromWide(path.native());
}

std::string errorText(int err) {
    char buf[256];
    if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
    return buf;
}

int entryKind(const std::filesystem::path& path, FileKind& kind, bool& link) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return lastErrno();
    DWORD attributes = data.dwFileAttributes;
    link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link) {
        // Opened through the link: what it leads to, or why it leads nowhere.
        HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            return e == ERROR_CANT_RESOLVE_FILENAME ? ELOOP : errnoFromWindows(e);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const bool read = GetFileInformationByHandle(h, &info) != 0;
        // Read before CloseHandle, which may overwrite the thread's last error.
        const int err = read ? 0 : lastErrno();
        CloseHandle(h);
        if (!read) return err;
        attributes = info.dwFileAttributes;
    }
    kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::folder
           : (attributes & FILE_ATTRIBUTE_DEVICE)  ? FileKind::other
                                                   : FileKind::regular;
    return 0;
}

int renameEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With no flags the move fails if the target exists, and a file is not copied to another
    // volume.
    return MoveFileExW(from.c_str(), to.c_str(), 0) ? 0 : lastErrno();
}

InputFile::~InputFile() {
    if (handle_ != kClosed) CloseHandle(asHandle(handle_));
}

int InputFile::open(const std::filesystem::path& path) {
    // Others may go on reading, writing or renaming it; a folder opens too, to be reported as one.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErrno();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return 0;
}

int InputFile::status(FileKind& kind, std::uint64_t& size) const {
    HANDLE h = asHandle(handle_);
    // Pipes and consoles have no file information to ask for, so they are answered here with size
    // 0.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        kind = FileKind::other;
        size = 0;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return lastErrno();
    kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::folder : FileKind::regular;
    size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return 0;
}

std::int64_t InputFile::readAt(void* into, std::size_t want, std::uint64_t offset) {
    // The OVERLAPPED only carries the offset, split into two halves: 4294967306 gives OffsetHigh 1
    // and Offset 10. The handle was opened without FILE_FLAG_OVERLAPPED, so ReadFile still waits
    // for the data.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count. A plain cast would turn a request for 4 GiB into 0, which
    // reads as the end of the file; capped at 1 GiB, it gives a short count and the caller asks
    // again.
    const DWORD ask = want > 0x40000000u ? 0x40000000u : static_cast<DWORD>(want);
    if (!ReadFile(asHandle(handle_), into, ask, &got, &at)) {
        const DWORD e = GetLastError();
        // With an explicit offset, reading at or past the end fails with this error instead of
        // giving zero bytes.
        if (e == ERROR_HANDLE_EOF) return 0;
        error_ = errnoFromWindows(e);
        return -1;
    }
    return got;
}

} // namespace selvo::platform
