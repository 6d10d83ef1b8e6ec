// Decoding with FFmpeg from the bytes in memory (a custom AVIOContext), straight into the final
// float channel vectors, then libsoxr when the wanted rate differs from the stream's.
#include "intake/decode.hpp"

#include "base/file_read.hpp"
#include "base/platform/memory.hpp"
#include "base/system_error.hpp"

#include "intake/ffmpeg_helpers.hpp"
#include "intake/file_source.hpp"
#include "intake/sample_convert.hpp"
#include "intake/sniff.hpp"
#include "intake/wav_reader.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace selvo {
namespace {

using namespace ffmpeg;

// A cursor over bytes owned by the caller. pos stays within 0 to size: reads advance it by what
// they copied, and seeks outside that range are refused.
struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

int readBytes(void* opaque, std::uint8_t* buf, int want) {
    auto* r = static_cast<MemoryReader*>(opaque);
    // FFmpeg expects an explicit end-of-file code from a read callback, not a count of 0.
    if (r->pos >= r->size || want <= 0) return AVERROR_EOF;
    const std::size_t n = std::min(static_cast<std::size_t>(want), r->size - r->pos);
    std::memcpy(buf, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    // FFmpeg may combine the force flag with the mode, so it is masked off before the comparisons
    // below.
    whence &= ~AVSEEK_FORCE;
    // A size query moves nothing; it only returns the total length.
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(r->size);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<std::int64_t>(r->pos);
    else if (whence == SEEK_END)
        base = static_cast<std::int64_t>(r->size);
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    // Both tests compare the offset with the room on either side of base, so base + offset is
    // added only once it is known to fit. With 1000 bytes and pos 400, SEEK_CUR accepts -400 to
    // 600. Landing exactly on the end is allowed, and the next read reports end of file.
    if (offset > static_cast<std::int64_t>(r->size) - base || offset < -base) return AVERROR(EINVAL);
    r->pos = static_cast<std::size_t>(base + offset);
    return base + offset;
}

// What FFmpeg reads from (memory or a file), with what the decoding needs to know about it.
struct ByteSource {
    // Handed back as the first argument of read and seek; it points to the reader, which this
    // struct does not own.
    void* opaque;
    int (*read)(void*, std::uint8_t*, int);
    std::int64_t (*seek)(void*, std::int64_t, int);
    std::span<const std::uint8_t> head;  // the first bytes, for the WAV shortfall
    std::span<const std::uint8_t> sniff; // where the header's rate is sniffed
    std::uint64_t size;
    std::function<std::uint64_t()> position;
    const int* readError; // the reader's errno once reading has failed, 0 before; never for memory
};

// Large channel vectors are filled once, front to back: transparent huge pages spare the
// thousands of small page faults that otherwise dominate decoding a long PCM file.
void adviseHugePages(std::vector<float>& v) {
    // 2 MiB. The rounding masks below rely on this being a power of two.
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + v.capacity() * sizeof(float);
    // The start is rounded up and the end down, so the advice covers only whole huge pages inside
    // the vector's own storage. Storage from 3 MiB to 9 MiB gives 4 MiB to 8 MiB; a vector too
    // small to contain a whole page gives last <= first and is left alone. Capacity is used, not
    // size, because the call comes after reserve, when the vector is still empty.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) platform::adviseHugePages(reinterpret_cast<void*>(first), last - first);
}

using Decoded = Outcome<DecodedAudio>;

// Puts the reason in the detail, under the common unsupported-format error. decodeSource compares
// against that error to tell these failures from a refused rate.
Decoded fail(std::string reason) {
    return Decoded::failure(kUnsupportedFormat, std::move(reason));
}

} // namespace

namespace ffmpeg {

// FFmpeg's own codes are large negative tags, matched by name first; what remains in the range of
// a negated errno is given the system's text, and anything else is shown as a number.
std::string avError(int err) {
    switch (err) {
    case AVERROR_INVALIDDATA:
        return "données invalides";
    case AVERROR_EOF:
        return "fin du fichier atteinte trop tôt";
    case AVERROR_DECODER_NOT_FOUND:
        return "aucun décodeur";
    case AVERROR_DEMUXER_NOT_FOUND:
        return "aucun lecteur de conteneur";
    case AVERROR_STREAM_NOT_FOUND:
        return "flux introuvable";
    case AVERROR_PATCHWELCOME:
        return "variante que FFmpeg ne lit pas";
    case AVERROR_BUG:
    case AVERROR_BUG2:
    case AVERROR_BUFFER_TOO_SMALL:
        return "erreur interne de FFmpeg";
    default:
        break;
    }
    // FFmpeg's other codes are the system's, negated.
    if (err < 0 && err > -4096) return systemErrorText(-err);
    return "erreur FFmpeg " + std::to_string(err);
}

std::unique_ptr<AVIOContext, IoDeleter> makeIo(void* opaque, int (*read)(void*, std::uint8_t*, int),
                                               std::int64_t (*seek)(void*, std::int64_t, int)) {
    // The buffer has to come from FFmpeg's allocator, since libavformat may free it and allocate
    // another while it probes or reads.
    auto* buffer = static_cast<std::uint8_t*>(api().av_malloc(kIoBufferSize));
    if (!buffer) return nullptr;
    // The 0 and the null write callback make the context read-only.
    std::unique_ptr<AVIOContext, IoDeleter> io(
        api().avio_alloc_context(buffer, kIoBufferSize, 0, opaque, read, nullptr, seek));
    // No context exists to refer to the buffer, so it is released here.
    if (!io) api().av_free(buffer);
    return io;
}

// Returns an empty string on success. Both decode entry points call this before anything that goes
// through api().
std::string openFfmpeg() {
    const Outcome<const Api*> loaded = loadApi();
    return loaded.ok() ? std::string() : "FFmpeg n’est pas installé (" + loaded.detail + ")";
}

// Appends one decoded frame to the channel vectors as float. The vectors must already number at
// least as many as the frame's channels; decodeChannels sizes them on the first frame, and
// decodeAllFrames refuses a stream whose channel count changes later.
Status appendFrame(const AVFrame& f, std::vector<std::vector<float>>& channels) {
    const int nc = f.ch_layout.nb_channels;
    const int n = f.nb_samples;
    if (n <= 0) return succeeded();
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = api().av_sample_fmt_is_planar(fmt) != 0;
    // Planar and packed variants of a format share one sample type, so reducing to the packed name
    // lets one switch serve both layouts.
    const AVSampleFormat packed = api().av_get_packed_sample_fmt(fmt);
    for (int c = 0; c < nc; ++c) {
        auto& dst = channels[static_cast<std::size_t>(c)];
        const std::size_t old = dst.size();
        dst.resize(old + static_cast<std::size_t>(n));
        float* out = dst.data() + old;
        // Distance in samples between two values of the same channel: 1 when each channel has its
        // own plane, the channel count when they are interleaved.
        const std::size_t stride = planar ? 1 : static_cast<std::size_t>(nc);
        const int bytes = api().av_get_bytes_per_sample(packed);
        // In interleaved stereo of 16 bits, channel 1 starts 2 bytes in and takes every second
        // sample. extended_data is used because data holds only eight planes, too few for planar
        // streams with more channels.
        const std::uint8_t* src = planar ? f.extended_data[c] : f.extended_data[0] + c * bytes;
        switch (packed) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned 8-bit audio has its silence at 128, hence the only non-zero offset in this
            // switch.
            convertSamples<std::uint8_t>(src, stride, static_cast<std::size_t>(n), out, 1.0 / 128, 128);
            break;
        case AV_SAMPLE_FMT_S16:
            convertSamples<std::int16_t>(src, stride, static_cast<std::size_t>(n), out, 1.0 / 32768, 0);
            break;
        case AV_SAMPLE_FMT_S32:
            convertSamples<std::int32_t>(src, stride, static_cast<std::size_t>(n), out, 1.0 / 2147483648.0,
                                         0);
            break;
        case AV_SAMPLE_FMT_S64:
            convertSamples<std::int64_t>(src, stride, static_cast<std::size_t>(n), out,
                                         1.0 / 9223372036854775808.0, 0);
            break;
        case AV_SAMPLE_FMT_FLT:
            convertSamples<float>(src, stride, static_cast<std::size_t>(n), out, 1.0, 0);
            break;
        case AV_SAMPLE_FMT_DBL:
            convertSamples<double>(src, stride, static_cast<std::size_t>(n), out, 1.0, 0);
            break;
        default:
            return unsupported("format d’échantillons non pris en charge");
        }
    }
    return succeeded();
}

bool isMpegAudio(AVCodecID id) {
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

// True for codecs FFmpeg describes as lossless, where the stated length can be held against the
// decoded one; lossy codecs add delay and padding that blur the comparison. An id without a
// descriptor counts as not exact.
bool exactLength(AVCodecID id) {
    const AVCodecDescriptor* d = api().avcodec_descriptor_get(id);
    return d && (d->props & AV_CODEC_PROP_LOSSLESS);
}

// Length in samples per channel according to the headers, or 0 when unknown. The stream's own
// duration is preferred, and the container's is the fallback. A container duration of 10,000,000
// units of 1/1,000,000 s at 44100 Hz gives 441000.
std::int64_t statedFrames(const AVFormatContext& format, const AVStream& stream) {
    const int headerRate = stream.codecpar->sample_rate;
    if (headerRate > 0 && stream.duration > 0 && stream.duration != AV_NOPTS_VALUE)
        return api().av_rescale_q(stream.duration, stream.time_base, AVRational{1, headerRate});
    if (headerRate > 0 && format.duration > 0 && format.duration != AV_NOPTS_VALUE)
        return api().av_rescale(format.duration, headerRate, AV_TIME_BASE);
    return 0;
}

std::string shortfall(const AVFormatContext& format, AVCodecID codec, const AVStream& stream, int decodedRate,
                      std::size_t frames) {
    const std::int64_t expected = statedFrames(format, stream);
    // The comparison is made only when it means something: a lossless codec, a duration stated by
    // the stream and not estimated by other means, and a decoded rate equal to the header's, since
    // otherwise the two counts are in different units.
    if (!exactLength(codec) || format.duration_estimation_method != AVFMT_DURATION_FROM_STREAM ||
        expected <= 0 || stream.codecpar->sample_rate != decodedRate)
        return {};
    // Tolerates 0.1 % of the length, but at least 4096 frames: 480000 expected frames allow 4096
    // missing, 10,000,000 allow 10000.
    const auto slack = std::max<std::int64_t>(4096, expected / 1000);
    if (static_cast<std::int64_t>(frames) + slack >= expected) return {};
    return cutShortText(frames, static_cast<std::uint64_t>(expected));
}

// Judges whether the file ends early. WAV is first checked from its header bytes against the file
// size, and a cut found that way sets the flag that lets decodeSource keep the audio. Everything
// else, including a WAV that passes, goes through the frame count, whose shortfall makes
// decodeSource fail.
Shortfall lengthShortfall(const AudioInput& in, int decodedRate, std::size_t frames,
                          std::span<const std::uint8_t> head, std::uint64_t fileSize) {
    if (std::strcmp(in.format->iformat->name, "wav") == 0) {
        std::string cut = wavShortfall(head, fileSize, in.stream->codecpar->block_align);
        if (!cut.empty()) return {std::move(cut), true};
    }
    return {shortfall(*in.format, in.dec->codec_id, *in.stream, decodedRate, frames), false};
}

// Picks the rate of the final audio. A rate found by scanning for MPEG frames is discarded when
// the codec turns out not to be MPEG audio, because the scan then matched unrelated bytes; the
// decoded rate replaces it if usable. Otherwise the sniffed rate wins, and engineRate serves when
// none was found.
int keptRate(const SniffResult& sniff, AVCodecID codec, int decodedRate, int engineRate) {
    if (sniff.source == SniffSource::mpegScan && !isMpegAudio(codec))
        return usableRate(decodedRate) ? decodedRate : engineRate;
    return sniff.rate > 0 ? sniff.rate : engineRate;
}

// Opens the container, selects one audio stream and opens its decoder, filling `in` step by step.
// Returns an empty string on success, otherwise the reason. The AVIOContext stays the caller's and
// must outlive in.format.
std::string openAudioInput(AVIOContext* io, AudioInput& in) {
    AVFormatContext* rawFormat = api().avformat_alloc_context();
    if (!rawFormat) return "mémoire insuffisante";
    rawFormat->pb = io;
    // Marks pb as supplied from outside, so closing the container does not close it too.
    rawFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (int err = api().avformat_open_input(&rawFormat, nullptr, nullptr, nullptr); err < 0)
        return "conteneur audio non reconnu (" + avError(err) + ")";
    // Ownership is taken only now: when avformat_open_input fails it frees the context itself, and
    // an earlier owner would free it twice.
    in.format.reset(rawFormat);
    AVFormatContext& format = *in.format;
    // Low probe scores are guesses from a few bytes that happen to look like a frame.
    if (format.probe_score < AVPROBE_SCORE_RETRY)
        return std::string("format seulement deviné (") + format.iformat->name + ", score " +
               std::to_string(format.probe_score) + ")";
    // Some containers leave rate or channel layout out of their headers; this step reads ahead
    // into the packets to complete them.
    if (int err = api().avformat_find_stream_info(&format, nullptr); err < 0)
        return "informations du flux illisibles (" + avError(err) + ")";

    const AVCodec* codec = nullptr;
    in.index = api().av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (in.index < 0 || !codec)
        return in.index == AVERROR_DECODER_NOT_FOUND ? "aucun décodeur pour le flux audio"
                                                     : "aucun flux audio";
    in.stream = format.streams[in.index];
    // Asks the demuxer to drop the other streams, such as cover art. decodeAllFrames still checks
    // the index of each packet it receives.
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (static_cast<int>(i) != in.index) format.streams[i]->discard = AVDISCARD_ALL;

    in.dec.reset(api().avcodec_alloc_context3(codec));
    if (!in.dec) return "mémoire insuffisante";
    // Must come before avcodec_open2, as decoders read their rate, channels and setup data from
    // the context when they open.
    if (int err = api().avcodec_parameters_to_context(in.dec.get(), in.stream->codecpar); err < 0)
        return "paramètres du codec invalides (" + avError(err) + ")";
    if (int err = api().avcodec_open2(in.dec.get(), codec, nullptr); err < 0)
        return std::string("ouverture du décodeur ") + codec->name + " impossible (" + avError(err) + ")";
    return {};
}

// Runs the whole stream through the decoder and hands each frame to the sink, with `first` true
// for the first one only. It guarantees the sink a positive channel count and rate that never
// change. A sink failure stops the loop and keeps only its detail text, under the
// unsupported-format error.
Status decodeAllFrames(AudioInput& in, const FrameSink& sink, const std::function<void()>& afterPacket) {
    std::unique_ptr<AVPacket, PacketDeleter> packet(api().av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(api().av_frame_alloc());
    const auto failed = [](std::string why) { return Status::failure(kUnsupportedFormat, std::move(why)); };
    if (!packet || !frame) return failed("mémoire insuffisante");
    int rate = 0, nc = 0;
    std::string reason;

    // Takes out frames until the decoder wants more input or has ended, both of which count as
    // success. On false, `reason` holds the explanation. One packet can yield no frame or several,
    // so a single receive per packet would not do.
    auto drain = [&]() -> bool {
        for (;;) {
            const int err = api().avcodec_receive_frame(in.dec.get(), frame.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
            if (err < 0) {
                reason = "données audio endommagées (" + avError(err) + ")";
                return false;
            }
            // nc is 0 only until a frame has been accepted, so it doubles as the first-frame
            // marker.
            const bool first = nc == 0;
            if (first) {
                nc = frame->ch_layout.nb_channels;
                rate = frame->sample_rate;
                if (nc <= 0 || rate <= 0) {
                    reason = "flux sans canaux ou sans fréquence d’échantillonnage";
                    return false;
                }
            } else if (frame->ch_layout.nb_channels != nc || frame->sample_rate != rate) {
                reason = "nombre de canaux ou fréquence d’échantillonnage changeant dans le flux";
                return false;
            }
            const Status taken = sink(*frame, first);
            // The sink must have copied what it needs by now, because the frame's buffers are
            // released for the next receive.
            api().av_frame_unref(frame.get());
            if (!taken.ok()) {
                reason = taken.detail;
                return false;
            }
        }
    };

    for (;;) {
        const int err = api().av_read_frame(in.format.get(), packet.get());
        if (err == AVERROR_EOF) break;
        if (err < 0) return failed("lecture du fichier impossible (" + avError(err) + ")");
        // A packet that ends inside a frame can only be the end of a file cut mid-frame: the
        // partial frame cannot be decoded, and the shortfall is judged from the frames before it.
        const int align = in.stream->codecpar->block_align;
        // With 6-byte blocks, a 100-byte packet is cut to 96. A packet shorter than one block
        // shrinks to 0 and is dropped by the next test.
        if (packet->stream_index == in.index && align > 0 && packet->size % align != 0 &&
            exactLength(in.dec->codec_id))
            api().av_shrink_packet(packet.get(), packet->size - packet->size % align);
        // Empty packets are kept away from the decoder, where a packet with neither data nor size
        // means the end of the stream.
        if (packet->stream_index == in.index && packet->size == 0) {
            api().av_packet_unref(packet.get());
        } else if (packet->stream_index == in.index) {
            const int sent = api().avcodec_send_packet(in.dec.get(), packet.get());
            api().av_packet_unref(packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN))
                return failed("données audio endommagées (" + avError(sent) + ")");
            // Draining after each send leaves the decoder ready to accept the next packet.
            if (!drain()) return failed(std::move(reason));
        } else {
            api().av_packet_unref(packet.get());
        }
        if (afterPacket) afterPacket();
    }
    // A null packet announces the end, after which the last drain collects the frames the decoder
    // was still holding back. End of file here only means it had already been flushed.
    if (int err = api().avcodec_send_packet(in.dec.get(), nullptr); err < 0 && err != AVERROR_EOF)
        return failed("données audio endommagées (" + avError(err) + ")");
    if (!drain()) return failed(std::move(reason));
    return succeeded();
}

} // namespace ffmpeg

constexpr int kMaxRateRatio = 256;

// The positive tests run first and protect the division. 192000 to 8000 is a ratio of 24 and
// passes; 48000 to 100 is 480 and is refused.
bool convertibleRates(int fromRate, int toRate) {
    return fromRate > 0 && toRate > 0 &&
           std::max(fromRate, toRate) / std::min(fromRate, toRate) <= kMaxRateRatio;
}

std::string rateRefusal(int rate, const RateRange& accepted) {
    return "Fréquence d’échantillonnage non prise en charge : " + std::to_string(rate) + " Hz (de " +
           std::to_string(accepted.min) + " à " + std::to_string(accepted.max) + " Hz)";
}

// Converts one channel into `out`, whose length is fixed beforehand from the ratio: 441000 samples
// from 44100 to 48000 Hz give 480000. Channels of equal length therefore stay equal after separate
// conversions. Empty input, or a length that rounds to 0, succeeds with an empty result.
Status resampleChannel(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out) {
    if (!convertibleRates(fromRate, toRate))
        return Status::failure(kUnsupportedFormat, "conversion de fréquence impossible : de " +
                                                       std::to_string(fromRate) + " à " +
                                                       std::to_string(toRate) + " Hz");
    const auto want =
        static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * toRate / fromRate));
    out.assign(want, 0.0f);
    if (in.empty() || want == 0) return succeeded();
    // With a single channel, interleaved float is simply a plain array.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    std::size_t done = 0;
    const soxr_error_t err = soxr_oneshot(fromRate, toRate, 1, in.data(), in.size(), nullptr, out.data(),
                                          want, &done, &io, &quality, nullptr);
    // soxr reports errors as a text pointer, null on success, which is why it can be appended to
    // the message.
    if (err) {
        out.clear();
        return Status::failure(kUnsupportedFormat,
                               std::string("conversion de fréquence impossible : ") + err);
    }
    return succeeded(); // a short tail (done < want) stays zero
}

