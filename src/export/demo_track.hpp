#pragma once
// The built-in demo track: 20 s of drums, bass and chords at 44100 Hz, generated on the spot,
// the same on every run. Used by `selvo-cli demo` and by the benchmarks.
#include "intake/track.hpp"

namespace selvo {

inline constexpr int kDemoRate = 44100;
inline constexpr double kDemoSeconds = 20;
inline constexpr const char* kDemoName = "Selvo Demo";

// The stereo mix of `seconds` (default: the full 20 s; longer requests repeat the pattern).
AudioBuffer demoAudio(double seconds = kDemoSeconds, int sampleRate = kDemoRate);

// The demo as a loaded track, named kDemoName, with its source readings and overview.
LoadedTrack demoTrack(double seconds = kDemoSeconds, int sampleRate = kDemoRate);

} // namespace selvo
