#pragma once
// Stereo PCM WAVE files: the canonical 44-byte header, then the frames, left sample first.
// 24 bits without dither, 16 bits with triangular dither of about one step.
#include "base/outcome.hpp"
#include "export/byte_sink.hpp"
#include "export/dither.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace selvo {

// The header's 32-bit size fields describe at most this many bytes of sample data.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// Size of the whole file: 44 + frames x 2 x bits / 8 (bits other than 16 count as 24).
std::uint64_t wavFileSize(std::size_t frames, int bits);

// Writes the file into `sink` in chunks. Nothing is written when the data would exceed what the
// header can describe or the rate is not positive. Returns the number of bytes written.
Outcome<std::uint64_t> encodeWav(const float* L, const float* R, std::size_t n, int sampleRate, int bits,
                                 ByteSink& sink, DitherSource& dither);

// The same over a master being rendered: each chunk is written once `available` has granted its
// frames; when it refuses, the writing stops with kEncodeAbandoned.
Outcome<std::uint64_t> encodeWav(const float* L, const float* R, std::size_t n, int sampleRate, int bits,
                                 ByteSink& sink, DitherSource& dither, const FramesAvailable& available);

// The whole file in one new buffer of its final size.
Outcome<std::vector<std::uint8_t>> encodeWav(const float* L, const float* R, std::size_t n, int sampleRate,
                                             int bits);

} // namespace selvo
