#pragma once
// Decoding any format FFmpeg reads, from bytes in memory, then converting to the target rate.
#include "base/outcome.hpp"
#include "dsp/audio_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace selvo {

// The one message every failed decode shows the user (the reason goes in `detail`).
inline constexpr const char* kUnsupportedFormat = "Format non pris en charge";

struct DecodedAudio {
    AudioBuffer audio; // every channel of the file, 32-bit float, full scale +-1.0
    // "N trames présentes sur M annoncées" for a WAV whose data stops before the length its data
    // chunk states (the container reader itself only reads what is there): `audio` holds all of
    // it, and callers that accept a cut file use it with a warning. Empty for a whole file.
    std::string shortfall;
};

// Progress of a long decode, 0..1 (called from the decoding thread, a few times a second at most).
using DecodeProgress = std::function<void(double)>;

// Decodes all of the bytes' channels at the file's own rate and converts to the rate the header
// names (nativeRate), or to engineRate when the header names none. A container recognised only by
// a chance MPEG frame pattern keeps the decoder's own rate unless the stream is MPEG audio.
// Never returns part of a track: a damaged, truncated or unreadable stream is a failure.
// `maxSamples` bounds the decoded samples of all channels together (a few bytes can claim hours):
// 2^29 samples, 2 GiB of 32-bit floats, about 1 h 41 min of stereo at 44.1 kHz. A header that
// claims more is refused before any sample memory is taken.
inline constexpr std::size_t kMaxDecodedSamples = std::size_t(1) << 29;
// The rates a caller takes a stream at (the command-line tool's: 8000 to 768000 Hz); a stream
// that runs at another rate is refused before anything is converted, its `error` rateRefusal's
// text. The default takes any rate.
struct RateRange {
    int min = 1, max = std::numeric_limits<int>::max();
};
// "Fréquence d’échantillonnage non prise en charge : 4000 Hz (de 8000 à 768000 Hz)".
std::string rateRefusal(int rate, const RateRange& accepted);
inline bool rateAccepted(int rate, const RateRange& accepted) {
    return rate >= accepted.min && rate <= accepted.max;
}

// A failure's `error` is kUnsupportedFormat (or rateRefusal's text), its `detail` the reason
// (French, for the user).
Outcome<DecodedAudio> decodeAudio(std::span<const std::uint8_t> bytes, int engineRate,
                                  const DecodeProgress& progress = {},
                                  std::size_t maxSamples = kMaxDecodedSamples, const RateRange& rates = {});

// The same decoding read straight from the file: the memory held is the decoded audio's, whatever
// the file's metadata. A failure to read the file itself has fileErrorHeadline's `error`.
Outcome<DecodedAudio> decodeAudioFile(const std::filesystem::path& path, int engineRate,
                                      const DecodeProgress& progress = {},
                                      std::size_t maxSamples = kMaxDecodedSamples,
                                      const RateRange& rates = {});

// Whether libsoxr is given the conversion: rates at most 256 times apart (its filters grow with the
// ratio, and it crashes on ratios in the millions).
bool convertibleRates(int fromRate, int toRate);

// Converts one channel between rates with libsoxr (very high quality).
Status resampleChannel(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out);

// The line a command prints for a failed decode: the headline alone when the file itself could not
// be read ("Fichier introuvable", …), else "Format non pris en charge (the reason)".
template <class T> std::string decodeFailureLine(const Outcome<T>& o) {
    if (o.error != kUnsupportedFormat) return o.error;
    return o.error + " (" + o.detail + ")";
}

} // namespace selvo
