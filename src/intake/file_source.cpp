#include "intake/file_source.hpp"

#include "base/file_read.hpp"
#include "base/system_error.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace selvo::ffmpeg {
namespace {

// Bytes read on opening: the chunk walks and scans of the rate's sniff look no further in practice.
constexpr std::size_t kPrefixBytes = 1 << 20;
// Bytes after a leading tag that the MPEG frame scan looks through.
constexpr std::size_t kAfterTagBytes = 65536 + 4;
constexpr std::size_t kId3HeaderBytes = 10;

Status failed(const char* what, int err) {
    return Status::failure(fileErrorHeadline(err), std::string(what) + " (" + systemErrorText(err) + ")");
}

// Fills `into` from `at` as far as the file goes.
bool readFrom(FileReader& r, std::int64_t at, std::vector<std::uint8_t>& into) {
    std::size_t have = 0;
    while (have < into.size()) {
        const std::int64_t got =
            r.file.readAt(into.data() + have, into.size() - have, static_cast<std::uint64_t>(at) + have);
        if (got < 0) {
            r.error = r.file.error();
            return false;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    into.resize(have);
    return true;
}

// The end of a leading ID3v2 tag (its footer included), or 0 when the file does not start with one.
std::uint64_t id3End(std::span<const std::uint8_t> b) {
    if (b.size() < kId3HeaderBytes || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    const std::uint64_t body = (std::uint64_t(b[6] & 127) << 21) | (std::uint64_t(b[7] & 127) << 14) |
                               (std::uint64_t(b[8] & 127) << 7) | std::uint64_t(b[9] & 127);
    const bool footer = (b[5] & 0x10) != 0;
    return kId3HeaderBytes + body + (footer ? kId3HeaderBytes : 0);
}

} // namespace

std::int64_t FileReader::rawRead(std::uint8_t* buf, std::size_t want) {
    const std::int64_t got = file.readAt(buf, want, static_cast<std::uint64_t>(pos));
    if (got < 0) error = file.error();
    return got;
}

int readFile(void* opaque, std::uint8_t* buf, int want) {
    auto* r = static_cast<FileReader*>(opaque);
    if (want <= 0) return AVERROR_EOF;
    const auto have = static_cast<std::int64_t>(r->prefix.size());
    if (r->pos < have) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(want, have - r->pos));
        std::memcpy(buf, r->prefix.data() + r->pos, n);
        r->pos += static_cast<std::int64_t>(n);
        return static_cast<int>(n);
    }
    const std::int64_t got = r->rawRead(buf, static_cast<std::size_t>(want));
    if (got < 0) return AVERROR(r->error);
    if (got == 0) return AVERROR_EOF;
    r->pos += got;
    return static_cast<int>(got);
}

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<FileReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return r->size;
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = r->pos;
    else if (whence == SEEK_END)
        base = r->size;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if (offset > r->size - base || offset < -base) return AVERROR(EINVAL);
    r->pos = base + offset;
    return r->pos;
}

Status openFileReader(const std::filesystem::path& path, FileReader& r) {
    if (const int err = r.file.open(path); err != 0) return failed("ouverture impossible", err);
    platform::FileKind kind{};
    std::uint64_t size = 0;
    if (const int err = r.file.status(kind, size); err != 0) return failed("état du fichier illisible", err);
    if (kind == platform::FileKind::folder) return failed("dossier, pas un fichier", EISDIR);
    // Only regular files: a FIFO without a writer or a device such as /dev/zero never ends.
    if (kind != platform::FileKind::regular)
        return Status::failure("Pas un fichier ordinaire",
                               "pas un fichier ordinaire (périphérique, tube ou socket)");
    r.size = static_cast<std::int64_t>(size);
    r.pos = 0;
    r.prefix.resize(kPrefixBytes);
    if (!readFrom(r, 0, r.prefix)) return failed("erreur de lecture", r.error);
    // A tag larger than the prefix hides the first audio frame from the sniff: the sniff reads the
    // bytes after it instead, behind a header that states an empty tag.
    const std::uint64_t tagEnd = id3End(r.prefix);
    if (tagEnd > r.prefix.size() && tagEnd < size) {
        std::vector<std::uint8_t> after(kAfterTagBytes);
        if (!readFrom(r, static_cast<std::int64_t>(tagEnd), after))
            return failed("erreur de lecture", r.error);
        r.sniff.assign(r.prefix.begin(), r.prefix.begin() + kId3HeaderBytes);
        r.sniff[5] &= static_cast<std::uint8_t>(~0x10);
        std::fill(r.sniff.begin() + 6, r.sniff.end(), 0);
        r.sniff.insert(r.sniff.end(), after.begin(), after.end());
    }
    return succeeded();
}

} // namespace selvo::ffmpeg
