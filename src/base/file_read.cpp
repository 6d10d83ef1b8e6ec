/*
 * Loads a regular file into a vector: the reported size sets the first allocation, but the read
 * loop decides the final length. Kind and size are checked before memory is taken. Most failures
 * pair a headline chosen from an errno value with the step that failed.
 */
#include "base/file_read.hpp"

#include "base/platform/files.hpp"
#include "base/system_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace selvo {
namespace {

using Bytes = Outcome<std::vector<std::uint8_t>>;

// Conditions found by this code rather than by a system call borrow an errno value: EISDIR, EFBIG
// or ENOMEM.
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
    // Opening a FIFO without a writer does not wait; it is refused just below.
    platform::InputFile file;
    if (const int err = file.open(path); err != 0) return failed("ouverture impossible", err);
    platform::FileKind kind{};
    std::uint64_t size = 0;
    if (const int err = file.status(kind, size); err != 0) return failed("état du fichier illisible", err);
    if (kind == platform::FileKind::folder) return failed("dossier, pas un fichier", EISDIR);
    if (kind != platform::FileKind::regular)
        return Bytes::failure("Pas un fichier ordinaire",
                              "pas un fichier ordinaire (périphérique, tube ou socket)");
    if (size > kMaxInputFileBytes) return failed("plus de 4 Gio", EFBIG);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return failed("trop gros pour la mémoire", ENOMEM);
    }
    // Read what the file holds now: it may have shrunk (or grown) since fstat.
    std::size_t have = 0;
    for (;;) {
        // A full buffer does not prove the end of the file, so it grows by up to 1 MiB and reads
        // again. For 10 bytes, 10 are read, the buffer grows to 1048586, and the next read returns
        // 0, which ends the loop. An empty file grows first, so no read asks for zero bytes.
        if (have == bytes.size()) {
            if (bytes.size() >= kMaxInputFileBytes)
                return failed("passé les 4 Gio pendant la lecture", EFBIG);
            try {
                bytes.resize(std::min<std::size_t>(kMaxInputFileBytes, bytes.size() + (1u << 20)));
            } catch (const std::bad_alloc&) {
                return failed("trop gros pour la mémoire", ENOMEM);
            }
        }
        const std::int64_t got = file.readAt(bytes.data() + have, bytes.size() - have, have);
        if (got < 0) return failed("erreur de lecture", file.error());
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Cuts the unused tail left by the last growth or by a file that shrank.
    bytes.resize(have);
    return Bytes::success(std::move(bytes));
}

} // namespace selvo
