/*
 * Steps a LiveEngine by hand, with no sound device, and checks what the control side reports about
 * transport, metering, the screen's frame and track ownership. With Manual output the tests call
 * renderQuanta themselves, so a test decides exactly how much audio passes between two control
 * calls. Values read straight after a command show what the control side answers alone; values
 * read after a render show what the audio side made of it. Positions therefore come out as whole
 * quanta divided by the sample rate. A track has to be loaded before play or seek has an effect.
 */
#include "engine/live_engine.hpp"

#include "dsp/db.hpp"
#include "engine/live_signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace selvo {
namespace {

// A double, so that Q / fs is a real number of seconds; with two integers it would be 0. At 128
// frames and 22050 Hz a quantum lasts about 5.8 ms.
constexpr double Q = kQuantum;

// Records a failure and returns null when creation fails. It uses EXPECT because GoogleTest's
// ASSERT macros return without a value and so cannot stand in a function that returns one.
std::unique_ptr<LiveEngine> manualEngine(const MasteringSettings& s = DEFAULT()) {
    auto created = LiveEngine::create(s, LiveEngine::Output::Manual);
    EXPECT_TRUE(fixtures::isOk(created));
    return created.ok() ? std::move(*created.value) : nullptr;
}

// GoogleTest builds a new fixture object for each test, so every transport test starts with its
// own engine, stopped and without a track.
struct Transport : ::testing::Test {
    static constexpr int fs = 22050;
    std::unique_ptr<LiveEngine> e = manualEngine();
    double dur = 0;
    void load(double seconds) {
        // The frame count is truncated to a whole number, which is why dur is read back from the
        // buffer instead of being set to the requested seconds.
        auto t =
            fixtures::makeTrack(fs, {fixtures::sine(fs, 300, 0.2, static_cast<std::size_t>(seconds * fs))});
        dur = t->buffer.duration();
        ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(t))));
    }
    // Null outputs discard the sound: these tests need only the clock, which moves Q / fs seconds
    // per quantum while playing.
    void run(std::size_t quanta) { e->renderQuanta(nullptr, nullptr, quanta); }
};

TEST_F(Transport, WithoutATrackNothingMoves) {
    e->play();
    e->seek(3);
    e->pause();
    run(10);
    EXPECT_FALSE(e->playing());
    EXPECT_EQ(e->pos(), 0.0);
    EXPECT_EQ(e->duration(), 0.0);
}

TEST_F(Transport, PauseAndPlayResumeWhereTheyStopped) {
    load(100);
    EXPECT_DOUBLE_EQ(e->sampleRate(), fs); // the engine follows the track's rate
    e->play();
    e->seek(83.4);
    EXPECT_DOUBLE_EQ(e->pos(), 83.4); // before the audio side has started it
    run(20);
    // 20 quanta are 2560 frames, about 0.116 s at 22050 Hz, so the position is near 83.516. One
    // frame of slack allows for rounding the seek time to a frame.
    EXPECT_NEAR(e->pos(), 83.4 + 20 * Q / fs, 1.0 / fs);
    e->pause();
    // Read before any further quantum is rendered, so the exact comparison below also proves that
    // pause fixes the position at once and not when the audio side gets to it.
    const double at = e->pos();
    run(50);
    EXPECT_EQ(e->pos(), at);
    EXPECT_FALSE(e->playing());
    e->play();
    run(1);
    EXPECT_NEAR(e->pos(), at + Q / fs, 1.0 / fs);
}

TEST_F(Transport, SeekClampsAndTheRestartRuleSendsTheEndToTheTop) {
    load(10);
    struct Case {
        const char* name;
        double seekTo;
        bool playing;
        double expectPos; // right after the seek and one quantum
    };
    // A seek past the end is clamped to 10 ms before it, here 9.99 s. While stopped the position
    // stays there. While playing, that point is within the last 20 ms, so playback restarts at the
    // top and one quantum later stands at Q / fs.
    const Case cases[] = {
        {"negative time", -4, false, 0},
        {"past the end while stopped", 50, false, 10 - 0.01},
        {"right arrow 3 s before the end while playing", 7 + 5, true, Q / fs},
        {"inside the track while playing", 4, true, 4 + Q / fs},
    };
    for (const Case& c : cases) {
        // Puts the engine back to a known state, paused at 1 s, so that a case does not depend on
        // where the one before it ended.
        e->pause();
        e->seek(1);
        if (c.playing) {
            e->play();
            run(1);
        }
        e->seek(c.seekTo);
        run(1);
        EXPECT_NEAR(e->pos(), c.expectPos, 1.0 / fs) << c.name;
        EXPECT_EQ(e->playing(), c.playing) << c.name;
    }
}

