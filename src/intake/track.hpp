#pragma once
// The loaded track: decoded at the file's own rate, its name, its source readings and the
// waveform overview.
#include "dsp/audio_buffer.hpp"
#include "intake/decode.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

struct SrcInfo {
    double lufs = -std::numeric_limits<double>::infinity(); // integrated loudness
    double peak = -240;                                     // sample peak, dBFS
};

struct LoadedTrack {
    AudioBuffer buffer;
    std::string fileName; // file name less its last extension
    SrcInfo srcInfo;
    std::vector<float> wavePeaks; // 2400 (min, max) pairs of the mid signal, interleaved
};

// Sample rate written in the file's header, or 0 when the header gives none.
int nativeRate(std::span<const std::uint8_t> bytes);

// The name less its last extension (a.b.wav -> a.b; song -> song; .wav -> "").
std::string trackName(std::string_view fileName);

// Decodes the bytes (any format FFmpeg reads) at their own rate; engineRate stands in when the
// header gives none. Never yields a half-made track (a cut WAV is refused too). A failure's
// `error` is kUnsupportedFormat, its `detail` the reason, in French.
// `progress` (optional) receives the decoding's progress, 0..1.
Outcome<LoadedTrack> loadTrack(std::span<const std::uint8_t> bytes, std::string_view name,
                               int engineRate = 48000, const std::function<void(double)>& progress = {});
Outcome<LoadedTrack> loadTrackFile(const std::filesystem::path& path, int engineRate = 48000,
                                   const std::function<void(double)>& progress = {});
// Reads and decodes a file like loadTrackFile, the audio only: no readings, for callers that
// measure the track themselves (a cut WAV with its shortfall, as decodeAudio). The file's bytes
// are released before it returns. When the file cannot be read, `error` says why ("Fichier
// introuvable", …).
Outcome<DecodedAudio> decodeFile(const std::filesystem::path& path, int engineRate = 48000,
                                 const std::function<void(double)>& progress = {},
                                 const RateRange& rates = {});

// Makes the loaded track from decoded audio: name, source readings and overview.
LoadedTrack makeTrack(AudioBuffer audio, std::string_view fileName);

// Waveform overview: 2400 (min, max) pairs of the mid signal.
std::vector<float> buildWavePeaks(const AudioBuffer& buffer);

} // namespace selvo
