/*
 * Loads the bytes behind a path, either as a private read-only mapping or, when mapping does not
 * apply or fails, as a copy in memory. `open` first drops whatever an earlier call held and then
 * fills at most one of the two stores. `release` empties both, so one object can be opened
 * repeatedly.
 */
#include "intake/file_bytes.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selvo {
namespace {

// Closes the descriptor on each way out of `open`, even right after mapping: a mapping outlives
// its descriptor.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string errnoText(const char* what) {
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

} // namespace

FileBytes::~FileBytes() {
    release();
}

void FileBytes::release() {
    // munmap needs the mapped length, so `size_` is zeroed only afterwards.
    if (map_) ::munmap(const_cast<std::uint8_t*>(map_), size_);
    map_ = nullptr;
    size_ = 0;
    copy_.clear();
}

bool FileBytes::open(const std::filesystem::path& path, std::string& reason) {
    release();
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        reason = errnoText("cannot open");
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        reason = errnoText("cannot read its status");
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        reason = "is a folder, not a file";
        return false;
    }
    // mmap rejects a zero length, so an empty file goes to the read loop, which ends at once and
    // succeeds with no bytes.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
        if (p != MAP_FAILED) {
            map_ = static_cast<const std::uint8_t*>(p);
            size_ = size;
            return true;
        }
    }
    // Pipes, character devices and files that cannot be mapped: read to the end.
    try {
        std::uint8_t chunk[1 << 16];
        for (;;) {
            const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
            // A signal interrupted the read before it delivered data, so it is retried.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                reason = errnoText("read error");
                copy_.clear();
                return false;
            }
            if (got == 0) break;
            copy_.insert(copy_.end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc&) {
        copy_.clear();
        reason = "too large to read into memory";
        return false;
    }
    return true;
}

} // namespace selvo
