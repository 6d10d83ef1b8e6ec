#include "base/file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace selvo {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

using Bytes = Outcome<std::vector<std::uint8_t>>;

Bytes failed(const char* what, int err) {
    return Bytes::failure(fileErrorHeadline(err), std::string(what) + " (" + std::strerror(err) + ")");
}

} // namespace

std::string fileErrorHeadline(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return "Fichier introuvable";
    case EACCES:
    case EPERM:
        return "Accès refusé";
    case EISDIR:
        return "Dossier, pas un fichier";
    case EFBIG:
        return "Fichier trop volumineux";
    default:
        return "Lecture impossible";
    }
}

Bytes readWholeFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused just below.
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return failed("cannot open", errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return failed("cannot read its status", errno);
    if (S_ISDIR(st.st_mode)) return failed("is a folder, not a file", EISDIR);
    if (!S_ISREG(st.st_mode))
        return Bytes::failure("Pas un fichier ordinaire",
                              "not a regular file (a pipe, a device or a socket)");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxInputFileBytes)
        return failed("larger than the 4 GiB input limit", EFBIG);
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return failed("too large to read into memory", ENOMEM);
    }
    // Read what the file holds now: it may have shrunk (or grown) since fstat.
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() >= kMaxInputFileBytes) return failed("grew past the 4 GiB input limit", EFBIG);
            try {
                bytes.resize(std::min<std::size_t>(kMaxInputFileBytes, bytes.size() + (1u << 20)));
            } catch (const std::bad_alloc&) {
                return failed("too large to read into memory", ENOMEM);
            }
        }
        const ssize_t got = ::read(file.fd, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed("read error", errno);
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return Bytes::success(std::move(bytes));
}

} // namespace selvo