TEST_F(Transport, PlayWithin20msOfTheEndStartsAtTheTop) {
    load(5);
    // 4.985 s is 15 ms from the end, inside the 20 ms limit, so play goes to 0 and not to the seek
    // target.
    e->seek(5 - 0.015);
    e->play();
    run(1);
    EXPECT_NEAR(e->pos(), Q / fs, 1e-9);
}

TEST_F(Transport, TheTrackEndsWithoutLoop) {
    load(1);
    e->seek(0.9);
    e->play();
    // 0.2 * 22050 / 128 truncates to 34, plus 2 makes 36 quanta, or 4608 frames. Only 2205 frames
    // remain after 0.9 s, so the end is well passed and the position returns to 0.
    run(static_cast<std::size_t>(0.2 * fs / Q) + 2);
    EXPECT_FALSE(e->playing());
    EXPECT_EQ(e->pos(), 0.0);
    LiveFrame f;
    e->frame(f);
    EXPECT_FALSE(f.playing);
}

TEST_F(Transport, LoopWrapsAndTogglingRestartsAtTheSamePlace) {
    load(1);
    e->play();
    run(static_cast<std::size_t>(0.5 * fs / Q));
    const double before = e->pos();
    e->setLoop(true); // restarts the source at the same place
    EXPECT_NEAR(e->pos(), before, 1e-9);
    // 86 quanta came before and 137 follow: 28544 frames in all, less the 22050 of the track,
    // leaves 6494, about 0.295 s. Both counts were truncated, hence the tolerance of two quanta.
    run(static_cast<std::size_t>(0.8 * fs / Q));
    EXPECT_TRUE(e->playing());
    EXPECT_LT(e->pos(), 0.5); // wrapped
    EXPECT_NEAR(e->pos(), before + 0.8 - dur, 2 * Q / fs);
    e->setLoop(false);
    // 206 quanta last about 1.196 s, longer than the whole track, so without the loop the end is
    // reached from any starting place.
    run(static_cast<std::size_t>(1.2 * fs / Q));
    EXPECT_FALSE(e->playing());
}

TEST(LiveEngine, MeterReadsAFullScale997HzSineAtZeroLufs) {
    MasteringSettings s = DEFAULT();
    // With the processors off the meter sees the source itself. A full-scale 997 Hz sine in one
    // channel reads about -3 LUFS, and the same sine in both adds 3 dB, giving 0.
    s.eq.on = s.comp.on = s.sat.on = s.width.on = s.lim.on = false;
    auto e = manualEngine(s);
    const int fs = 48000;
    const auto x = fixtures::sine(fs, 997, 1.0, fs * 5);
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::makeTrack(fs, {x, x})))));
    e->play();
    // 4.5 s fills the 3 s short-term window and still leaves the 5 s track playing, with enough
    // left for the 0.2 s rendered after the reset.
    e->renderQuanta(nullptr, nullptr, static_cast<std::size_t>(4.5 * fs / Q));
    const MeterSnapshot m = e->meter();
    EXPECT_NEAR(m.M, 0.0, 0.05);
    EXPECT_NEAR(m.S, 0.0, 0.05);
    EXPECT_NEAR(m.I, 0.0, 0.05);
    EXPECT_NEAR(m.corr, 1.0, 1e-6);

    // Reset: loudness unknown at once, true peak back to 0, window readings kept.
    e->resetMeter();
    const MeterSnapshot r = e->meter();
    EXPECT_TRUE(std::isinf(r.M) && std::isinf(r.S) && std::isinf(r.I));
    EXPECT_EQ(r.tp[0], 0.0);
    EXPECT_EQ(r.pk, m.pk);
    e->renderQuanta(nullptr, nullptr, static_cast<std::size_t>(0.2 * fs / Q));
    EXPECT_TRUE(std::isinf(e->meter().M)); // under 400 ms since the reset
    EXPECT_GT(e->meter().tp[0], 0.9);
}

