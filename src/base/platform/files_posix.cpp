/*
 * Looks up, renames and reads files through POSIX calls, handing failures back as errno values. An
 * InputFile owns one descriptor from a successful open until its destructor closes it. Its status
 * and reads go through that descriptor, so they keep describing the opened file even if its name
 * is moved or reused, whereas entryKind looks the path up afresh each time.
 */
#include "base/platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selvo::platform {

std::string pathText(const std::filesystem::path& path) {
    return path.native();
}

std::string errorText(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    return strerror_r(err, buf, sizeof buf);
}

int entryKind(const std::filesystem::path& path, FileKind& kind, bool& link) {
    struct stat st {};
    // lstat sees a link as itself; the stat below then overwrites st with the target. A dangling
    // link thus returns ENOENT with link already true and kind untouched.
    if (::lstat(path.c_str(), &st) != 0) return errno;
    link = S_ISLNK(st.st_mode);
    if (link && ::stat(path.c_str(), &st) != 0) return errno;
    kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::other;
    return 0;
}

int renameEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

InputFile::~InputFile() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

int InputFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait; callers refuse it by its kind.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    handle_ = fd;
    return 0;
}

int InputFile::status(FileKind& kind, std::uint64_t& size) const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return errno;
    kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::other;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

std::int64_t InputFile::readAt(void* into, std::size_t want, std::uint64_t offset) {
    for (;;) {
        // pread takes its offset from the caller and leaves the descriptor's position alone, so
        // reads may come in any order. A call interrupted by a signal before reading anything is
        // repeated.
        const ssize_t got = ::pread(static_cast<int>(handle_), into, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error_ = errno;
        return got;
    }
}

} // namespace selvo::platform
