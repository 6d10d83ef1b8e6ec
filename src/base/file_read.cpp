#include "base/file_read.hpp"

#include "base/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace selvo {
namespace {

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
    // Opening a FIFO without a writer does not wait; it is refused just below.
    platform::InputFile file;
    if (const int err = file.open(path); err != 0) return failed("cannot open", err);
    platform::FileKind kind{};
    std::uint64_t size = 0;
    if (const int err = file.status(kind, size); err != 0) return failed("cannot read its status", err);
    if (kind == platform::FileKind::folder) return failed("is a folder, not a file", EISDIR);
    if (kind != platform::FileKind::regular)
        return Bytes::failure("Pas un fichier ordinaire",
                              "not a regular file (a pipe, a device or a socket)");
    if (size > kMaxInputFileBytes) return failed("larger than the 4 GiB input limit", EFBIG);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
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
        const std::int64_t got = file.readAt(bytes.data() + have, bytes.size() - have, have);
        if (got < 0) return failed("read error", file.error());
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return Bytes::success(std::move(bytes));
}

} // namespace selvo
