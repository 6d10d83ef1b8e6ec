// The streaming decoder: the file is read through a small buffer, each decoded frame is converted
// to float and handed on, and a rate conversion runs as a stream too.
#include "intake/decode_stream.hpp"

#include "base/file_read.hpp"
#include "intake/ffmpeg_helpers.hpp"
#include "intake/sniff.hpp"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace selvo {
namespace {

using namespace ffmpeg;

// Bytes sniffed for the header's rate: the chunk walks and scans look no further in practice.
constexpr std::size_t kSniffBytes = 1 << 20;

// A regular file read in order, seekable. The sniffed prefix is served again from memory.
struct FileReader {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t pos = 0;
    std::vector<std::uint8_t> prefix;
    int error = 0;

    ~FileReader() {
        if (fd >= 0) ::close(fd);
    }

    ssize_t rawRead(std::uint8_t* buf, std::size_t want) {
        for (;;) {
            const ssize_t got = ::pread(fd, buf, want, pos);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno;
            return got;
        }
    }
};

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
    const ssize_t got = r->rawRead(buf, static_cast<std::size_t>(want));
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

StreamOutcome fail(std::string reason, int openError = 0) {
    StreamOutcome o;
    o.reason = std::move(reason);
    if (openError != 0) o.headline = fileErrorHeadline(openError);
    return o;
}

std::string errnoText(const char* what, int err) {
    return std::string(what) + " (" + std::strerror(err) + ")";
}

// Opens the file without waiting on a FIFO that has no writer, then reads its first bytes.
StreamOutcome openFile(const std::filesystem::path& path, FileReader& r) {
    r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (r.fd < 0) return fail(errnoText("cannot open", errno), errno);
    struct stat st {};
    if (::fstat(r.fd, &st) != 0) return fail(errnoText("cannot read its status", errno), errno);
    if (S_ISDIR(st.st_mode)) return fail("is a folder, not a file", EISDIR);
    // Only regular files: a FIFO without a writer or a device such as /dev/zero never ends.
    if (!S_ISREG(st.st_mode)) {
        StreamOutcome o = fail("not a regular file (a pipe, a device or a socket)");
        o.headline = "Pas un fichier ordinaire";
        return o;
    }
    r.size = static_cast<std::int64_t>(st.st_size);
    r.prefix.resize(kSniffBytes);
    std::size_t have = 0;
    while (have < r.prefix.size()) {
        const ssize_t got = r.rawRead(r.prefix.data() + have, r.prefix.size() - have);
        if (got < 0) return fail(errnoText("read error", r.error), r.error);
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        r.pos += got;
    }
    r.prefix.resize(have);
    r.pos = 0;
    return {};
}

// One channel's rate conversion as a stream, with the whole-track conversion's quality. The last
// output samples are held back until the end so that the length can be made exactly the one the
// whole-track conversion gives (round(in * to / from), a short tail filled with zeros).
class StreamResampler {
  public:
    StreamResampler(int from, int to) : from_(from), to_(to) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_error_t err = nullptr;
        soxr_ = soxr_create(from, to, 1, &err, &io, &quality, nullptr);
        if (err) {
            error_ = err;
            soxr_ = nullptr;
        }
    }
    ~StreamResampler() {
        if (soxr_) soxr_delete(soxr_);
    }
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    const std::string& error() const { return error_; }

    // Converts n input samples (n = 0 with `last`: the end) and appends the output that is ready.
    bool push(const float* in, std::size_t n, bool last, std::vector<float>& out) {
        in_ += n;
        for (;;) {
            float chunk[4096];
            std::size_t used = 0, made = 0;
            const soxr_error_t err =
                soxr_process(soxr_, last ? nullptr : in, n, &used, chunk, std::size(chunk), &made);
            if (err) {
                error_ = err;
                return false;
            }
            pending_.insert(pending_.end(), chunk, chunk + made);
            in += used;
            n -= used;
            if (n == 0 && made < std::size(chunk)) break;
        }
        const std::size_t want = wanted();
        if (last) {
            pending_.resize(want - std::min(want, emitted_), 0.0f);
            out.insert(out.end(), pending_.begin(), pending_.end());
            emitted_ += pending_.size();
            pending_.clear();
        } else if (pending_.size() > kHoldBack) {
            const std::size_t ready = std::min(pending_.size() - kHoldBack, want - std::min(want, emitted_));
            out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
            emitted_ += ready;
        }
        return true;
    }

