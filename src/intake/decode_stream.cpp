// The streaming decoder: the file is read through a small buffer, each decoded frame is converted
// to float and handed on, and a rate conversion runs as a stream too.
#include "intake/decode_stream.hpp"

#include "base/file_read.hpp"
#include "base/platform/files.hpp"
#include "base/system_error.hpp"
#include "intake/ffmpeg_helpers.hpp"
#include "intake/file_source.hpp"
#include "intake/sniff.hpp"
#include "intake/wav_reader.hpp"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace selvo {
namespace {

using namespace ffmpeg;

using Streamed = Outcome<StreamEnd>;

// A failed decode; with `openError`, the file itself could not be read and the user is told why.
Streamed fail(std::string reason, int openError = 0) {
    return Streamed::failure(openError != 0 ? fileErrorHeadline(openError) : kUnsupportedFormat,
                             std::move(reason));
}

std::string errnoText(const char* what, int err) {
    return std::string(what) + " (" + systemErrorText(err) + ")";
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

// Hands decoded frames on in blocks, through a rate conversion per channel when the kept rate
// differs from the decoded one. `decoded` is refilled by the reader before each push().
class Forwarder {
  public:
    Forwarder(const StreamStart& start, const StreamBlock& block) : start_(start), block_(block) {}

    std::vector<std::vector<float>> decoded;

    // Before the first block: the decoded rate and channels, and the rate to hand on at.
    Status begin(int rate, int channels, int target, std::uint64_t channelMask) {
        decoded.resize(static_cast<std::size_t>(channels));
        pointers_.resize(decoded.size());
        if (rate != target) {
            if (!convertibleRates(rate, target))
                return unsupported("conversion de fréquence impossible : de " + std::to_string(rate) + " à " +
                                   std::to_string(target) + " Hz");
            converted_.resize(decoded.size());
            for (int c = 0; c < channels; ++c) {
                resamplers_.push_back(std::make_unique<StreamResampler>(rate, target));
                if (!resamplers_.back()->error().empty())
                    return unsupported("conversion de fréquence impossible : " + resamplers_.back()->error());
            }
        }
        start_(StreamFormat{target, channels, channelMask});
        return succeeded();
    }

    // Hands `decoded` on; `last` (with `decoded` empty) flushes the conversion.
    Status push(bool last) {
        if (resamplers_.empty()) {
            deliver(decoded);
            return succeeded();
        }
        for (std::size_t c = 0; c < decoded.size(); ++c) {
            converted_[c].clear();
            if (!resamplers_[c]->push(decoded[c].data(), decoded[c].size(), last, converted_[c]))
                return unsupported("conversion de fréquence impossible : " + resamplers_[c]->error());
        }
        deliver(converted_);
        return succeeded();
    }

    Status finish() {
        if (resamplers_.empty()) return succeeded();
        for (auto& c : decoded) c.clear();
        return push(true);
    }

  private:
    void deliver(std::vector<std::vector<float>>& channels) {
        const std::size_t n = channels[0].size();
        if (n == 0) return;
        for (std::size_t c = 0; c < channels.size(); ++c) pointers_[c] = channels[c].data();
        block_(pointers_.data(), n);
    }

    const StreamStart& start_;
    const StreamBlock& block_;
    std::vector<std::vector<float>> converted_;
    std::vector<std::unique_ptr<StreamResampler>> resamplers_;
    std::vector<const float*> pointers_;
};

// Progress from the share of the file read, reported in steps of 1 %.
struct ProgressByBytes {
    const DecodeProgress& report;
    double last = 0;
    void update(std::int64_t pos, std::int64_t size) {
        if (!report || size <= 0) return;
        const double done = static_cast<double>(pos) / static_cast<double>(size);
        if (done - last >= 0.01) {
            last = done;
            report(done);
        }
    }
};

// Frames read from a plain WAV at a time.
constexpr std::size_t kWavBlockFrames = 8192;

// A plain WAV read without FFmpeg: the samples of the data chunk as far as the file holds them.
Streamed decodeWav(const WavLayout& wav, FileReader& reader, Forwarder& out, const DecodeProgress& progress) {
    const auto align = static_cast<std::uint64_t>(wav.blockAlign);
    const std::uint64_t present = static_cast<std::uint64_t>(reader.size) > wav.dataOffset
                                      ? static_cast<std::uint64_t>(reader.size) - wav.dataOffset
                                      : 0;
    const std::uint64_t frames = std::min(wav.dataBytes, present) / align;
    if (frames == 0) return fail("aucun son dans le flux");
    if (Status begun = out.begin(wav.sampleRate, wav.channels, wav.sampleRate, wav.channelMask); !begun.ok())
        return begun.as<StreamEnd>();

    std::vector<std::uint8_t> bytes(kWavBlockFrames * align);
    ProgressByBytes shown{progress};
    reader.pos = static_cast<std::int64_t>(wav.dataOffset);
    for (std::uint64_t done = 0; done < frames;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWavBlockFrames, frames - done));
        const std::size_t want = n * static_cast<std::size_t>(align);
        for (std::size_t have = 0; have < want;) {
            const std::int64_t got = reader.rawRead(bytes.data() + have, want - have);
            if (got < 0) return fail(errnoText("erreur de lecture", reader.error), reader.error);
            if (got == 0) return fail("erreur de lecture (le fichier a raccourci pendant la lecture)");
            have += static_cast<std::size_t>(got);
            reader.pos += got;
        }
        for (auto& c : out.decoded) c.clear();
        appendWavFrames(wav, bytes.data(), n, out.decoded);
        if (Status pushed = out.push(false); !pushed.ok()) return pushed.as<StreamEnd>();
        done += n;
        shown.update(reader.pos, reader.size);
    }
    if (Status done = out.finish(); !done.ok()) return done.as<StreamEnd>();

