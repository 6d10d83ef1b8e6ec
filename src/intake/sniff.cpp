// nativeRate: reads the sample rate out of a file's header without decoding anything. Every read
// is bounds-checked; a malformed or truncated header gives 0.
#include "intake/sniff.hpp"
#include "intake/track.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace selvo {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A string test is false when the bytes it needs lie past the end of the data.
bool hasAt(Bytes b, std::size_t at, const char* s) {
    const std::size_t n = std::strlen(s);
    if (at > b.size() || b.size() - at < n) return false;
    return std::memcmp(b.data() + at, s, n) == 0;
}

// Callers guarantee at + 4 <= size.
std::uint32_t le32(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint32_t be32(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           std::uint32_t(b[at + 3]);
}
std::uint32_t be16(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) << 8 | std::uint32_t(b[at + 1]);
}

int validated(double rate) {
    return usableRate(rate) ? static_cast<int>(rate) : 0;
}

// Chunk walk shared by RIFF (little-endian sizes) and IFF (big-endian sizes). Returns the offset of
// the first chunk with the wanted id, or -1. The walk continues while offset + need <= size.
long long findChunk(Bytes b, const char* id, bool bigEndian, std::size_t need) {
    std::uint64_t off = 12;
    while (off + need <= b.size()) {
        const auto at = static_cast<std::size_t>(off);
        if (hasAt(b, at, id)) return static_cast<long long>(off);
        const std::uint32_t size = bigEndian ? be32(b, at + 4) : le32(b, at + 4);
        off += 8 + std::uint64_t(size) + (size & 1u);
    }
    return -1;
}

} // namespace

SniffResult sniffRate(Bytes b) {
    // 1. WAV: the format chunk's sample-rate field.
    if (hasAt(b, 0, "RIFF") && hasAt(b, 8, "WAVE")) {
        const long long at = findChunk(b, "fmt ", false, 16);
        if (at >= 0) return {validated(le32(b, static_cast<std::size_t>(at) + 12)), SniffSource::wav};
    }
    // 2. FLAC: the 20-bit rate of STREAMINFO.
    if (hasAt(b, 0, "fLaC")) {
        if (b.size() < 21) return {0, SniffSource::flac};
        const double rate = (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
        return {validated(rate), SniffSource::flac};
    }
    // 3. AIFF / AIFF-C: the 80-bit extended rate of COMM (upper half of the mantissa suffices).
    if (hasAt(b, 0, "FORM") && (hasAt(b, 8, "AIFF") || hasAt(b, 8, "AIFC"))) {
        const long long at = findChunk(b, "COMM", true, 26);
        if (at >= 0) {
            const auto c = static_cast<std::size_t>(at);
            const int e = static_cast<int>(be16(b, c + 16) & 0x7FFF);
            const double m = be32(b, c + 18);
            const double rate = std::floor(std::ldexp(m, e - 16383 - 31) + 0.5);
            return {validated(rate), SniffSource::aiff};
        }
    }
    // 4. Ogg: the Vorbis identification header or OpusHead within the first pages.
    if (hasAt(b, 0, "OggS") && b.size() > 16) {
        const std::size_t end = std::min<std::size_t>(b.size() - 16, 4096);
        for (std::size_t k = 0; k < end; ++k) {
            if (b[k] == 1 && hasAt(b, k + 1, "vorbis")) return {validated(le32(b, k + 12)), SniffSource::ogg};
            if (hasAt(b, k, "OpusHead")) return {48000, SniffSource::ogg};
        }
    }
    // 5. MPEG audio: the first frame header after an optional ID3v2 tag.
    std::uint64_t start = 0;
    if (hasAt(b, 0, "ID3")) {
        if (b.size() < 10) return {0, SniffSource::none};
        start = 10 + ((std::uint64_t(b[6] & 127) << 21) | (std::uint64_t(b[7] & 127) << 14) |
                      (std::uint64_t(b[8] & 127) << 7) | std::uint64_t(b[9] & 127));
    }
    if (b.size() > 4) {
        const std::uint64_t end = std::min<std::uint64_t>(b.size() - 4, start + 65536);
        for (std::uint64_t k = start; k < end; ++k) {
            const auto i = static_cast<std::size_t>(k);
            if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) continue;
            const int index = (b[i + 2] >> 2) & 3;
            const int version = (b[i + 1] >> 3) & 3;
            const int layer = (b[i + 1] >> 1) & 3;
            if (index == 3 || version == 1 || layer == 0) continue;
            const int base = index == 0 ? 44100 : index == 1 ? 48000 : 32000;
            const int rate = version == 3 ? base : version == 2 ? base / 2 : base / 4;
            return {rate, SniffSource::mpegScan};
        }
    }
    return {0, SniffSource::none};
}

int nativeRate(std::span<const std::uint8_t> bytes) {
    return sniffRate(bytes).rate;
}

} // namespace selvo
