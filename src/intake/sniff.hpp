#pragma once
// Sample-rate sniffing from a file's own header, with the test that settled it.
#include <cstdint>
#include <span>

namespace selvo {

// Which header test gave the rate. `mpegScan` means no container was recognised and the rate
// (if any) comes from the first frame-like byte pattern of the MPEG audio scan.
enum class SniffSource { none, wav, flac, aiff, ogg, mpegScan };

struct SniffResult {
    int rate = 0; // Hz, 0 when the header gives none
    SniffSource source = SniffSource::none;
};

SniffResult sniffRate(std::span<const std::uint8_t> bytes);

// The sample rates a track may have, Hz: a rate outside them (in a header or from the decoder)
// is not taken.
inline constexpr int kMinTrackRate = 8000, kMaxTrackRate = 384000;
inline bool usableRate(double rate) {
    return rate >= kMinTrackRate && rate <= kMaxTrackRate;
}

} // namespace selvo
