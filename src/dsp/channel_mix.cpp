/*
 * Folds planar audio to a stereo pair with fixed gains per channel layout. The pointer version
 * picks a branch by channel count; the buffer version clips the requested range, passes the
 * available part to it and zeroes the rest. No state survives a call.
 */
#include "dsp/channel_mix.hpp"

#include <algorithm>

namespace selvo {

void mixToStereo(const float* const* in, int channels, std::size_t offset, std::size_t frames, float* outL,
                 float* outR) {
    constexpr float kHalf = 0.5f;
    constexpr float kSqrtHalf = 0.70710678118654752f;
    if (channels <= 0) {
        std::fill(outL, outL + frames, 0.0f);
        std::fill(outR, outR + frames, 0.0f);
        return;
    }
    if (channels == 1) {
        const float* m = in[0] + offset;
        for (std::size_t i = 0; i < frames; ++i) outL[i] = outR[i] = m[i];
        return;
    }
    const float* l = in[0] + offset;
    const float* r = in[1] + offset;
    if (channels == 4) {
        const float* sl = in[2] + offset;
        const float* sr = in[3] + offset;
        for (std::size_t i = 0; i < frames; ++i) {
            outL[i] = kHalf * (l[i] + sl[i]);
            outR[i] = kHalf * (r[i] + sr[i]);
        }
        return;
    }
    if (channels == 6) {
        // Plane 3, the LFE, is skipped and reaches neither output.
        const float* c = in[2] + offset;
        const float* sl = in[4] + offset;
        const float* sr = in[5] + offset;
        for (std::size_t i = 0; i < frames; ++i) {
            outL[i] = l[i] + kSqrtHalf * (c[i] + sl[i]);
            outR[i] = r[i] + kSqrtHalf * (c[i] + sr[i]);
        }
        return;
    }
    // 2 channels, or a layout the speaker rules do not cover: keep the first two.
    if (outL != l) std::copy(l, l + frames, outL);
    // The left copy has already run, so outL must not overlap the right plane.
    if (outR != r) std::copy(r, r + frames, outR);
}

void mixToStereo(const AudioBuffer& b, std::size_t start, std::size_t frames, float* outL, float* outR) {
    const std::size_t total = b.frames();
    // Testing start first keeps the unsigned subtraction from wrapping. With total 100, start 90
    // and frames 32, have is 10 and the last 22 frames become silence.
    const std::size_t have = start < total ? std::min(frames, total - start) : 0;
    const float* planes[6] = {};
    // Never above 6, so planes cannot overflow; 3 channels give 2.
    const int used = mixedChannels(b.numberOfChannels());
    for (int c = 0; c < used; ++c) planes[c] = b.channels[static_cast<std::size_t>(c)].data();
    if (have > 0) mixToStereo(planes, used, start, have, outL, outR);
    std::fill(outL + have, outL + frames, 0.0f);
    std::fill(outR + have, outR + frames, 0.0f);
}

} // namespace selvo
