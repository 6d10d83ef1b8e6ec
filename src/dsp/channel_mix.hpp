#pragma once
// Speaker up- and down-mixing to two channels, as the chain's input applies it.
//   1 channel:  L = R = M (a copy, no pan law)
//   2 channels: unchanged
//   4 channels (L, R, SL, SR):          L' = 0.5(L + SL), R' = 0.5(R + SR)
//   6 channels (L, R, C, LFE, SL, SR):  L' = L + sqrt(1/2)(C + SL), R' = R + sqrt(1/2)(C + SR)
//   any other count: the first two channels, the rest dropped; none at all gives silence.
// Nothing is normalised: a 5.1 down-mix can exceed full scale.
#include "dsp/audio_buffer.hpp"

#include <cstddef>

namespace selvo {

// How many of the first channels the mix reads: all of 1, 2, 4 or 6; otherwise at most two.
inline int mixedChannels(int channels) {
    if (channels == 4 || channels == 6) return channels;
    return channels < 0 ? 0 : channels > 2 ? 2 : channels;
}

// Mixes `frames` frames starting at frame `offset` of the planes in[0 .. channels-1].
// Outputs may not alias the inputs unless channels <= 2.
void mixToStereo(const float* const* in, int channels, std::size_t offset, std::size_t frames, float* outL,
                 float* outR);

// The same on a buffer: frames [start, start + frames) clipped to the buffer's end; frames past
// the end are written as silence.
void mixToStereo(const AudioBuffer& b, std::size_t start, std::size_t frames, float* outL, float* outR);

} // namespace selvo
