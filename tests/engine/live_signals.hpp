#pragma once
// Small signal and track fixtures for the live engine's tests.
#include "base/outcome.hpp"
#include "intake/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

namespace selvo::fixtures {

inline std::vector<float> sine(double fs, double hz, double amp, std::size_t n, double phase = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp *
                                  std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / fs + phase));
    return v;
}

inline std::shared_ptr<const LoadedTrack> makeTrack(int fs, std::vector<std::vector<float>> channels) {
    auto t = std::make_shared<LoadedTrack>();
    t->buffer.sampleRate = fs;
    t->buffer.channels = std::move(channels);
    t->fileName = "test";
    return t;
}

// A stereo track: a sine on the left, a different sine on the right, `seconds` long.
inline std::shared_ptr<const LoadedTrack> toneTrack(int fs, double seconds, double amp = 0.3) {
    const auto n = static_cast<std::size_t>(seconds * fs);
    return makeTrack(fs, {sine(fs, 441, amp, n, 0.5), sine(fs, 1210, amp * 0.8, n, 1.0)});
}

// The frames the live engine plays, holding the whole track alive.
inline std::shared_ptr<const AudioBuffer> frames(const std::shared_ptr<const LoadedTrack>& t) {
    return {t, &t->buffer};
}

// A result as a test condition that says why it failed.
template <class T>::testing::AssertionResult isOk(const Outcome<T>& r) {
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << withReason(r);
}

} // namespace selvo::fixtures