TEST(LiveEngine, FrameCarriesEverythingTheScreenDraws) {
    auto e = manualEngine();
    LiveFrame f;
    e->frame(f);
    EXPECT_FALSE(f.hasTrack);
    EXPECT_EQ(f.sampleRate, 48000.0);
    EXPECT_EQ(f.spectrum.size(), 4096u);
    EXPECT_EQ(f.scopeL.size(), 1024u);
    EXPECT_EQ(f.scopeR.size(), 1024u);
    EXPECT_EQ(f.matchText, "Volume égal");
    EXPECT_EQ(f.abText, "A/B · Original");
    EXPECT_EQ(f.limGR, 1.0);

    MasteringSettings s = DEFAULT();
    s.lim.gain = 12; // drive the maximizer
    // A running count, so it is read before the edit and compared by difference.
    const auto taken = e->paramsTaken();
    e->setSettings(s);
    e->setMatch(true);
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(48000, 3, 0.5)))));
    e->play();
    e->renderQuanta(nullptr, nullptr, 300);
    e->frame(f);
    EXPECT_TRUE(f.hasTrack && f.playing);
    EXPECT_EQ(e->paramsTaken(), taken + 1); // the record, taken once by the audio side
    EXPECT_GT(f.meterCount, 0u);            // one per meter snapshot
    EXPECT_NEAR(f.pos, 300 * Q / 48000, 1e-9);
    // limGR is a linear gain, so it is compared with dbToG(-3), about 0.71: the maximizer must
    // have reduced by more than 3 dB.
    EXPECT_LT(f.limGR, dbToG(-3));
    EXPECT_LT(f.compReduction, 0.0);
    ASSERT_TRUE(f.matchKnown);
    EXPECT_GT(f.matchDb, 0.0);
    EXPECT_EQ(f.matchText, matchText(true, true, f.matchDb));
    // The scope shows what is heard: left and right differ (two different tones).
    EXPECT_NE(f.scopeL, f.scopeR);
    // The spectrum peaks near the louder tone (441 Hz: bin 75 of 8192 at 48 kHz).
    const auto peak = std::max_element(f.spectrum.begin(), f.spectrum.begin() + 200) - f.spectrum.begin();
    // 441 / 48000 * 8192 is about 75.3. The search stops at bin 200, near 1170 Hz.
    EXPECT_NEAR(static_cast<double>(peak), 441.0 / 48000 * 8192, 2.0);
    // limGR went back to 1 after the read.
    e->frame(f);
    // Nothing was rendered between the two frames, so reading a frame changes state: a second
    // reader would miss the reduction that the first one took.
    EXPECT_EQ(f.limGR, 1.0);
    e->setBypass(true);
    e->frame(f);
    EXPECT_EQ(f.abText, "A/B · ORIGINAL");

    // A new track forgets the equal-volume measurement.
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(48000, 3, 0.5)))));
    // Read before any quantum is rendered: loading alone must clear the measurement and stop
    // playback, without waiting for the audio side.
    e->frame(f);
    EXPECT_FALSE(f.matchKnown);
    EXPECT_EQ(f.matchText, "Volume égal · …");
    EXPECT_FALSE(f.playing);
}

TEST(LiveEngine, EqualVolumeButtonText) {
    struct Case {
        bool on, known;
        double db;
        const char* text;
    };
    // The text shows the correction, so its sign is opposite to db: 3 gives −3.0 and -2 gives
    // +2.0. The sign comes from the value before rounding, so 0.04 reads −0.0 while an exact 0
    // reads +0.0. An unknown value shows the ellipsis whatever db holds.
    const Case cases[] = {
        {false, true, 3, "Volume égal"},          {true, false, 0, "Volume égal · …"},
        {true, true, 3, "Volume égal · −3.0 dB"}, {true, true, -2, "Volume égal · +2.0 dB"},
        {true, true, 0, "Volume égal · +0.0 dB"}, {true, true, 0.04, "Volume égal · −0.0 dB"},
    };
    for (const Case& c : cases) EXPECT_EQ(matchText(c.on, c.known, c.db), c.text) << c.db;
}

TEST(LiveEngine, ATrackAtAnotherRateRebuildsTheGraphAtThatRate) {
    auto e = manualEngine();
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(96000, 1)))));
    EXPECT_EQ(e->sampleRate(), 96000.0);
    e->play();
    // 150 quanta are 19200 frames, 0.2 s at 96 kHz. A graph still running at 48 kHz would report
    // 0.4 s.
    e->renderQuanta(nullptr, nullptr, 75 * 2);
    EXPECT_NEAR(e->pos(), 150 * Q / 96000, 1e-9);
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(44100, 1)))));
    EXPECT_EQ(e->sampleRate(), 44100.0);
    EXPECT_EQ(e->pos(), 0.0);
    EXPECT_FALSE(e->loadTrack(nullptr).ok());
}

TEST(LiveEngine, AReplacedTrackLivesUntilTheAudioSideHasLetGoOfIt) {
    auto e = manualEngine();
    // A weak pointer watches the track without keeping it alive; the inner block drops the test's
    // own reference.
    std::weak_ptr<const LoadedTrack> first;
    {
        auto t = fixtures::toneTrack(48000, 1);
        first = t;
        ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(t))));
    }
    e->play();
    // Lets the audio side take the first track, so that it really is in use when the replacement
    // arrives.
    e->renderQuanta(nullptr, nullptr, 4);
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(48000, 1)))));
    // The audio side has not taken the new track yet: it may still be reading the first one.
    EXPECT_FALSE(first.expired());
    e->renderQuanta(nullptr, nullptr, 1);
    e->pos(); // the control side notices the hand-over and frees the old track
    EXPECT_TRUE(first.expired());
}

} // namespace
} // namespace selvo
