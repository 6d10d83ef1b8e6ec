#include "engine/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace selvo {

namespace fs = std::filesystem;

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
    // A hidden name in the same folder, so the final rename stays on one file system. Created with
    // 0666 so that the process's umask decides the permissions, as for any new file.
    std::random_device rd;
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", rd());
        temp_ = dir / ("." + target_.filename().string() + suffix);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        fail("création du fichier temporaire");
        temp_.clear();
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(const char* what) {
    error_ = std::string(what) + " : " + std::strerror(errno);
}

bool AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return false;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("écriture");
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AtomicFile::commit(bool replace) {
    if (fd_ < 0) return false;
    if (::fsync(fd_) != 0) {
        fail("écriture");
        return false;
    }
    if (::close(fd_) != 0) {
        fd_ = -1;
        fail("écriture");
        return false;
    }
    fd_ = -1;
    int rc;
    if (replace) {
        rc = ::rename(temp_.c_str(), target_.c_str());
    } else {
        // A hard link fails when the name exists, then the temporary name goes away. (File
        // systems without hard links fall back to a checked rename.)
        rc = ::link(temp_.c_str(), target_.c_str());
        if (rc == 0) {
            ::unlink(temp_.c_str());
        } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP) {
            struct stat st {};
            if (::lstat(target_.c_str(), &st) == 0)
                errno = EEXIST;
            else
                rc = ::rename(temp_.c_str(), target_.c_str());
        }
    }
    if (rc != 0) {
        fail("enregistrement");
        return false;
    }
    committed_ = true;
    return true;
}

bool writeFileAtomically(const fs::path& target, std::string_view text, std::string* error) {
    AtomicFile f(target);
    const bool ok =
        f.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) && f.commit(true);
    if (!ok && error) *error = f.error();
    return ok;
}

} // namespace selvo
