// The loaded track: decode, name, source readings and the waveform overview.
#include "intake/track.hpp"

#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "intake/decode.hpp"

#include <cmath>
#include <new>

namespace selvo {
namespace {

constexpr std::size_t kWavePairs = 2400;

using Loaded = Outcome<LoadedTrack>;

// Puts a reason into the one error code that loading reports, so callers see the same `error`
// whether decoding, a shortfall or memory stopped the load.
Loaded failure(std::string reason) {
    return Loaded::failure(kUnsupportedFormat, std::move(reason));
}

} // namespace

// A final dot with nothing after it is not taken as an extension, so "song." stays whole, as does
// a name without a dot.
std::string trackName(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) return std::string(fileName);
    return std::string(fileName.substr(0, dot));
}

// Each pair covers frames a to b and reads every second one: 48000 frames give a step of 20, hence
// 10 frames per pair. With fewer than 2400 frames some spans are empty and their pairs stay (0,
// 0).
std::vector<float> buildWavePeaks(const AudioBuffer& buffer) {
    std::vector<float> peaks(2 * kWavePairs, 0.0f);
    if (buffer.channels.empty()) return peaks;
    const auto& L = buffer.left();
    const auto& R = buffer.right();
    const double step = static_cast<double>(buffer.frames()) / kWavePairs;
    for (std::size_t i = 0; i < kWavePairs; ++i) {
        const auto a = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
        const auto b = static_cast<std::size_t>(std::floor(static_cast<double>(i + 1) * step));
        // Both extremes start at zero, so min <= 0 <= max holds even for a span that lies wholly
        // on one side: values from 0.2 to 0.5 give (0, 0.5).
        double mn = 0, mx = 0;
        for (std::size_t j = a; j < b; j += 2) {
            const double v = (static_cast<double>(L[j]) + R[j]) / 2;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        peaks[2 * i] = static_cast<float>(mn);
        peaks[2 * i + 1] = static_cast<float>(mx);
    }
    return peaks;
}

LoadedTrack makeTrack(AudioBuffer audio, std::string_view fileName) {
    LoadedTrack track;
    track.buffer = std::move(audio);
    track.fileName = trackName(fileName);
    // Without frames or a rate there is nothing to measure, and the SrcInfo defaults (-inf LUFS,
    // -240 dB) stand.
    if (track.buffer.frames() > 0 && track.buffer.sampleRate > 0) {
        const auto& L = track.buffer.left();
        const auto& R = track.buffer.right();
        const std::size_t n = track.buffer.frames();
        track.srcInfo.lufs = measureLUFS(L.data(), R.data(), n, track.buffer.sampleRate);
        track.srcInfo.peak = gToDb(peakOf(L.data(), R.data(), n));
    }
    track.wavePeaks = buildWavePeaks(track.buffer);
    return track;
}

namespace {

// decodeAudio, with running out of memory reported as a failed decode.
// A decoding whose memory ran out is a failure like any other.
template <class Decode> Outcome<DecodedAudio> decodeGuarded(const Decode& decode) {
    try {
        return decode();
    } catch (const std::bad_alloc&) {
        return Outcome<DecodedAudio>::failure(kUnsupportedFormat, "not enough memory to decode the file");
    } catch (const std::length_error&) {
        return Outcome<DecodedAudio>::failure(kUnsupportedFormat, "decoded track too long to hold in memory");
    }
}

// Shared last step of both loaders. A decoding that succeeded but carries a shortfall is turned
// into a failure here, whereas decodeFile hands the shortfall to its caller.
Loaded withReadings(Outcome<DecodedAudio> decoded, std::string_view name) {
    if (!decoded.ok()) return failure(std::move(decoded.detail));
    if (!decoded.value->shortfall.empty()) return failure(std::move(decoded.value->shortfall));
    // makeTrack allocates the overview and the name after decodeGuarded has returned, so running
    // out of memory needs its own catch here.
    try {
        return Loaded::success(makeTrack(std::move(decoded.value->audio), name));
    } catch (const std::bad_alloc&) {
        return failure("not enough memory to decode the file");
    }
}

} // namespace

Loaded loadTrack(std::span<const std::uint8_t> bytes, std::string_view name, int engineRate,
                 const std::function<void(double)>& progress) {
    return withReadings(
        decodeGuarded([&] { return decodeAudio(bytes, engineRate, progress, kMaxDecodedSamples); }), name);
}

Outcome<DecodedAudio> decodeFile(const std::filesystem::path& path, int engineRate,
                                 const std::function<void(double)>& progress, const RateRange& rates) {
    return decodeGuarded(
        [&] { return decodeAudioFile(path, engineRate, progress, kMaxDecodedSamples, rates); });
}

Loaded loadTrackFile(const std::filesystem::path& path, int engineRate,
                     const std::function<void(double)>& progress) {
    // The temporary string from filename() lives until the whole call ends, so the view that
    // withReadings takes of it stays valid.
    return withReadings(decodeFile(path, engineRate, progress), path.filename().string());
}

} // namespace selvo
