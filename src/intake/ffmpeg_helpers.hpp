#pragma once
// FFmpeg pieces shared by the whole-file decoder and the streaming one.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "intake/sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace selvo::ffmpeg {

inline constexpr int kIoBufferSize = 64 * 1024;

std::string avError(int err);

// FFmpeg's own log lines would interleave with our output; every failure is reported as a value.
void quietFfmpeg();

// Appends one decoded frame to the channel vectors, converting any sample format to float.
bool appendFrame(const AVFrame& f, std::vector<std::vector<float>>& channels, std::string& reason);

bool isMpegAudio(AVCodecID id);

// Streams whose header states their exact length: a shortfall means the file was cut.
bool exactLength(AVCodecID id);

// Frames the header states for the stream, at the header's rate (0 when it states none).
std::int64_t statedFrames(const AVFormatContext& format, const AVStream& stream);

// "truncated: N of M frames present" when a stream whose header states its exact length decoded
// to fewer frames than stated (beyond a little slack), else empty.
std::string shortfall(const AVFormatContext& format, AVCodecID codec, const AVStream& stream, int decodedRate,
                      std::size_t frames);

// "truncated: N of M frames present" when the data chunk of a RIFF WAV whose first bytes are
// `head` states more bytes than a file of `fileSize` bytes holds after it, else empty.
std::string wavShortfall(const std::uint8_t* head, std::size_t headSize, std::uint64_t fileSize,
                         int blockAlign);

// The rate a decoded track is kept at: the header's, else engineRate; a container recognised only
// by a chance MPEG frame pattern keeps the decoder's own rate unless the stream is MPEG audio.
// 0 when there is none.
int keptRate(const SniffResult& sniff, AVCodecID codec, int decodedRate, int engineRate);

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

// The container read through an AVIOContext, and the decoder of its best audio stream (the other
// streams discarded).
struct AudioInput {
    std::unique_ptr<AVFormatContext, FormatDeleter> format;
    std::unique_ptr<AVCodecContext, CodecDeleter> dec;
    AVStream* stream = nullptr;
    int index = -1;
};

// Opens `in` on `io`; returns why it failed, else an empty text. A weak format guess (a few bytes
// that happen to look like a frame) is a failure.
std::string openAudioInput(AVIOContext* io, AudioInput& in);

// Takes one decoded frame; `first` for the first one. Returns false with `reason` to stop.
using FrameSink = std::function<bool(const AVFrame& frame, bool first, std::string& reason)>;

// Reads and decodes the whole stream, handing every frame over in order, and `afterPacket` after
// each packet read (for progress). Every frame has the first one's channel count and rate.
// Returns why it failed, else an empty text.
std::string decodeAllFrames(AudioInput& in, const FrameSink& sink, const std::function<void()>& afterPacket);

} // namespace selvo::ffmpeg