  private:
    static constexpr std::size_t kHoldBack = 8192;
    std::size_t wanted() const {
        return static_cast<std::size_t>(std::llround(static_cast<double>(in_) * to_ / from_));
    }
    int from_, to_;
    soxr_t soxr_ = nullptr;
    std::string error_;
    std::size_t in_ = 0, emitted_ = 0;
    std::vector<float> pending_;
};

} // namespace

StreamOutcome decodeStream(const std::filesystem::path& path, int engineRate, const StreamStart& start,
                           const StreamBlock& block, const DecodeProgress& progress) {
    quietFfmpeg();
    FileReader reader;
    if (StreamOutcome opened = openFile(path, reader); !opened.ok()) return opened;
    if (reader.prefix.empty()) return fail("empty file");
    const SniffResult sniff = sniffRate(reader.prefix);

    auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!ioBuffer) return fail("out of memory");
    std::unique_ptr<AVIOContext, IoDeleter> io(
        avio_alloc_context(ioBuffer, kIoBufferSize, 0, &reader, readFile, nullptr, seekFile));
    if (!io) {
        av_free(ioBuffer);
        return fail("out of memory");
    }

    AudioInput in;
    if (std::string why = openAudioInput(io.get(), in); !why.empty()) return fail(std::move(why));

    int rate = 0, nc = 0, target = 0;
    std::size_t frames = 0;
    std::vector<std::vector<float>> decoded, converted;
    std::vector<std::unique_ptr<StreamResampler>> resamplers;
    std::vector<const float*> pointers;
    std::string reason;
    double lastProgress = 0;

    const auto deliver = [&](std::vector<std::vector<float>>& channels) {
        const std::size_t n = channels[0].size();
        if (n == 0) return;
        for (std::size_t c = 0; c < channels.size(); ++c) pointers[c] = channels[c].data();
        block(pointers.data(), n);
    };
    // Hands the decoded frames on, converted when the kept rate differs; `last` flushes.
    const auto forward = [&](bool last) -> bool {
        if (resamplers.empty()) {
            deliver(decoded);
            return true;
        }
        for (std::size_t c = 0; c < decoded.size(); ++c) {
            converted[c].clear();
            if (!resamplers[c]->push(decoded[c].data(), decoded[c].size(), last, converted[c])) {
                reason = "resampling failed: " + resamplers[c]->error();
                return false;
            }
        }
        deliver(converted);
        return true;
    };

    const auto take = [&](const AVFrame& frame, bool first, std::string& why) {
        if (first) {
            nc = frame.ch_layout.nb_channels;
            rate = frame.sample_rate;
            target = keptRate(sniff, in.dec->codec_id, rate, engineRate);
            if (target <= 0) {
                why = "no sample rate to decode at";
                return false;
            }
            decoded.resize(static_cast<std::size_t>(nc));
            pointers.resize(decoded.size());
            if (rate != target) {
                converted.resize(decoded.size());
                for (int c = 0; c < nc; ++c) {
                    resamplers.push_back(std::make_unique<StreamResampler>(rate, target));
                    if (!resamplers.back()->error().empty()) {
                        why = "resampling failed: " + resamplers.back()->error();
                        return false;
                    }
                }
            }
            start(StreamFormat{target, nc});
        }
        for (auto& c : decoded) c.clear();
        if (!appendFrame(frame, decoded, why)) return false;
        frames += decoded[0].size();
        if (!forward(false)) {
            why = reason;
            return false;
        }
        return true;
    };
    const auto afterPacket = [&] {
        if (!progress || reader.size <= 0) return;
        const double done = static_cast<double>(reader.pos) / static_cast<double>(reader.size);
        if (done - lastProgress >= 0.01) {
            lastProgress = done;
            progress(done);
        }
    };
    if (std::string why = decodeAllFrames(in, take, afterPacket); !why.empty())
        return fail(std::move(why), reader.error);
    if (reader.error != 0) return fail(errnoText("read error", reader.error), reader.error);
    if (frames == 0) return fail("no audio in the stream");
    if (!resamplers.empty()) {
        for (auto& c : decoded) c.clear();
        if (!forward(true)) return fail(reason);
    }

    StreamOutcome outcome;
    outcome.reason = shortfall(*in.format, in.dec->codec_id, *in.stream, rate, frames);
    if (outcome.ok() && std::strcmp(in.format->iformat->name, "wav") == 0) {
        outcome.reason =
            wavShortfall(reader.prefix.data(), reader.prefix.size(), static_cast<std::uint64_t>(reader.size),
                         in.stream->codecpar->block_align);
        outcome.cutWav = !outcome.ok();
    }
    if (progress && outcome.ok()) progress(1.0);
    return outcome;
}

} // namespace selvo
