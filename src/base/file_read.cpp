#include "base/file_read.hpp"

#include "base/system_error.hpp"

#include <algorithm>
#include <cerrno>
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
    return Bytes::failure(fileErrorHeadline(err), std::string(what) + " (" + systemErrorText(err) + ")");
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
    case ELOOP:
        return "Lien symbolique en boucle";
    case ENAMETOOLONG:
        return "Nom de fichier trop long";
    default:
        return "Lecture impossible : " + systemErrorText(err);
    }
}

Bytes readWholeFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused just below.
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return failed("ouverture impossible", errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return failed("état du fichier illisible", errno);
    if (S_ISDIR(st.st_mode)) return failed("dossier, pas un fichier", EISDIR);
    if (!S_ISREG(st.st_mode))
        return Bytes::failure("Pas un fichier ordinaire",
                              "pas un fichier ordinaire (périphérique, tube ou socket)");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxInputFileBytes) return failed("plus de 4 Gio", EFBIG);
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return failed("trop gros pour la mémoire", ENOMEM);
    }
    // Read what the file holds now: it may have shrunk (or grown) since fstat.
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() >= kMaxInputFileBytes)
                return failed("passé les 4 Gio pendant la lecture", EFBIG);
            try {
                bytes.resize(std::min<std::size_t>(kMaxInputFileBytes, bytes.size() + (1u << 20)));
            } catch (const std::bad_alloc&) {
                return failed("trop gros pour la mémoire", ENOMEM);
            }
        }
        const ssize_t got = ::read(file.fd, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed("erreur de lecture", errno);
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return Bytes::success(std::move(bytes));
}

} // namespace selvo
