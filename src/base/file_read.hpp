#pragma once
// A whole file's bytes, read into memory. Only regular files are read: a FIFO without a writer
// would block forever and a device such as /dev/zero never ends. The bytes are copied rather than
// mapped, so a file truncated by someone else while it is decoded cannot fault the process.
//
// A failure's `error` is a short French headline for the user ("Fichier introuvable", "Accès
// refusé", "Pas un fichier ordinaire", "Lien symbolique en boucle", …) and its `detail` the step
// that failed with the system's reason ("ouverture impossible (fichier ou dossier introuvable)").
#include "base/outcome.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selvo {

// Files larger than this are refused before reading (twice the largest decoded audio in 32-bit
// samples, which leaves room for 64-bit float WAV files at the decode cap).
inline constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t(4) << 30; // 4 GiB

Outcome<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path);

// The French headline for an errno value from opening or reading a file.
std::string fileErrorHeadline(int err);

} // namespace selvo
