// The audio thread's work must never reach the heap nor take a lock.
#include "alloc_counter.hpp"
#include "engine/live_engine.hpp"
#include "engine/live_signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace selvo {
namespace {

// Renders on this thread, acting as the audio thread, with the counters armed: the allocations,
// frees and locks it made (0 expected).
long renderArmed(LiveEngine& e, std::size_t quanta) {
    const auto c = test::heap::counted([&] { e.renderQuanta(nullptr, nullptr, quanta); });
    return c.allocations + c.locks;
}

TEST(LiveAudioThread, NeverAllocatesFreesOrLocks) {
    auto created = LiveEngine::create(DEFAULT(), LiveEngine::Output::Manual);
    ASSERT_TRUE(fixtures::isOk(created));
    auto e = std::move(*created.value);
    // The counters work.
    ASSERT_EQ(test::heap::countedOnThisThread([] { delete new int(1); }), 2);
    std::mutex m;
    std::shared_mutex shared;
    const auto locked = test::heap::counted([&] {
        std::lock_guard<std::mutex> hold(m);
        std::shared_lock<std::shared_mutex> read(shared);
    });
    if (test::heap::kCountsLocks) {
        ASSERT_EQ(locked.locks, 2);
    }
    ASSERT_EQ(locked.allocations, 0);

    EXPECT_EQ(renderArmed(*e, 50), 0) << "idle";
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(48000, 3, 0.7)))));
    EXPECT_EQ(renderArmed(*e, 5), 0) << "track handed over, meter reset";
    e->play();
    EXPECT_EQ(renderArmed(*e, 400), 0) << "playing";

    MasteringSettings s = DEFAULT();
    int step = 0;
    for (const char* what : {"settings", "saturation on", "drive", "bypass", "match", "seek", "loop", "reset",
                             "saturation off", "pause", "play", "same-rate track"}) {
        const std::string w = what;
        if (w == "settings") s.input = 4, s.comp.thr = -30, s.lim.gain = 6;
        if (w == "saturation on") s.sat.on = true;
        if (w == "drive") s.sat.drive = 80;
        if (w == "saturation off") s.sat.on = false;
        e->setSettings(s);
        if (w == "bypass") e->setBypass(++step % 2 == 1);
        if (w == "match") e->setMatch(true);
        if (w == "seek") e->seek(2.9);
        if (w == "loop") e->setLoop(true);
        if (w == "reset") e->resetMeter();
        if (w == "pause") e->pause();
        if (w == "play") e->play();
        if (w == "same-rate track") {
            ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(48000, 1, 0.2)))));
        }
        EXPECT_EQ(renderArmed(*e, 120), 0) << what;
    }
}

// A whole evening of listening: saturation on, the track looping, equal-volume on, the meter
// never reset, for seven hours of audio rendered as fast as the machine goes. This crosses the
// loudness meter's list of six hours of gating blocks, past which it goes on without listing.
// The track is at 8 kHz so that the seven hours take a sixth of the quanta they take at 48 kHz
// (everything that grows with the session's length counts per 100 ms step or per quantum):
// 1.6 million quanta, some 35 s on a quiet core.
TEST(LiveAudioThread, SevenHourSessionNeverAllocates) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kHours = 6.05; // the sanitizers' build is several times slower: just past six
#else
    constexpr double kHours = 7.0;
#endif
    MasteringSettings s = DEFAULT();
    s.sat.on = true;
    s.sat.drive = 60;
    auto created = LiveEngine::create(s, LiveEngine::Output::Manual);
    ASSERT_TRUE(fixtures::isOk(created));
    auto e = std::move(*created.value);
    constexpr int kRate = 8000;
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(kRate, 7.3, 0.5)))));
    e->setLoop(true);
    e->setMatch(true);
    e->play();

    const auto quanta = static_cast<std::size_t>(kHours * 3600 * kRate / kQuantum);
    const std::size_t hour = 3600 * kRate / kQuantum;
    for (std::size_t done = 0; done < quanta; done += hour) {
        EXPECT_EQ(renderArmed(*e, std::min(hour, quanta - done)), 0) << "hour " << done / hour;
        // The control side reads as the screen does, between the hours.
        const MeterSnapshot m = e->meter();
        EXPECT_TRUE(std::isfinite(m.I)) << "hour " << done / hour;
    }
    EXPECT_TRUE(e->playing());
    // The steady looped tone keeps one loudness all evening.
    const MeterSnapshot m = e->meter();
    EXPECT_NEAR(m.I, m.S, 0.5);
}

} // namespace
} // namespace selvo
