#pragma once
// FFmpeg pieces shared by the whole-file decoder and the streaming one.
#include "base/outcome.hpp"
#include "intake/decode.hpp"
#include "intake/ffmpeg_api.hpp"
#include "intake/sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace selvo::ffmpeg {

inline constexpr int kIoBufferSize = 64 * 1024;

std::string avError(int err);

// Loads FFmpeg (see loadApi); on failure, why.
std::string openFfmpeg();

// A step of decoding that failed: kUnsupportedFormat, with `reason` (French) as the detail.
inline Status unsupported(std::string reason) {
    return Status::failure(kUnsupportedFormat, std::move(reason));
}

// Appends one decoded frame to the channel vectors, converting any sample format to float.
Status appendFrame(const AVFrame& f, std::vector<std::vector<float>>& channels);

bool isMpegAudio(AVCodecID id);

// Streams whose header states their exact length: a shortfall means the file was cut.
bool exactLength(AVCodecID id);

// Frames the header states for the stream, at the header's rate (0 when it states none).
std::int64_t statedFrames(const AVFormatContext& format, const AVStream& stream);

// cutShortText() when a stream whose header states its exact length decoded
// to fewer frames than stated (beyond a little slack), else empty.
std::string shortfall(const AVFormatContext& format, AVCodecID codec, const AVStream& stream, int decodedRate,
                      std::size_t frames);

// The rate a decoded track is kept at: the header's, else engineRate; a container recognised only
// by a chance MPEG frame pattern keeps the decoder's own rate unless the stream is MPEG audio.
// 0 when there is none.
int keptRate(const SniffResult& sniff, AVCodecID codec, int decodedRate, int engineRate);

// The container read through an AVIOContext, and the decoder of its best audio stream (the other
// streams discarded).
struct AudioInput;

// How a whole decoded stream falls short of the length its header states: a WAV whose data stops
// early (`cutWav`: read as far as it goes, with a warning) or another stream cut short (refused).
// An empty reason when nothing is missing.
struct Shortfall {
    std::string reason;
    bool cutWav = false;
};
Shortfall lengthShortfall(const AudioInput& in, int decodedRate, std::size_t frames,
                          std::span<const std::uint8_t> head, std::uint64_t fileSize);

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        api().av_freep(&io->buffer);
        api().avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { api().avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { api().avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { api().av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { api().av_frame_free(&f); }
};

// A reading AVIOContext over `opaque` with its own buffer; null when out of memory.
std::unique_ptr<AVIOContext, IoDeleter> makeIo(void* opaque, int (*read)(void*, std::uint8_t*, int),
                                               std::int64_t (*seek)(void*, std::int64_t, int));

struct AudioInput {
    std::unique_ptr<AVFormatContext, FormatDeleter> format;
    std::unique_ptr<AVCodecContext, CodecDeleter> dec;
    AVStream* stream = nullptr;
    int index = -1;
};

// Opens `in` on `io`; returns why it failed, else an empty text. A weak format guess (a few bytes
// that happen to look like a frame) is a failure.
std::string openAudioInput(AVIOContext* io, AudioInput& in);

// Takes one decoded frame; `first` for the first one. A failure stops the decoding; its detail
// says why.
using FrameSink = std::function<Status(const AVFrame& frame, bool first)>;

// Reads and decodes the whole stream, handing every frame over in order, and `afterPacket` after
// each packet read (for progress). Every frame has the first one's channel count and rate.
// A failure's `error` is kUnsupportedFormat, its `detail` the reason.
Status decodeAllFrames(AudioInput& in, const FrameSink& sink, const std::function<void()>& afterPacket);

} // namespace selvo::ffmpeg
