#include "base/atomic_file.hpp"

#include "base/system_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace selvo {

namespace fs = std::filesystem;

namespace {

// Named temporary files still in progress, removed by the signal handler. Plain fixed storage:
// the handler may only read memory and call unlink().
constexpr int kSlots = 16;
constexpr std::size_t kPathBytes = 4096;
struct PendingName {
    std::atomic<bool> used{false};
    char path[kPathBytes]{};
};
PendingName gPending[kSlots];
struct sigaction gPrevious[3];
constexpr int kCleanedSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void removePendingAndReraise(int sig) {
    for (auto& p : gPending)
        if (p.used.load(std::memory_order_acquire)) ::unlink(p.path);
    for (int i = 0; i < 3; ++i)
        if (kCleanedSignals[i] == sig) ::sigaction(sig, &gPrevious[i], nullptr);
    ::raise(sig);
}

void installCleanupHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 3; ++i) {
            struct sigaction current {};
            ::sigaction(kCleanedSignals[i], nullptr, &current);
            gPrevious[i] = current;
            if (current.sa_handler == SIG_IGN) continue; // an ignored signal ends nothing
            struct sigaction ours {};
            ours.sa_handler = removePendingAndReraise;
            sigemptyset(&ours.sa_mask);
            ::sigaction(kCleanedSignals[i], &ours, nullptr);
        }
    });
}

int registerPending(const fs::path& path) {
    if (path.native().size() >= kPathBytes) return -1;
    installCleanupHandlers();
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (gPending[i].used.load() || !gPending[i].used.compare_exchange_strong(expected, true)) continue;
        // Filled while marked used: the handler may unlink a partial path, which names nothing.
        std::memset(gPending[i].path, 0, kPathBytes);
        std::memcpy(gPending[i].path, path.c_str(), path.native().size());
        return i;
    }
    return -1;
}

void releasePending(const fs::path& path) {
    for (auto& p : gPending)
        if (p.used.load() && path.native() == p.path) {
            p.used.store(false, std::memory_order_release);
            return;
        }
}

// A symbolic link at the target is written through: the file it names is the one replaced.
fs::path resolvedTarget(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(target, ec);
    return ec ? target : resolved;
}

fs::path folderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

std::string hiddenName() {
    std::random_device rd;
    char name[40];
    std::snprintf(name, sizeof name, ".selvo-%08x%08x.part", rd(), rd());
    return name;
}

constexpr const char* kNotRegular = "la sortie n’est pas un fichier ordinaire (périphérique, tube ou socket)";
constexpr const char* kIsFolder = "la sortie est un dossier";
constexpr const char* kDanglingLink = "la sortie est un lien symbolique vers un fichier qui n’existe pas";
constexpr const char* kLinkLoop = "la sortie est un lien symbolique en boucle";
constexpr const char* kAppeared = "un fichier du même nom a été créé entre-temps";
constexpr const char* kMakingTemporary = "création du fichier temporaire";
constexpr const char* kWriting = "écriture";
constexpr const char* kNaming = "mise en place sous son nom";

// Why an entry that is not a regular file cannot be written: `st` is what lstat() found at
// `name` in `dirFd`. A link still here was left unresolved: it names nothing or loops. Refusals
// in our own words carry EINVAL, so that callers keep the words (a folder keeps EISDIR).
struct Refusal {
    const char* why;
    int err;
};
Refusal notWritable(int dirFd, const char* name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return {kIsFolder, EISDIR};
    if (S_ISLNK(st.st_mode)) {
        struct stat through {};
        if (::fstatat(dirFd, name, &through, 0) != 0 && errno == ELOOP) return {kLinkLoop, EINVAL};
        return {kDanglingLink, EINVAL};
    }
    return {kNotRegular, EINVAL};
}

