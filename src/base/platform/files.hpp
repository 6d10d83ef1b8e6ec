#pragma once
// Where a path meets the system. Inside the program paths and names are UTF-8; on Windows the
// system is called with UTF-16 (the wide calls), so a name such as "Démo é.wav" works on both.
//
// Failures are errno values on both systems (the Windows errors are mapped to their nearest
// errno), so callers word them once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace selvo::platform {

// A path from UTF-8 text (a plain std::string would be read in the Windows code page).
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A path as 8-bit text: its bytes on Linux, UTF-8 on Windows (a stray surrogate becomes U+FFFD).
// For names shown or sent on; not for opening the file again.
std::string pathText(const std::filesystem::path& path);

// The system's text for an errno value.
std::string errorText(int err);

enum class FileKind { regular, folder, other };

// What a path names, links followed: 0 with `kind` filled in, or the errno of the failure (ENOENT
// when nothing is there or a link leads nowhere, ELOOP for links in a loop). `link` says whether
// the entry itself is a symbolic link, whatever it leads to.
int entryKind(const std::filesystem::path& path, FileKind& kind, bool& link);

// Renames an entry: 0, or the errno of the failure. Whether an entry already at `to` is replaced
// differs between the systems: callers pick a free name first.
int renameEntry(const std::filesystem::path& from, const std::filesystem::path& to);

// A file opened for reading. Opening never waits (a FIFO without a writer is opened and then
// reported as `other`).
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // 0, or the errno of the failure.
    int open(const std::filesystem::path& path);
    bool isOpen() const { return handle_ != kClosed; }
    // 0 with the kind and size filled in, or the errno of the failure.
    int status(FileKind& kind, std::uint64_t& size) const;
    // Up to `want` bytes at `offset`: the count, 0 at the end, -1 with error() set.
    std::int64_t readAt(void* into, std::size_t want, std::uint64_t offset);
    int error() const { return error_; }

  private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed; // a descriptor, or a HANDLE
    int error_ = 0;
};

} // namespace selvo::platform