namespace {

// The samples per channel the header's stated length lets us reserve: never more than the bytes
// could hold (a lying header), and a failure when even that exceeds maxSamples.
Outcome<std::size_t> reservation(const AudioInput& in, std::size_t byteCount, std::size_t maxSamples) {
    const std::int64_t expected = statedFrames(*in.format, *in.stream);
    // 1000 bytes allow at most 97536 samples per channel, whatever the header says. An unknown
    // length arrives as 0 and reserves nothing; the vectors then grow as frames come in.
    const auto reserve = static_cast<std::size_t>(
        std::clamp<std::int64_t>(expected, 0, static_cast<std::int64_t>(byteCount) * 32 + 65536));
    // At least 1, so the division below is defined when the header gives no channel count.
    const int headerChannels = std::max(in.stream->codecpar->ch_layout.nb_channels, 1);
    if (reserve > maxSamples / static_cast<std::size_t>(headerChannels))
        return Outcome<std::size_t>::failure(
            kUnsupportedFormat, "audio décodé de plus de " + std::to_string(maxSamples) + " échantillons");
    return Outcome<std::size_t>::success(reserve);
}

// Decodes every frame into `channels` (at most maxSamples samples in all) and gives the decoded
// rate; progress follows the reader through the bytes.
Outcome<int> decodeChannels(AudioInput& in, const ByteSource& src, std::size_t reserve,
                            std::size_t maxSamples, const DecodeProgress& progress, const RateRange& rates,
                            std::vector<std::vector<float>>& channels) {
    int rate = 0, nc = 0;
    double lastProgress = 0;
    const auto take = [&](const AVFrame& frame, bool first) {
        if (first) {
            // Stored before the rate test, because the code after decoding needs the rate to
            // recognise that refusal.
            nc = frame.ch_layout.nb_channels;
            rate = frame.sample_rate;
            // This text is not the one reported: the failure branch below replaces it with
            // rateRefusal.
            if (!rateAccepted(rate, rates)) return unsupported("sample rate refused");
            channels.resize(static_cast<std::size_t>(nc));
            for (auto& c : channels) {
                // The decoded channel count can exceed the header's, so the reservation is capped
                // again with the real one.
                c.reserve(std::min(reserve, maxSamples / static_cast<std::size_t>(nc)));
                adviseHugePages(c);
            }
        }
        // Checked before appending, so the vectors never go past the limit. With 2 channels and a
        // limit of 1,000,000, a frame of 1024 is refused once 498,977 samples per channel are
        // held.
        if ((channels[0].size() + static_cast<std::size_t>(std::max(frame.nb_samples, 0))) *
                static_cast<std::size_t>(nc) >
            maxSamples)
            return unsupported("audio décodé de plus de " + std::to_string(maxSamples) + " échantillons");
        return appendFrame(frame, channels);
    };
    const auto afterPacket = [&] {
        if (!progress) return;
        const double done =
            static_cast<double>(src.position()) / static_cast<double>(std::max<std::uint64_t>(src.size, 1));
        // Reports only advances of at least 1 % since the last report; a reader that has moved
        // backwards reports nothing until it passes that point again.
        if (done - lastProgress >= 0.01) {
            lastProgress = done;
            progress(done);
        }
    };
    if (Status decoded = decodeAllFrames(in, take, afterPacket); !decoded.ok()) {
        // A refused rate becomes the error itself instead of a detail, which lets decodeSource
        // pass it on unchanged.
        if (rate > 0 && !rateAccepted(rate, rates)) return Outcome<int>::failure(rateRefusal(rate, rates));
        return decoded.as<int>();
    }
    // Gives memory back only when the spare part is worth a reallocation: 800,000 samples may keep
    // up to 165,536 unused.
    for (auto& c : channels)
        if (c.capacity() > c.size() + c.size() / 8 + 65536) c.shrink_to_fit();
    return Outcome<int>::success(rate);
}

// Converts every channel from `rate` to `target`, one at a time: each decoded copy is freed as soon
// as its conversion is made.
Status resampleChannels(std::vector<std::vector<float>>& channels, int rate, int target) {
    for (auto& c : channels) {
        std::vector<float> converted;
        // Channels before the failing one are already at the new rate, so the caller must discard
        // the whole set, as decodeSource does.
        if (Status done = resampleChannel(c, rate, target, converted); !done.ok()) return done;
        c = std::move(converted);
    }
    return succeeded();
}

} // namespace

