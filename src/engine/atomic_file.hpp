#pragma once
// Writing a file so that it appears whole or not at all. The bytes go to an unnamed temporary file
// in the target's folder (O_TMPFILE), linked in under the final name only once everything is on
// disk: however the process ends before that, even by SIGKILL, nothing is left behind. Where the
// file system has no unnamed files, a hidden named one is used instead and removed on SIGINT,
// SIGTERM and SIGHUP as well as on failure.
//
// Only a regular file is ever replaced: a device, a FIFO or a socket at the target is refused. A
// symbolic link at the target is written through (the file it names is replaced, the link stays).
// A replaced file keeps its permissions (and its owner when the process may set it).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace selvo {

class AtomicFile {
  public:
    // Prepares the temporary file beside `target`; check error() before writing.
    explicit AtomicFile(std::filesystem::path target);
    // Drops the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool write(std::span<const std::uint8_t> bytes);
    // Flushes to disk and gives the file its final name. With replace false an existing file is
    // never overwritten, even one that appeared after the check the caller made.
    bool commit(bool replace);

    // Why the last operation failed (French, with the system's reason), empty while all is well.
    const std::string& error() const { return error_; }
    // The errno of the last failure (0 while all is well).
    int errorCode() const { return code_; }
    // The named temporary file, empty when the unnamed kind is used.
    const std::filesystem::path& temporaryPath() const { return temp_; }

  private:
    std::filesystem::path target_, temp_;
    int fd_ = -1;
    int dirFd_ = -1;
    bool committed_ = false;
    std::string error_;
    int code_ = 0;
    void fail(const char* what, int err);
    bool linkIn(bool replace);
};

// Whether `target` may be written by AtomicFile: its folder exists and is writable, and no
// existing entry other than a regular file (or a link to one) is in the way. Returns the French
// reason when not; an empty string when it may. Used to refuse before long work starts.
std::string checkWritableTarget(const std::filesystem::path& target);

// The whole text in one go; returns false (with the reason in `error` when given) on failure.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string* error = nullptr);

} // namespace selvo
