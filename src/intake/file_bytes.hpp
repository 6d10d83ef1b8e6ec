#pragma once
// A whole file's bytes, read into memory. Only regular files are read: a FIFO without a writer
// would block forever and a device such as /dev/zero never ends. The bytes are copied rather than
// mapped, so a file truncated by someone else while it is decoded cannot fault the process.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace selvo {

// Files larger than this are refused before reading (twice the largest decoded audio in 32-bit
// samples, which leaves room for 64-bit float WAV files at the decode cap).
inline constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t(4) << 30; // 4 GiB

class FileBytes {
  public:
    // Reads the file; on failure returns false with the reason in English and a short French
    // headline for the user (headline()).
    bool open(const std::filesystem::path& path, std::string& reason);
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // "Fichier introuvable", "Accès refusé", "Pas un fichier ordinaire", … after a failed open().
    const std::string& headline() const { return headline_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::string headline_;
};

// The French headline for an errno value from opening or reading a file.
std::string fileErrorHeadline(int err);

} // namespace selvo
