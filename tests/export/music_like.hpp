// Real-music-like material for the tests and benchmarks of delivered masters: generated, so
// that the hard cases (aliased waves, clipping, a wide loudness range) are always at hand.
#pragma once

#include "dsp/audio_buffer.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace selvo::testing {

inline constexpr int kMusicRate = 44100;

inline AudioBuffer silentStereo(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * kMusicRate);
    return AudioBuffer{kMusicRate, {std::vector<float>(n), std::vector<float>(n)}};
}

// A naive (aliased) saw or square, as cheap synthesisers and trackers make them.
inline double saw(double phase) {
    return 2.0 * (phase - std::floor(phase)) - 1.0;
}
inline double square(double phase, double duty = 0.5) {
    return phase - std::floor(phase) < duty ? 1.0 : -1.0;
}

// Loud electronic: four-on-the-floor kick, saw bass, detuned saw chords, open hats; mixed hot.
inline AudioBuffer loudElectronic(double seconds) {
    AudioBuffer b = silentStereo(seconds);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1, 1);
    const double beat = 60.0 / 128;
    const double chords[4][3] = {
        {220, 261.6, 329.6}, {174.6, 220, 261.6}, {196, 246.9, 293.7}, {164.8, 196, 246.9}};
    double hp = 0;
    for (std::size_t i = 0; i < b.frames(); ++i) {
        const double t = static_cast<double>(i) / kMusicRate;
        const double tb = std::fmod(t, beat);
        const double kick = std::sin(2 * std::numbers::pi * (50 * tb + 60 * (1 - std::exp(-tb * 30)) / 30)) *
                            std::exp(-tb * 8);
        const int bar = static_cast<int>(t / (4 * beat)) % 4;
        const double bass =
            0.5 * saw(t * chords[bar][0] / 4) * (0.6 + 0.4 * std::exp(-std::fmod(t, beat / 2) * 6));
        double padL = 0, padR = 0;
        for (double f : chords[bar]) {
            padL += saw(t * f * 1.003) + saw(t * f * 2.0);
            padR += saw(t * f * 0.997) + saw(t * f * 2.0);
        }
        const double off = std::fmod(t + beat / 2, beat);
        const float n = noise(rng);
        hp = 0.6 * hp + 0.4 * n;
        const double hat = (n - hp) * std::exp(-off * 40) * 0.5;
        const double common = 0.9 * kick + bass;
        b.channels[0][i] = static_cast<float>(0.55 * (common + 0.12 * padL + hat));
        b.channels[1][i] = static_cast<float>(0.55 * (common + 0.12 * padR + 0.8 * hat));
    }
    return b;
}

// Chiptune-like: naive square and pulse waves (aliased), a noise drum, arpeggios; then driven
// into hard clipping, as a loud game soundtrack often is.
inline AudioBuffer clippedChiptune(double seconds) {
    AudioBuffer b = silentStereo(seconds);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1, 1);
    const double notes[8] = {523.3, 659.3, 784.0, 1046.5, 587.3, 740.0, 880.0, 1174.7};
    const double step = 0.0625;
    for (std::size_t i = 0; i < b.frames(); ++i) {
        const double t = static_cast<double>(i) / kMusicRate;
        const int k = static_cast<int>(t / step);
        const double lead = square(t * notes[k % 8], 0.25);
        const double bass = square(t * notes[(k / 8) % 4] / 4);
        const double td = std::fmod(t, 0.25);
        const double drum = noise(rng) * std::exp(-td * 25);
        const double l = 0.5 * lead + 0.6 * bass + 0.5 * drum, r = 0.35 * lead + 0.6 * bass + 0.5 * drum;
        b.channels[0][i] = static_cast<float>(std::clamp(1.8 * l, -1.0, 1.0));
        b.channels[1][i] = static_cast<float>(std::clamp(1.8 * r, -1.0, 1.0));
    }
    return b;
}

// Orchestral-like: string-like chords (many harmonics, slow vibrato) swelling from pianissimo to
// fortissimo and back, timpani hits, a quiet passage: a wide loudness range.
inline AudioBuffer orchestral(double seconds) {
    AudioBuffer b = silentStereo(seconds);
    const double roots[3] = {130.8, 146.8, 98.0};
    for (std::size_t i = 0; i < b.frames(); ++i) {
        const double t = static_cast<double>(i) / kMusicRate;
        const double phase = t / seconds;
        const double swell = 0.02 + 0.6 * std::pow(std::sin(std::numbers::pi * phase), 3.0);
        const double root = roots[static_cast<int>(t / 4) % 3];
        double l = 0, r = 0;
        for (double ratio : {1.0, 1.25, 1.5, 2.0}) {
            const double f = root * ratio * (1 + 0.003 * std::sin(2 * std::numbers::pi * 5.5 * t + ratio));
            for (int h = 1; h <= 10; ++h) {
                const double a = 1.0 / (h * h * 0.7 + 0.3);
                l += a * std::sin(2 * std::numbers::pi * f * h * t);
                r += a * std::sin(2 * std::numbers::pi * f * h * t * 1.0005 + 0.3 * h);
            }
        }
        const double tt = std::fmod(t, 2.0);
        const double timp = t > seconds * 0.3 && t < seconds * 0.7
                                ? std::sin(2 * std::numbers::pi * 65 * tt) * std::exp(-tt * 3)
                                : 0;
        b.channels[0][i] = static_cast<float>(swell * 0.12 * l + 0.4 * swell * timp);
        b.channels[1][i] = static_cast<float>(swell * 0.12 * r + 0.4 * swell * timp);
    }
    return b;
}

} // namespace selvo::testing
