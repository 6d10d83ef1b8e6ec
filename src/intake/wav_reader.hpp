#pragma once
// Plain WAV files read without FFmpeg: integer PCM (8, 16, 24, 32 bits) and IEEE float (32, 64
// bits), in RIFF or RF64 containers, with or without WAVE_FORMAT_EXTENSIBLE. The samples come out
// exactly as FFmpeg's decoders give them after our conversion to float, so that either reader
// yields the same track.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace selvo {

enum class WavSample { u8, s16, s24, s32, f32, f64 };

struct WavLayout {
    WavSample sample = WavSample::s16;
    int channels = 0;
    int sampleRate = 0;
    int blockAlign = 0;            // bytes per frame
    std::uint64_t dataOffset = 0;  // where the samples start
    std::uint64_t dataBytes = 0;   // as the header states them (the file may hold fewer)
    bool rf64 = false;             // lengths from the ds64 chunk
    std::uint64_t channelMask = 0; // WAVE_FORMAT_EXTENSIBLE's speakers, when they name every channel
};

// The layout of the WAV whose first bytes are `head`; nullopt when they are not a WAV this reader
// takes (another codec, a length left open by a streaming writer, a rate outside the usable
// range, a header that does not fit in `head` or does not add up): the general decoder reads those.
std::optional<WavLayout> readWavLayout(std::span<const std::uint8_t> head);

// Appends `frames` interleaved frames of `layout`'s sample format to the planar channels.
void appendWavFrames(const WavLayout& layout, const std::uint8_t* data, std::size_t frames,
                     std::vector<std::vector<float>>& channels);

// "N trames présentes sur M annoncées" for a stream cut short: N frames decoded of the M its
// header states.
std::string cutShortText(std::uint64_t present, std::uint64_t stated);

// cutShortText() when the data chunk of a RIFF WAV whose first bytes are
// `head` states more whole frames than a file of `fileSize` bytes holds after it, else empty.
std::string wavShortfall(std::span<const std::uint8_t> head, std::uint64_t fileSize, int blockAlign);

} // namespace selvo
