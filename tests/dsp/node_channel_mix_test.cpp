#include "dsp/channel_mix.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace selvo {
namespace {

TEST(NodeChannelMix, SpeakerRulesToStereo) {
    const float h = 0.70710678f;
    const struct {
        std::vector<float> frame; // one frame, channel by channel
        float l, r;
    } cases[] = {
        {{0.5f}, 0.5f, 0.5f},                                                     // mono: copied, no pan law
        {{0.25f, -0.5f}, 0.25f, -0.5f},                                           // stereo: unchanged
        {{0.2f, 0.4f, 0.6f}, 0.2f, 0.4f},                                         // 3 channels: first two
        {{0.2f, 0.4f, 0.6f, 0.8f}, 0.4f, 0.6f},                                   // quad
        {{0.1f, 0.2f, 0.4f, 9.0f, 0.3f, 0.5f}, 0.1f + h * 0.7f, 0.2f + h * 0.9f}, // 5.1, LFE dropped
        {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 2}, // 7.1: outside the speaker layouts
    };
    for (const auto& c : cases) {
        AudioBuffer b;
        b.sampleRate = 48000;
        for (float v : c.frame) b.channels.push_back({0.0f, v});
        float l[3] = {9, 9, 9}, r[3] = {9, 9, 9};
        mixToStereo(b, 1, 3, l, r); // frame 1, then two frames past the end
        EXPECT_NEAR(l[0], c.l, 1e-6) << c.frame.size();
        EXPECT_NEAR(r[0], c.r, 1e-6) << c.frame.size();
        EXPECT_EQ(l[1], 0.0f);
        EXPECT_EQ(r[2], 0.0f);
    }
    AudioBuffer none;
    float l[2] = {9, 9}, r[2] = {9, 9};
    mixToStereo(none, 0, 2, l, r);
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(r[1], 0.0f);
}

} // namespace
} // namespace selvo