    StreamEnd end{wavShortfall(reader.prefix, static_cast<std::uint64_t>(reader.size), wav.blockAlign)};
    if (progress && end.shortfall.empty()) progress(1.0);
    return Streamed::success(std::move(end));
}

// Any other file, through FFmpeg.
Streamed decodeWithFfmpeg(FileReader& reader, int engineRate, Forwarder& out, const DecodeProgress& progress,
                          const RateRange& rates) {
    if (std::string why = openFfmpeg(); !why.empty()) return fail(std::move(why));
    const SniffResult sniff = sniffRate(reader.sniffBytes());
    const std::unique_ptr<AVIOContext, IoDeleter> io = makeIo(&reader, readFile, seekFile);
    if (!io) return fail("mémoire insuffisante");

    AudioInput in;
    if (std::string why = openAudioInput(io.get(), in); !why.empty()) return fail(std::move(why));
    if (const int stated = in.stream->codecpar->sample_rate; stated > 0 && !rateAccepted(stated, rates))
        return Streamed::failure(rateRefusal(stated, rates));
    // A header that names a rate outside the track rates: its own rate, not engineRate's.
    const bool headerRate =
        sniff.rate == 0 && sniff.source != SniffSource::none && sniff.source != SniffSource::mpegScan;

    int rate = 0;
    std::size_t frames = 0;
    const auto take = [&](const AVFrame& frame, bool first) {
        if (first) {
            rate = frame.sample_rate;
            if (!rateAccepted(rate, rates)) return unsupported("fréquence d’échantillonnage refusée");
            const int target = headerRate && rates.max < std::numeric_limits<int>::max()
                                   ? rate
                                   : keptRate(sniff, in.dec->codec_id, rate, engineRate);
            if (target <= 0) return unsupported("aucune fréquence d’échantillonnage pour décoder");
            const AVChannelLayout& layout = frame.ch_layout;
            const std::uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
            if (Status begun = out.begin(rate, layout.nb_channels, target, mask); !begun.ok()) return begun;
        }
        for (auto& c : out.decoded) c.clear();
        if (Status appended = appendFrame(frame, out.decoded); !appended.ok()) return appended;
        frames += out.decoded[0].size();
        return out.push(false);
    };
    ProgressByBytes shown{progress};
    const auto afterPacket = [&] { shown.update(reader.pos, reader.size); };
    if (Status decoded = decodeAllFrames(in, take, afterPacket); !decoded.ok()) {
        if (rate > 0 && !rateAccepted(rate, rates)) return Streamed::failure(rateRefusal(rate, rates));
        return fail(std::move(decoded.detail), reader.error);
    }
    if (reader.error != 0) return fail(errnoText("erreur de lecture", reader.error), reader.error);
    if (frames == 0) return fail("aucun son dans le flux");
    if (Status done = out.finish(); !done.ok()) return done.as<StreamEnd>();

    Shortfall cut = lengthShortfall(in, rate, frames, reader.prefix, static_cast<std::uint64_t>(reader.size));
    if (!cut.reason.empty() && !cut.cutWav) return fail(std::move(cut.reason));
    if (progress && cut.reason.empty()) progress(1.0);
    return Streamed::success(StreamEnd{std::move(cut.reason)});
}

// A plain WAV this reader takes, unless it is an RF64 file that was cut (whose shortfall only
// FFmpeg's reading reports).
std::optional<WavLayout> plainWav(const FileReader& reader) {
    std::optional<WavLayout> wav = readWavLayout(reader.prefix);
    if (wav && wav->rf64 && wav->dataOffset + wav->dataBytes > static_cast<std::uint64_t>(reader.size))
        return std::nullopt;
    return wav;
}

} // namespace

Streamed decodeStream(const std::filesystem::path& path, int engineRate, const StreamStart& start,
                      const StreamBlock& block, const DecodeProgress& progress, const RateRange& rates) {
    FileReader reader;
    if (Status opened = openFileReader(path, reader); !opened.ok()) return opened.as<StreamEnd>();
    if (reader.prefix.empty()) return fail("fichier vide");
    Forwarder out(start, block);
    if (const std::optional<WavLayout> wav = plainWav(reader)) return decodeWav(*wav, reader, out, progress);
    return decodeWithFfmpeg(reader, engineRate, out, progress, rates);
}

} // namespace selvo
