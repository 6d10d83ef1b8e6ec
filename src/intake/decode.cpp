// Decoding with FFmpeg from the bytes in memory (a custom AVIOContext), straight into the final
// float channel vectors, then libsoxr when the wanted rate differs from the stream's.
#include "intake/decode.hpp"

#include "intake/sniff.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/mman.h>

namespace selvo {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string avError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

// FFmpeg's own log lines would interleave with our output; every failure is reported as a value.
void quietFfmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

int readBytes(void* opaque, std::uint8_t* buf, int want) {
    auto* r = static_cast<MemoryReader*>(opaque);
    if (r->pos >= r->size || want <= 0) return AVERROR_EOF;
    const std::size_t n = std::min(static_cast<std::size_t>(want), r->size - r->pos);
    std::memcpy(buf, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(r->size);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<std::int64_t>(r->pos);
    else if (whence == SEEK_END)
        base = static_cast<std::int64_t>(r->size);
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if (offset > static_cast<std::int64_t>(r->size) - base || offset < -base) return AVERROR(EINVAL);
    r->pos = static_cast<std::size_t>(base + offset);
    return base + offset;
}

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

template <typename T>
void convert(const std::uint8_t* src, std::size_t stride, int n, float* out, double scale, double bias) {
    const T* s = reinterpret_cast<const T*>(src);
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>((static_cast<double>(s[i * stride]) - bias) * scale);
}

// Appends one decoded frame to the channel vectors, converting any sample format to float.
bool appendFrame(const AVFrame& f, std::vector<std::vector<float>>& channels, std::string& reason) {
    const int nc = f.ch_layout.nb_channels;
    const int n = f.nb_samples;
    if (n <= 0) return true;
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    for (int c = 0; c < nc; ++c) {
        auto& dst = channels[static_cast<std::size_t>(c)];
        const std::size_t old = dst.size();
        dst.resize(old + static_cast<std::size_t>(n));
        float* out = dst.data() + old;
        const std::size_t stride = planar ? 1 : static_cast<std::size_t>(nc);
        const int bytes = av_get_bytes_per_sample(packed);
        const std::uint8_t* src = planar ? f.extended_data[c] : f.extended_data[0] + c * bytes;
        switch (packed) {
        case AV_SAMPLE_FMT_U8:
            convert<std::uint8_t>(src, stride, n, out, 1.0 / 128, 128);
            break;
        case AV_SAMPLE_FMT_S16:
            convert<std::int16_t>(src, stride, n, out, 1.0 / 32768, 0);
            break;
        case AV_SAMPLE_FMT_S32:
            convert<std::int32_t>(src, stride, n, out, 1.0 / 2147483648.0, 0);
            break;
        case AV_SAMPLE_FMT_S64:
            convert<std::int64_t>(src, stride, n, out, 1.0 / 9223372036854775808.0, 0);
            break;
        case AV_SAMPLE_FMT_FLT:
            convert<float>(src, stride, n, out, 1.0, 0);
            break;
        case AV_SAMPLE_FMT_DBL:
            convert<double>(src, stride, n, out, 1.0, 0);
            break;
        default:
            reason = "unsupported sample format";
            return false;
        }
    }
    return true;
}

// Large channel vectors are filled once, front to back: transparent huge pages spare the
// thousands of small page faults that otherwise dominate decoding a long PCM file.
void adviseHugePages(std::vector<float>& v) {
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + v.capacity() * sizeof(float);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool isMpegAudio(AVCodecID id) {
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

// Streams whose header states their exact length: a shortfall means the file was cut.
bool exactLength(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && (d->props & AV_CODEC_PROP_LOSSLESS);
}

DecodeResult fail(std::string reason) {
    DecodeResult r;
    r.reason = std::move(reason);
    return r;
}

} // namespace

bool resampleChannel(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out,
                     std::string& reason) {
    const auto want =
        static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * toRate / fromRate));
    out.assign(want, 0.0f);
    if (in.empty() || want == 0) return true;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    std::size_t done = 0;
    const soxr_error_t err = soxr_oneshot(fromRate, toRate, 1, in.data(), in.size(), nullptr, out.data(),
                                          want, &done, &io, &quality, nullptr);
    if (err) {
        reason = std::string("resampling failed: ") + err;
        out.clear();
        return false;
    }
    return true; // a short tail (done < want) stays zero
}

DecodeResult decodeAudio(std::span<const std::uint8_t> bytes, int engineRate, const DecodeProgress& progress,
                         std::size_t maxSamples) {
    quietFfmpeg();
    if (bytes.empty()) return fail("empty file");
    const SniffResult sniff = sniffRate(bytes);

    MemoryReader reader{bytes.data(), bytes.size()};
    auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!ioBuffer) return fail("out of memory");
    std::unique_ptr<AVIOContext, IoDeleter> io(
        avio_alloc_context(ioBuffer, kIoBufferSize, 0, &reader, readBytes, nullptr, seekBytes));
    if (!io) {
        av_free(ioBuffer);
        return fail("out of memory");
    }