namespace {

// Decodes what `src` reads; its reader must outlive the call.
Decoded decodeSource(const ByteSource& src, int engineRate, const DecodeProgress& progress,
                     std::size_t maxSamples, const RateRange& rates) {
    const SniffResult sniff = sniffRate(src.sniff);
    // Declared before `in`, so on an early return the container is destroyed first, while the
    // context it reads through still exists.
    std::unique_ptr<AVIOContext, IoDeleter> io = makeIo(src.opaque, src.read, src.seek);
    if (!io) return fail("mémoire insuffisante");
    AudioInput in;
    // A failed read of the file is the failure, whatever the decoder made of the missing bytes.
    const auto failure = [&src](std::string reason) {
        if (*src.readError == 0) return fail(std::move(reason));
        return Decoded::failure(fileErrorHeadline(*src.readError),
                                "erreur de lecture (" + systemErrorText(*src.readError) + ")");
    };
    if (std::string why = openAudioInput(io.get(), in); !why.empty()) return failure(std::move(why));
    // Refuses on the header's rate before any decoding. decodeChannels tests the decoded rate
    // again, since a header may state none or a different one.
    if (const int stated = in.stream->codecpar->sample_rate; stated > 0 && !rateAccepted(stated, rates))
        return Decoded::failure(rateRefusal(stated, rates));
    const Outcome<std::size_t> reserve = reservation(in, src.size, maxSamples);
    if (!reserve.ok()) return reserve.as<DecodedAudio>();

    DecodedAudio result;
    auto& channels = result.audio.channels;
    Outcome<int> decoded = decodeChannels(in, src, *reserve.value, maxSamples, progress, rates, channels);
    // Only general decoding failures may be traced back to a read error; a refused rate keeps its
    // own message.
    if (!decoded.ok() && decoded.error == kUnsupportedFormat) return failure(std::move(decoded.detail));
    if (!decoded.ok()) return decoded.as<DecodedAudio>();
    // A demuxer can take a failed read for the end of the data, so decoding may succeed on a
    // partial file. The reason is empty because the read error supplies the text.
    if (*src.readError != 0) return failure({});
    const int rate = *decoded.value;
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    if (frames == 0) return fail("aucun son dans le flux");
    Shortfall cut = lengthShortfall(in, rate, frames, src.head, src.size);
    // A cut WAV continues with its reason recorded in the result; any other shortfall ends here.
    if (!cut.reason.empty() && !cut.cutWav) return fail(std::move(cut.reason));
    result.shortfall = std::move(cut.reason);

    const int target = keptRate(sniff, in.dec->codec_id, rate, engineRate);
    if (target <= 0) return fail("aucune fréquence d’échantillonnage pour décoder");
    // Estimates the converted total before allocating it, in double to avoid integer overflow:
    // 480,000 stereo frames from 48000 to 96000 Hz count as 1,920,000 samples.
    if (static_cast<double>(frames) * target / rate * static_cast<double>(channels.size()) >
        static_cast<double>(maxSamples))
        return fail("audio converti de plus de " + std::to_string(maxSamples) + " échantillons");

    // Release the decoder and the container before a conversion doubles the memory held.
    in.dec.reset();
    // The container goes before the io it reads through. in.stream points into it and is invalid
    // from here on, so the length check and the choice of rate have to stay above.
    in.format.reset();
    io.reset();
    result.audio.sampleRate = target;
    if (rate != target)
        if (Status converted = resampleChannels(channels, rate, target); !converted.ok())
            return converted.as<DecodedAudio>();
    // A few frames at an absurd rate can convert to none at all.
    if (channels[0].empty()) return fail("aucun son dans le flux");
    // Completion is announced only after conversion, since the earlier reports cover just the
    // bytes read.
    if (progress) progress(1.0);
    return Decoded::success(std::move(result));
}

} // namespace

