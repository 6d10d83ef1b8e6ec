#pragma once
// Every loudness and peak figure of one decoded track, as `selvo-cli measure` reports them.
#include "dsp/audio_buffer.hpp"

#include <cstddef>

namespace selvo {

struct TrackMeasurement {
    int sampleRate = 0;
    int channels = 0;
    std::size_t frames = 0;
    double duration = 0;     // s
    double integrated = 0;   // LUFS (-inf when no block passes the gates)
    double truePeak = 0;     // dBTP
    double samplePeak = 0;   // dBFS
    double momentaryMax = 0; // LUFS (-inf when none)
    double shortTermMax = 0; // LUFS (-inf when none)
    double lra = 0;          // LU
};

// Measures by the channel rule (a mono track counts on both sides). One loudness pass gives the
// integrated loudness (the same gated blocks as measureLUFS), the maxima and the range; the true
// peak runs on a second thread beside it.
TrackMeasurement measureAudio(const AudioBuffer& audio);

} // namespace selvo
