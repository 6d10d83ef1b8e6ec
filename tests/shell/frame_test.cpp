// The display frame's pool on its own: what a reader is lent, and the limiter's reduction held
// between two reads.
#include "shell/frame.hpp"

#include <gtest/gtest.h>

namespace selvo {
namespace {

TEST(FramePool, ShowsTheDeepestLimiterReductionSinceTheLastRead) {
    FramePool pool;
    EXPECT_EQ(frameSlot(*pool.take(), kSlotVersion), kFrameVersion);
    EXPECT_EQ(frameSlot(*pool.take(), kSlotLimGR), 1);
    LiveFrame f;
    for (const double gr : {0.5, 0.8, 0.9}) { // three frames published, nobody reading
        f.limGR = gr;
        pool.publish(f, true, 0, 0);
    }
    EXPECT_EQ(frameSlot(*pool.take(), kSlotLimGR), 0.5);
    pool.publish(f, true, 0, 0); // read since: the engine's value again
    EXPECT_EQ(frameSlot(*pool.take(), kSlotLimGR), 0.9);
}

TEST(FramePool, LendsAnotherBufferWhileOneIsHeld) {
    FramePool pool;
    LiveFrame f;
    f.sampleRate = 48000;
    const auto held = pool.take();
    pool.publish(f, true, 0, 0);
    const auto next = pool.take();
    EXPECT_NE(held.get(), next.get());
    EXPECT_EQ(frameSlot(*held, kSlotRate), 0);
    EXPECT_EQ(frameSlot(*next, kSlotRate), 48000);
    EXPECT_EQ(pool.rate(), 48000);
}

TEST(FrameCounters, AreStampedOverTheEnginesPart) {
    FramePool pool;
    LiveFrame f;
    f.playing = true;
    pool.publish(f, true, 0, 0);
    auto frame = pool.take();
    stampFrame(*frame, {true, 0.25, 7, 9});
    const auto flags = static_cast<unsigned>(frameSlot(*frame, kSlotFlags));
    EXPECT_EQ(flags, kFlagPlaying | kFlagAudioOk | kFlagJobRunning);
    EXPECT_EQ(frameSlot(*frame, kSlotJobProgress), 0.25);
    EXPECT_EQ(frameSlot(*frame, kSlotSettingsRev), 7);
    EXPECT_EQ(frameSlot(*frame, kSlotTextsRev), 9);
    stampFrame(*frame, {false, 0.25, 7, 9});
    EXPECT_EQ(frameSlot(*frame, kSlotJobProgress), -1);
}

} // namespace
} // namespace selvo