// Gives memory sources a permanent zero to point at, so decodeSource can read readError without a
// null test.
constexpr int kNoReadError = 0;

// Decodes from bytes that must stay valid for the whole call, as the reader only points to them.
// Head and sniff both span the full input here.
Decoded decodeAudio(std::span<const std::uint8_t> bytes, int engineRate, const DecodeProgress& progress,
                    std::size_t maxSamples, const RateRange& rates) {
    if (bytes.empty()) return fail("fichier vide");
    if (std::string why = openFfmpeg(); !why.empty()) return fail(std::move(why));
    MemoryReader reader{bytes.data(), bytes.size()};
    const ByteSource src{.opaque = &reader,
                         .read = readBytes,
                         .seek = seekBytes,
                         .head = bytes,
                         .sniff = bytes,
                         .size = bytes.size(),
                         .position = [&] { return static_cast<std::uint64_t>(reader.pos); },
                         .readError = &kNoReadError};
    return decodeSource(src, engineRate, progress, maxSamples, rates);
}

// Same path as decodeAudio, but reading from disk as decoding proceeds, so only the reader's
// prefix and its sniff bytes are available up front. Opening errors are returned as they are,
// before FFmpeg is loaded.
Decoded decodeAudioFile(const std::filesystem::path& path, int engineRate, const DecodeProgress& progress,
                        std::size_t maxSamples, const RateRange& rates) {
    FileReader reader;
    if (Status opened = openFileReader(path, reader); !opened.ok()) return opened.as<DecodedAudio>();
    if (reader.prefix.empty()) return fail("fichier vide");
    if (std::string why = openFfmpeg(); !why.empty()) return fail(std::move(why));
    // position and readError refer to the live reader, so decodeSource sees its progress and any
    // error as they happen.
    const ByteSource src{.opaque = &reader,
                         .read = readFile,
                         .seek = seekFile,
                         .head = reader.prefix,
                         .sniff = reader.sniffBytes(),
                         .size = static_cast<std::uint64_t>(reader.size),
                         .position = [&] { return static_cast<std::uint64_t>(reader.pos); },
                         .readError = &reader.error};
    return decodeSource(src, engineRate, progress, maxSamples, rates);
}

} // namespace selvo
