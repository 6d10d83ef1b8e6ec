#include "export/demo_track.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace selvo {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kBpm = 120;
constexpr double kBeat = 60 / kBpm; // s

// A small fixed-seed generator, so that every run makes the same track.
struct Noise {
    std::uint32_t s = 0x12345678u;
    double next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<double>(s) / 2147483648.0 - 1.0;
    }
};

// Am - F - C - G, one bar each: bass roots and chord tones in Hz.
constexpr double kRoots[4] = {55.0, 43.65, 65.41, 49.0};
constexpr double kChords[4][3] = {
    {220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {261.63, 329.63, 392.0}, {196.0, 246.94, 293.66}};

// Band-limited sawtooth with a handful of harmonics, falling off to keep it soft.
double saw(double phase, int harmonics) {
    double v = 0;
    for (int k = 1; k <= harmonics; ++k) v += std::sin(kTwoPi * k * phase) / (k * 1.3);
    return v;
}

} // namespace

AudioBuffer demoAudio(double seconds, int sampleRate) {
    AudioBuffer b;
    b.sampleRate = sampleRate;
    const auto n = static_cast<std::size_t>(std::max(0.0, seconds) * sampleRate);
    b.channels.assign(2, std::vector<float>(n));
    Noise noise;
    double hatPrev = 0, snareLp = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const double beatPos = t / kBeat;
        const auto beat = static_cast<long>(beatPos);
        const double inBeat = (beatPos - static_cast<double>(beat)) * kBeat; // s since the beat
        const double inEighth = std::fmod(t, kBeat / 2);
        const int bar = static_cast<int>(beat / 4) % 4;
        const double w = noise.next();

        // Kick on every beat: a falling sine with a short click.
        const double kick = 0.9 * std::exp(-inBeat * 9) *
                                std::sin(kTwoPi * (45 * inBeat + 75 * (1 - std::exp(-inBeat * 30)) / 30)) +
                            0.2 * std::exp(-inBeat * 400) * w;
        // Snare on beats 2 and 4: filtered noise and a 185 Hz body.
        snareLp += 0.45 * (w - snareLp);
        const bool snareBeat = beat % 2 == 1;
        const double snare =
            snareBeat ? std::exp(-inBeat * 22) * (0.35 * snareLp + 0.25 * std::sin(kTwoPi * 185 * inBeat))
                      : 0;
        // Closed hats on the eighths: the difference of white noise (bright), very short.
        const double hat = 0.12 * std::exp(-inEighth * 70) * (w - hatPrev);
        hatPrev = w;
        // Bass on the eighths, following the roots.
        const double bassEnv = std::min(1.0, inEighth * 200) * std::exp(-inEighth * 4);
        const double bass = 0.28 * bassEnv * saw(kRoots[bar] * t, 6);
        // Chords: slightly detuned voices, one set per side for width.
        double padL = 0, padR = 0;
        for (double f : kChords[bar]) {
            padL += saw(f * 0.998 * t, 5);
            padR += saw(f * 1.002 * t, 5);
        }
        const double padEnv = 0.055 * (0.7 + 0.3 * std::sin(kTwoPi * 0.25 * t));

        const double fade = std::min({1.0, t / 0.05, (seconds - t) / 0.5});
        const double centre = kick + snare + bass;
        b.channels[0][i] = static_cast<float>(fade * (centre + 0.8 * hat + padEnv * padL));
        b.channels[1][i] = static_cast<float>(fade * (centre + 1.2 * hat + padEnv * padR));
    }
    // Leave headroom like an unmastered mix: sample peak at -3 dBFS.
    float peak = 0;
    for (const auto& ch : b.channels)
        for (float v : ch) peak = std::max(peak, std::fabs(v));
    if (peak > 0) {
        const float g = 0.7079458f / peak;
        for (auto& ch : b.channels)
            for (float& v : ch) v *= g;
    }
    return b;
}

LoadedTrack demoTrack(double seconds, int sampleRate) {
    return makeTrack(demoAudio(seconds, sampleRate), std::string(kDemoName) + ".wav");
}

} // namespace selvo
