#pragma once
// MP3 masters: constant 320 kbit/s stereo through libmp3lame, loaded at run time so that every
// other feature works without it.
#include "base/outcome.hpp"
#include "export/byte_sink.hpp"
#include "export/dither.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace selvo {

inline constexpr const char* kLameMissing = "libmp3lame introuvable";
inline constexpr std::size_t kMp3Block = 1152 * 32; // frames handed to the encoder per call
inline constexpr int kMp3ProgressEvery = 20;        // blocks between two progress reports
inline constexpr int kMp3KbitPerSecond = 320;

// The few entry points of libmp3lame the encoder uses (declared here, resolved with dlsym).
struct LameApi {
    using Handle = void*;
    Handle (*init)();
    int (*setNumChannels)(Handle, int);
    int (*setInSamplerate)(Handle, int);
    int (*setOutSamplerate)(Handle, int);
    int (*setBrate)(Handle, int);
    int (*setVbr)(Handle, int);
    int (*setWriteVbrTag)(Handle, int);
    void (*setWriteId3tagAutomatic)(Handle, int);
    int (*initParams)(Handle);
    int (*encodeBuffer)(Handle, const short*, const short*, int, unsigned char*, int);
    int (*encodeFlush)(Handle, unsigned char*, int);
    int (*close)(Handle);
    std::size_t (*lametagFrame)(Handle, unsigned char*, std::size_t);
};

// Where libmp3lame is looked for, in order: libmp3lame.so.0 beside the executable, then the
// system's library path.
std::vector<std::string> lameCandidates();

// Loads the first candidate that provides every entry point. A success is kept for the rest of
// the run; a failure is not, so a library installed meanwhile is found on the next call.
Outcome<const LameApi*> loadLame();
// The same over explicit candidates, without keeping anything (tests, tools).
Outcome<const LameApi*> loadLameFrom(const std::vector<std::string>& candidates);

// 16-bit quantiser of the MP3 path: round(x * 32767 + triangular dither of one step), halves
// upward, then clamped to -32768 .. 32767.
std::int16_t mp3Sample(float x, DitherSource& dither);

// Encodes two channels at `sampleRate` (32000, 44100 or 48000) into `sink`: blocks of kMp3Block
// frames, a progress report in whole percent before every 20th block (0 first), then the flush.
// The first frame is the encoder's info tag (encoder delay and padding, so that gapless decoders
// give back exactly the input's frames); the stream is kept in memory until the tag is written
// into it, then handed to the sink in chunks. Returns the number of bytes written.
Outcome<std::uint64_t> encodeMp3(const LameApi& lame, const float* L, const float* R, std::size_t n,
                                 int sampleRate, ByteSink& sink, const std::function<void(int)>& progress,
                                 DitherSource& dither);

// Quantises frames [from, to) of both channels with mp3Sample, frame by frame (left, then
// right), as encodeMp3 does: the same dither stream gives the same samples.
void quantizeMp3(const float* L, const float* R, std::size_t from, std::size_t to, DitherSource& dither,
                 std::int16_t* qL, std::int16_t* qR);

// encodeMp3 over samples already quantised with quantizeMp3 (which then need no dither here),
// possibly of a master being rendered: each block is encoded once `available` (if set) has
// granted its frames; when it refuses, the encoding stops with kEncodeAbandoned.
Outcome<std::uint64_t> encodeMp3Quantized(const LameApi& lame, const std::int16_t* L, const std::int16_t* R,
                                          std::size_t n, int sampleRate, ByteSink& sink,
                                          const std::function<void(int)>& progress,
                                          const FramesAvailable& available);

} // namespace selvo