    AVFormatContext* rawFormat = avformat_alloc_context();
    if (!rawFormat) return fail("out of memory");
    rawFormat->pb = io.get();
    rawFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (int err = avformat_open_input(&rawFormat, nullptr, nullptr, nullptr); err < 0)
        return fail("not a recognised audio container (" + avError(err) + ")");
    std::unique_ptr<AVFormatContext, FormatDeleter> format(rawFormat);
    // Low probe scores are guesses from a few bytes that happen to look like a frame.
    if (format->probe_score < AVPROBE_SCORE_RETRY)
        return fail(std::string("format only guessed (") + format->iformat->name + ", score " +
                    std::to_string(format->probe_score) + ")");
    if (int err = avformat_find_stream_info(format.get(), nullptr); err < 0)
        return fail("cannot read stream information (" + avError(err) + ")");

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec)
        return fail(index == AVERROR_DECODER_NOT_FOUND ? "no decoder for the audio stream"
                                                       : "no audio stream");
    AVStream* stream = format->streams[index];
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;

    std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
    if (!dec) return fail("out of memory");
    if (int err = avcodec_parameters_to_context(dec.get(), stream->codecpar); err < 0)
        return fail("bad codec parameters (" + avError(err) + ")");
    if (int err = avcodec_open2(dec.get(), codec, nullptr); err < 0)
        return fail(std::string("cannot open the ") + codec->name + " decoder (" + avError(err) + ")");

    // Expected length, for the reservation and for spotting a cut file.
    std::int64_t expected = 0;
    const int headerRate = stream->codecpar->sample_rate;
    if (headerRate > 0 && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE)
        expected = av_rescale_q(stream->duration, stream->time_base, AVRational{1, headerRate});
    else if (headerRate > 0 && format->duration > 0 && format->duration != AV_NOPTS_VALUE)
        expected = av_rescale(format->duration, headerRate, AV_TIME_BASE);
    // A lying header must not make us reserve far more than the bytes could hold.
    const auto reserve = static_cast<std::size_t>(
        std::clamp<std::int64_t>(expected, 0, static_cast<std::int64_t>(bytes.size()) * 32 + 65536));
    const int headerChannels = std::max(stream->codecpar->ch_layout.nb_channels, 1);
    if (reserve > maxSamples / static_cast<std::size_t>(headerChannels))
        return fail("decoded audio would be longer than " + std::to_string(maxSamples) + " samples");

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return fail("out of memory");

    DecodeResult result;
    auto& channels = result.audio.channels;
    int rate = 0, nc = 0;
    double lastProgress = 0;
    std::string reason;

    auto drain = [&]() -> bool {
        for (;;) {
            const int err = avcodec_receive_frame(dec.get(), frame.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
            if (err < 0) {
                reason = "damaged audio data (" + avError(err) + ")";
                return false;
            }
            const int frameChannels = frame->ch_layout.nb_channels;
            if (nc == 0) {
                nc = frameChannels;
                rate = frame->sample_rate;
                if (nc <= 0 || rate <= 0) {
                    reason = "stream without channels or sample rate";
                    return false;
                }
                channels.resize(static_cast<std::size_t>(nc));
                for (auto& c : channels) {
                    c.reserve(std::min(reserve, maxSamples / static_cast<std::size_t>(nc)));
                    adviseHugePages(c);
                }
            } else if (frameChannels != nc || frame->sample_rate != rate) {
                reason = "channel count or sample rate changes within the stream";
                return false;
            }
            if ((channels[0].size() + static_cast<std::size_t>(std::max(frame->nb_samples, 0))) *
                    static_cast<std::size_t>(nc) >
                maxSamples) {
                reason = "decoded audio longer than " + std::to_string(maxSamples) + " samples";
                return false;
            }
            const bool ok = appendFrame(*frame, channels, reason);
            av_frame_unref(frame.get());
            if (!ok) return false;
        }
    };

    for (;;) {
        const int err = av_read_frame(format.get(), packet.get());
        if (err == AVERROR_EOF) break;
        if (err < 0) return fail("cannot read the file (" + avError(err) + ")");
        if (packet->stream_index == index) {
            const int sent = avcodec_send_packet(dec.get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN))
                return fail("damaged audio data (" + avError(sent) + ")");
            if (!drain()) return fail(reason);
        } else {
            av_packet_unref(packet.get());
        }
        if (progress) {
            const double done = static_cast<double>(reader.pos) / static_cast<double>(bytes.size());
            if (done - lastProgress >= 0.01) {
                lastProgress = done;
                progress(done);
            }
        }
    }
    if (int err = avcodec_send_packet(dec.get(), nullptr); err < 0 && err != AVERROR_EOF)
        return fail("damaged audio data (" + avError(err) + ")");
    if (!drain()) return fail(reason);

    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    if (frames == 0) return fail("no audio in the stream");
    if (exactLength(dec->codec_id) && format->duration_estimation_method == AVFMT_DURATION_FROM_STREAM &&
        expected > 0 && headerRate == rate) {
        const auto slack = std::max<std::int64_t>(4096, expected / 1000);
        if (static_cast<std::int64_t>(frames) + slack < expected)
            return fail("truncated: " + std::to_string(frames) + " of " + std::to_string(expected) +
                        " frames present");
    }
    for (auto& c : channels)
        if (c.capacity() > c.size() + c.size() / 8 + 65536) c.shrink_to_fit();

    // The rate the track is kept at.
    int target = sniff.rate > 0 ? sniff.rate : engineRate;
    if (sniff.source == SniffSource::mpegScan && !isMpegAudio(dec->codec_id))
        target = usableRate(rate) ? rate : engineRate;
    if (target <= 0) return fail("no sample rate to decode at");
    if (static_cast<double>(frames) * target / rate * static_cast<double>(channels.size()) >
        static_cast<double>(maxSamples))
        return fail("converted audio longer than " + std::to_string(maxSamples) + " samples");

    // Release the decoder and the container before a conversion doubles the memory held.
    dec.reset();
    format.reset();
    io.reset();

    result.audio.sampleRate = target;
    if (rate != target) {
        for (auto& c : channels) {
            std::vector<float> converted;
            if (!resampleChannel(c, rate, target, converted, reason)) return fail(reason);
            c = std::move(converted); // the decoded copy is freed here, one channel at a time
        }
    }
    if (progress) progress(1.0);
    return result;
}

} // namespace selvo