// The hidden names of our temporary files: ".selvo-" then 16 hex digits then ".part".
bool isOurTemporaryName(std::string_view name) {
    constexpr std::string_view head = ".selvo-", tail = ".part";
    if (name.size() != head.size() + 16 + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
        return false;
    for (char c : name.substr(head.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Removes the temporary files a killed export left in the folder (SIGKILL between linking and
// renaming, or a named temporary file): only our own names, only regular files of this user last
// changed before `start`, and only those no running writer holds. Every writer keeps an exclusive
// flock() on its temporary file until it is renamed or dropped, and the kernel lets go of it when
// the process dies however it dies, so a lock taken here means nobody is writing it.
void removeLeftovers(int dirFd, const struct timespec& start) {
    const int scanFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanFd < 0) return;
    DIR* dir = ::fdopendir(scanFd);
    if (!dir) {
        ::close(scanFd);
        return;
    }
    const uid_t me = ::getuid();
    while (const dirent* e = ::readdir(dir)) {
        if (!isOurTemporaryName(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me)
            continue;
        const bool older = st.st_mtim.tv_sec < start.tv_sec ||
                           (st.st_mtim.tv_sec == start.tv_sec && st.st_mtim.tv_nsec < start.tv_nsec);
        if (!older) continue;
        const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        if (::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dirFd, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace

AtomicFile::AtomicFile(fs::path target, Existing existing)
    : target_(resolvedTarget(target)), existing_(existing) {
    struct timespec start {};
    ::clock_gettime(CLOCK_REALTIME, &start);
    struct stat old {};
    const bool exists = ::lstat(target_.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        const Refusal r = notWritable(AT_FDCWD, target_.c_str(), old);
        refuse(r.why, r.err);
        return;
    }
    if (exists && existing_ == Existing::replaceIfWritable) {
        // The same access check that opening it for writing makes: a read-only file stays as it
        // is, although its folder would let a rename replace it.
        const int probe = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (probe < 0) {
            fail("ouverture", errno);
            return;
        }
        ::close(probe);
    }
    dirFd_ = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        fail(kMakingTemporary, errno);
        return;
    }
    // Created with 0666: the kernel takes the umask (or the folder's default ACL) off, as for any
    // new file.
    fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // No unnamed files here: a short hidden name (long target names still fit), removed on
        // signals until it is renamed.
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            temp_ = folderOf(target_) / hiddenName();
            if (registerPending(temp_) < 0) {
                temp_.clear();
                errno = ENAMETOOLONG;
                break;
            }
            fd_ = ::openat(dirFd_, temp_.filename().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                const int e = errno;
                releasePending(temp_);
                temp_.clear();
                errno = e;
                if (e != EEXIST) break;
            }
        }
    }
    if (fd_ < 0) {
        fail(kMakingTemporary, errno);
        return;
    }
    // Held until the file is renamed or dropped: the mark of a temporary file still being written.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    removeLeftovers(dirFd_, start);
    if (exists) {
        (void)::fchown(fd_, old.st_uid, old.st_gid); // keeps the owner when allowed to
        ::fchmod(fd_, old.st_mode & 07777);
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    if (!temp_.empty()) releasePending(temp_);
    if (dirFd_ >= 0) ::close(dirFd_);
}

const Status& AtomicFile::fail(const char* what, int err) {
    code_ = err;
    status_ = Status::failure(what, systemErrorText(err));
    return status_;
}

const Status& AtomicFile::refuse(std::string why, int err) {
    code_ = err;
    status_ = Status::failure(std::move(why));
    return status_;
}

Status AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return status_.ok() ? Status::failure(kWriting) : status_; // failed or committed
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(kWriting, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return status_;
}

bool AtomicFile::linkIn() {
    const bool replace = existing_ != Existing::keep;
    const std::string name = target_.filename().native();
    // Checked again at the last moment: something other than a regular file may have appeared.
    struct stat st {};
    if (replace && ::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        const Refusal r = notWritable(dirFd_, name.c_str(), st);
        refuse(r.why, r.err);
        return false;
    }
    if (!temp_.empty()) {
        const std::string tmp = temp_.filename().native();
        if (replace) return ::renameat(dirFd_, tmp.c_str(), dirFd_, name.c_str()) == 0;
        // A hard link fails when the name exists, then the temporary name goes away. (File
        // systems without hard links fall back to a checked rename.)
        if (::linkat(dirFd_, tmp.c_str(), dirFd_, name.c_str(), 0) == 0) {
            ::unlinkat(dirFd_, tmp.c_str(), 0);
            return true;
        }
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
        if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::renameat(dirFd_, tmp.c_str(), dirFd_, name.c_str()) == 0;
    }
    // The unnamed file gets a name through its /proc entry.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    auto linkAs = [&](const std::string& as) {
        if (::linkat(AT_FDCWD, self, dirFd_, as.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != ENOENT) return false;
        return ::linkat(fd_, "", dirFd_, as.c_str(), AT_EMPTY_PATH) == 0; // no /proc
    };
    if (!replace) return linkAs(name);
    // Replacing: a hidden name for the instant before the rename over the old file.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string tmp = hiddenName();
        if (!linkAs(tmp)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::renameat(dirFd_, tmp.c_str(), dirFd_, name.c_str()) == 0) return true;
        const int e = errno;
        ::unlinkat(dirFd_, tmp.c_str(), 0);
        errno = e;
        return false;
    }
    return false;
}

Status AtomicFile::commit() {
    if (fd_ < 0) return status_.ok() ? Status::failure(kWriting) : status_;
    if (::fsync(fd_) != 0) return fail(kWriting, errno);
    if (!linkIn()) {
        if (status_.ok() && errno == EEXIST && existing_ == Existing::keep)
            refuse(kAppeared, EEXIST);
        else if (status_.ok())
            fail(kNaming, errno);
        return status_;
    }
    committed_ = true;
    ::fsync(dirFd_); // the new name on disk too
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(kWriting, errno);
    return status_;
}

Status checkWritableTarget(const fs::path& requested) {
    const fs::path target = resolvedTarget(requested);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Status::failure(notWritable(AT_FDCWD, target.c_str(), st).why);
    const fs::path folder = folderOf(target);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return Status::failure("dossier de sortie", systemErrorText(errno));
    return succeeded();
}

Status writeFileAtomically(const fs::path& target, std::span<const std::uint8_t> bytes, Existing existing) {
    AtomicFile f(target, existing);
    if (Status s = f.write(bytes); !s.ok()) return s;
    return f.commit();
}

} // namespace selvo
