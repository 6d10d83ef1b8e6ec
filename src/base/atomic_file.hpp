#pragma once
// Writing a file so that it appears whole or not at all. The bytes go to an unnamed temporary file
// in the target's folder (O_TMPFILE), linked in under the final name only once everything is on
// disk: however the process ends before that, even by SIGKILL, nothing is left behind. Replacing an
// existing file takes a hidden name (".selvo-<16 hex digits>.part") for the instant between the
// link and the rename; where the file system has no unnamed files, such a named file is used from
// the start instead (created exclusively, never through a link) and removed on every failure, and
// on SIGINT, SIGTERM and SIGHUP too. A writer holds an exclusive flock() on its temporary file, and
// the next writer into the folder removes the hidden files of this user that no one holds, which
// is what a SIGKILL at the wrong instant leaves.
//
// Only a regular file is ever replaced: a device, a FIFO or a socket at the target is refused. A
// symbolic link at the target is written through (the file it names is replaced, the link stays).
// A replaced file keeps its permissions (and its owner when the process may set it); a new one
// gets 0666 less the umask. The file and then its folder are flushed before success is reported.
//
// Failures carry a short French `error` ("écriture", "création du fichier temporaire", …) and the
// system's reason in French (systemErrorText) in `detail`; withReason() joins them as the command
// line prints them. A link at the target that names nothing or loops is refused as such.
#include "base/outcome.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace selvo {

// What may happen to a file already at the target.
enum class Existing {
    replace,           // replaced
    replaceIfWritable, // replaced only when this process could open it for writing
    keep,              // never replaced, even by one that appears while the bytes are written
};

class AtomicFile {
  public:
    // Prepares the temporary file beside `target`; check status() before writing.
    explicit AtomicFile(std::filesystem::path target, Existing existing = Existing::replace);
    // Drops the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    Status write(std::span<const std::uint8_t> bytes);
    // Flushes to disk and gives the file its final name.
    Status commit();

    // The outcome of the last step (the preparation until something is written).
    const Status& status() const { return status_; }
    // The errno of the last failure, 0 while all is well or when no system call failed; for
    // callers that word system errors their own way.
    int errorCode() const { return code_; }
    // The named temporary file, empty when the unnamed kind is used.
    const std::filesystem::path& temporaryPath() const { return temp_; }

  private:
    std::filesystem::path target_, temp_;
    Existing existing_;
    int fd_ = -1;
    int dirFd_ = -1;
    bool committed_ = false;
    Status status_ = succeeded();
    int code_ = 0;
    const Status& fail(const char* what, int err);
    const Status& refuse(std::string why, int err);
    bool linkIn();
};

// Whether `target` may be written by AtomicFile: its folder exists and is writable, and no
// existing entry other than a regular file (or a link to one) is in the way. Used to refuse
// before long work starts.
Status checkWritableTarget(const std::filesystem::path& target);

// The whole content in one go.
Status writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                           Existing existing = Existing::replace);
inline Status writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                                  Existing existing = Existing::replace) {
    return writeFileAtomically(target, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                               existing);
}

} // namespace selvo
