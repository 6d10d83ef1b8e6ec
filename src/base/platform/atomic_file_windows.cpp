// AtomicFile on Windows: the bytes go to a named temporary file beside the target, flushed, then
// moved over the target (ReplaceFileW keeps a replaced file's attributes and security; MoveFileExW
// with write-through otherwise). The temporary file is removed on every failure, and on Ctrl+C
// or the console closing too. Only a regular file is ever replaced.
#include "base/atomic_file.hpp"
#include "base/platform/windows_error.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace selvo {

namespace fs = std::filesystem;
using platform::errnoFromWindows;
using platform::lastErrno;

namespace {

// Named temporary files still in progress, removed by the console control handler (which runs on
// its own thread while the others go on: the files are opened with delete sharing for this).
constexpr int kSlots = 16;
constexpr std::size_t kPathChars = 1024;
struct PendingName {
    std::atomic<bool> used{false};
    wchar_t path[kPathChars]{};
};
PendingName gPending[kSlots];

BOOL WINAPI removePending(DWORD) {
    for (auto& p : gPending)
        if (p.used.load(std::memory_order_acquire)) DeleteFileW(p.path);
    return FALSE; // the next handler (in the end the default one) still ends the process
}

void registerPending(const fs::path& path) {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(removePending, TRUE); });
    if (path.native().size() >= kPathChars) return;
    for (auto& p : gPending) {
        bool expected = false;
        if (p.used.load() || !p.used.compare_exchange_strong(expected, true)) continue;
        std::wmemset(p.path, 0, kPathChars);
        std::wmemcpy(p.path, path.c_str(), path.native().size());
        return;
    }
}

void releasePending(const fs::path& path) {
    for (auto& p : gPending)
        if (p.used.load() && path.native() == p.path) {
            p.used.store(false, std::memory_order_release);
            return;
        }
}

fs::path folderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

std::wstring hiddenName() {
    std::random_device rd;
    wchar_t name[40];
    std::swprintf(name, 40, L".selvo-%08x%08x.part", rd(), rd());
    return name;
}

enum class Entry { none, regular, folder, other, unknown };

// What is at `path` now; `err` tells why when unknown.
Entry entryAt(const fs::path& path, int& err) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return Entry::none;
        err = errnoFromWindows(e);
        return e == ERROR_PATH_NOT_FOUND ? Entry::none : Entry::unknown;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Entry::folder;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return Entry::other;
    // Device names (NUL, CON, COM1…) answer as files: only a file on a disk is regular.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Entry::regular;
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_DISK ? Entry::regular : Entry::other;
}

constexpr const char* kNotRegular = "la sortie n’est pas un fichier ordinaire (périphérique, tube ou socket)";
constexpr const char* kIsFolder = "la sortie est un dossier";
constexpr const char* kMakingTemporary = "création du fichier temporaire";
constexpr const char* kWriting = "écriture";

} // namespace

AtomicFile::AtomicFile(fs::path target, Existing existing) : target_(std::move(target)), existing_(existing) {
    int err = 0;
    const Entry old = entryAt(target_, err);
    if (old == Entry::folder) {
        refuse(kIsFolder, EISDIR);
        return;
    }
    if (old == Entry::other) {
        refuse(kNotRegular, EINVAL);
        return;
    }
    if (old == Entry::regular && existing_ == Existing::replaceIfWritable) {
        HANDLE probe = CreateFileW(target_.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            fail("ouverture", lastErrno());
            return;
        }
        CloseHandle(probe);
    }
    DWORD lastError = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && fd_ < 0 && lastError == ERROR_FILE_EXISTS; ++attempt) {
        temp_ = folderOf(target_) / hiddenName();
        registerPending(temp_);
        HANDLE h = CreateFileW(temp_.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            lastError = GetLastError();
            releasePending(temp_);
            temp_.clear();
            continue;
        }
        fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd_ < 0) {
            CloseHandle(h);
            DeleteFileW(temp_.c_str());
            releasePending(temp_);
            temp_.clear();
            lastError = ERROR_TOO_MANY_OPEN_FILES;
        }
    }
    if (fd_ < 0)
        fail(kMakingTemporary, lastError == ERROR_TOO_MANY_OPEN_FILES ? EMFILE : errnoFromWindows(lastError));
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) _close(fd_);
    if (!committed_ && !temp_.empty()) DeleteFileW(temp_.c_str());
    if (!temp_.empty()) releasePending(temp_);
}

const Status& AtomicFile::fail(const char* what, int err) {
    code_ = err;
    status_ = Status::failure(what, std::strerror(err));
    return status_;
}

const Status& AtomicFile::refuse(std::string why, int err) {
    code_ = err;
    status_ = Status::failure(std::move(why));
    return status_;
}

Status AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return status_.ok() ? Status::failure(kWriting) : status_;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
        const int n = _write(fd_, p, chunk);
        if (n < 0) {
            const DWORD e = GetLastError();
            return fail(kWriting, e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL ? ENOSPC : errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return status_;
}

bool AtomicFile::linkIn() {
    const bool replace = existing_ != Existing::keep;
    int err = 0;
    const Entry now = entryAt(target_, err);
    if (replace && (now == Entry::other || now == Entry::folder)) {
        refuse(now == Entry::folder ? kIsFolder : kNotRegular, EINVAL);
        return false;
    }
    if (replace && now == Entry::regular &&
        ReplaceFileW(target_.c_str(), temp_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr))
        return true;
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(temp_.c_str(), target_.c_str(), flags)) return true;
    errno = lastErrno();
    return false;
}

Status AtomicFile::commit() {
    if (fd_ < 0) return status_.ok() ? Status::failure(kWriting) : status_;
    if (_commit(fd_) != 0) return fail(kWriting, errno);
    // Closed before the move: Windows renames no file that is open for writing.
    const int fd = fd_;
    fd_ = -1;
    if (_close(fd) != 0) return fail(kWriting, errno);
    if (!linkIn()) {
        if (status_.ok()) fail("enregistrement", errno);
        return status_;
    }
    committed_ = true;
    return status_;
}

Status checkWritableTarget(const fs::path& target) {
    int err = 0;
    const Entry e = entryAt(target, err);
    if (e == Entry::folder) return Status::failure(kIsFolder);
    if (e == Entry::other) return Status::failure(kNotRegular);
    // Whether a file can be made in the folder, by making one that goes away when closed.
    const fs::path probe = folderOf(target) / hiddenName();
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Status::failure("dossier de sortie", std::strerror(lastErrno()));
    CloseHandle(h);
    return succeeded();
}

Status writeFileAtomically(const fs::path& target, std::span<const std::uint8_t> bytes, Existing existing) {
    AtomicFile f(target, existing);
    if (Status s = f.write(bytes); !s.ok()) return s;
    return f.commit();
}

} // namespace selvo
