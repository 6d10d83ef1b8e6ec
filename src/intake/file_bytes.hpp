#pragma once
// A whole file's bytes, read-only: mapped into memory when the file allows it, else read.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace selvo {

class FileBytes {
  public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    // Opens and maps (or reads) the file; on failure returns false with the reason in English.
    bool open(const std::filesystem::path& path, std::string& reason);
    std::span<const std::uint8_t> bytes() const {
        return map_ ? std::span<const std::uint8_t>(map_, size_) : std::span<const std::uint8_t>(copy_);
    }

  private:
    void release();
    const std::uint8_t* map_ = nullptr;
    std::size_t size_ = 0;
    std::vector<std::uint8_t> copy_;
};

} // namespace selvo
