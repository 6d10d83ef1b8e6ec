/*
 * Writes two float channels as a PCM WAVE stream: it checks the sizes, sends the header, then
 * quantises and sends the frames chunk by chunk. The three encodeWav forms end in the one that
 * takes `available`, which can follow a master still being rendered. The header goes out first
 * with the final sizes, so the frame count must be known from the start.
 */
#include "export/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace selvo {

namespace {

constexpr std::size_t kChunkFrames = 8192;

// Shifts give little-endian order, which WAVE requires, on any host: 44100 (0xAC44) becomes 44 AC
// 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void writeHeader(std::uint8_t* h, std::uint32_t dataBytes, std::uint32_t sampleRate, std::uint16_t ba,
                 std::uint16_t bits) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data. This is why
    // kWavMaxDataBytes stops 36 short of the 32-bit limit.
    put32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    // A 16-byte format block, then format 1 (integer PCM) and 2 channels.
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 2);
    put32(h + 24, sampleRate);
    put32(h + 28, sampleRate * ba);
    put16(h + 32, ba);
    put16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

// Clamp to [-1, 1], scale, round halves toward +infinity. A non-finite sample is written as 0.
inline std::int32_t quantise(double x, double max) {
    // Only NaN differs from itself. Without this test std::min below would turn it into 1.0, a
    // full-scale sample; infinities go on to the clamp.
    if (!(x == x)) return 0;
    x = std::max(-1.0, std::min(1.0, x));
    // The scale is symmetric: -1 gives -32767 at 16 bits, and -32768 is never produced. A half
    // goes up: -16383.5 becomes -16383.
    return static_cast<std::int32_t>(std::floor(x * max + 0.5));
}

void code24(const float* L, const float* R, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        for (const float* ch : {L, R}) {
            const std::int32_t s = quantise(ch[i], 8388607.0);
            // Masking the low bytes keeps the two's complement form: -2 is written FE FF FF.
            out[0] = static_cast<std::uint8_t>(s & 255);
            out[1] = static_cast<std::uint8_t>((s >> 8) & 255);
            out[2] = static_cast<std::uint8_t>((s >> 16) & 255);
            out += 3;
        }
    }
}

void code16(const float* L, const float* R, std::size_t n, std::uint8_t* out, DitherSource& dither) {
    for (std::size_t i = 0; i < n; ++i) {
        for (const float* ch : {L, R}) {
            // Dither is drawn left then right in each frame, so the order of these loops fixes the
            // output for a given stream. It is added before the clamp, so the sum cannot leave the
            // 16-bit range.
            const double x = static_cast<double>(ch[i]) + dither.triangular() / 32768.0;
            const auto s = static_cast<std::uint16_t>(quantise(x, 32767.0));
            out[0] = static_cast<std::uint8_t>(s & 255);
            out[1] = static_cast<std::uint8_t>(s >> 8);
            out += 2;
        }
    }
}

} // namespace

std::uint64_t wavFileSize(std::size_t frames, int bits) {
    const std::uint64_t ba = bits == 16 ? 4 : 6;
    return 44 + static_cast<std::uint64_t>(frames) * ba;
}

Outcome<std::uint64_t> encodeWav(const float* L, const float* R, std::size_t n, int sampleRate, int bits,
                                 ByteSink& sink, DitherSource& dither) {
    return encodeWav(L, R, n, sampleRate, bits, sink, dither, {});
}

Outcome<std::uint64_t> encodeWav(const float* L, const float* R, std::size_t n, int sampleRate, int bits,
                                 ByteSink& sink, DitherSource& dither, const FramesAvailable& available) {
    using Result = Outcome<std::uint64_t>;
    // The same rule as in wavFileSize, so the announced and written sizes agree.
    if (bits != 16) bits = 24;
    const auto ba = static_cast<std::uint16_t>(2 * bits / 8);
    if (sampleRate <= 0) return Result::failure("Fréquence d’échantillonnage invalide");
    // Computed in 64 bits so that the limit is tested on the true size: at 24 bits it allows
    // 715827876 frames.
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(n) * ba;
    if (dataBytes > kWavMaxDataBytes || static_cast<std::uint64_t>(sampleRate) * ba > 0xFFFFFFFFull)
        return Result::failure("Master trop long pour un fichier WAV (4 Go au plus)");

    std::uint8_t header[44];
    writeHeader(header, static_cast<std::uint32_t>(dataBytes), static_cast<std::uint32_t>(sampleRate), ba,
                static_cast<std::uint16_t>(bits));
    if (!sink.write(header)) return Result::failure(sinkError(sink));

    // One buffer serves all chunks. With n = 0 it is empty and the file is the header alone.
    std::vector<std::uint8_t> chunk(std::min(n, kChunkFrames) * ba);
    for (std::size_t i = 0; i < n; i += kChunkFrames) {
        const std::size_t m = std::min(kChunkFrames, n - i);
        // Asks for the frames needed since the start, not the chunk's own: 10000 frames ask for
        // 8192, then 10000. It has to come before the samples are read, as they may not be
        // rendered yet.
        if (available && !available(i + m)) return Result::failure(kEncodeAbandoned);
        if (bits == 16)
            code16(L + i, R + i, m, chunk.data(), dither);
        else
            code24(L + i, R + i, m, chunk.data());
        // Only m * ba bytes are sent, since a shorter last chunk leaves old bytes behind it in the
        // buffer.
        if (!sink.write(std::span<const std::uint8_t>(chunk.data(), m * ba)))
            return Result::failure(sinkError(sink));
    }
    return Result::success(44 + dataBytes);
}

Outcome<std::vector<std::uint8_t>> encodeWav(const float* L, const float* R, std::size_t n, int sampleRate,
                                             int bits) {
    using Result = Outcome<std::vector<std::uint8_t>>;
    std::vector<std::uint8_t> bytes;
    const std::uint64_t size = wavFileSize(n, bits);
    // An oversized master is refused by encodeWav below, so no memory is reserved for it.
    if (size - 44 <= kWavMaxDataBytes) bytes.reserve(static_cast<std::size_t>(size));
    ByteSink sink = memorySink(bytes);
    DitherSource dither;
    auto r = encodeWav(L, R, n, sampleRate, bits, sink, dither);
    if (!r.ok()) return Result::failure(r.error);
    return Result::success(std::move(bytes));
}

} // namespace selvo
