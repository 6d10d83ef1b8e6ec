#pragma once
// Decoding a file as a stream of blocks: the memory held stays the same whatever the file's length.
#include "intake/decode.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace selvo {

struct StreamFormat {
    int sampleRate = 0; // the rate the blocks come at
    int channels = 0;
    // The speakers of the channels, in order, as WAVE_FORMAT_EXTENSIBLE's channel mask (and
    // FFmpeg's native layouts) number them; 0 when the file does not say.
    std::uint64_t channelMask = 0;
};

// How a stream that was read to its end ended.
struct StreamEnd {
    std::string shortfall; // as DecodedAudio::shortfall: a cut WAV, every sample present delivered
};

// Called once, before the first block.
using StreamStart = std::function<void(const StreamFormat&)>;
// Planar channels, `frames` samples each; the pointers are valid during the call only.
using StreamBlock = std::function<void(const float* const* channels, std::size_t frames)>;

// Decodes the file at the rate decodeAudio keeps (the header's, else engineRate; libsoxr between,
// with the same quality and the same length) and hands the samples over in order. When `rates` is
// given, a header that names a rate outside the track rates (kMinTrackRate…kMaxTrackRate) but
// within `rates` keeps it too, where decodeAudio converts to engineRate. On failure the blocks already
// delivered are part of a track that must not be used. A failure's `error` is kUnsupportedFormat,
// rateRefusal's text for a stream outside `rates`, or why the file itself could not be read ("Fichier
// introuvable", "Accès refusé", "Pas un fichier ordinaire", …); its `detail` is the reason, in
// French.
Outcome<StreamEnd> decodeStream(const std::filesystem::path& path, int engineRate, const StreamStart& start,
                                const StreamBlock& block, const DecodeProgress& progress = {},
                                const RateRange& rates = {});

} // namespace selvo
