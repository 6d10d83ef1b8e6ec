#pragma once
// Writing a file so that it appears whole or not at all: the bytes go to a temporary file in the
// same folder, which takes the final name only once everything is on disk.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace selvo {

class AtomicFile {
  public:
    // Creates the temporary file beside `target`; check error() before writing.
    explicit AtomicFile(std::filesystem::path target);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool write(std::span<const std::uint8_t> bytes);
    // Flushes to disk and gives the file its final name. With replace false an existing file is
    // never overwritten, even one that appeared after the check the caller made.
    bool commit(bool replace);

    // Why the last operation failed (system error text), empty while all is well.
    const std::string& error() const { return error_; }
    const std::filesystem::path& temporaryPath() const { return temp_; }

  private:
    std::filesystem::path target_, temp_;
    int fd_ = -1;
    bool committed_ = false;
    std::string error_;
    void fail(const char* what);
};

// The whole text in one go; returns false (with the reason in `error` when given) on failure.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string* error = nullptr);

} // namespace selvo
