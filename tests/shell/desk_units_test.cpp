// The desk's units on their own: the settings door and what the session keeps, keyed by the
// track's and the settings' revisions.
#include "shell/session.hpp"
#include "shell/settings_door.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace selvo {
namespace {

using Json = nlohmann::ordered_json;

// The callback counts announcements in `changes`, which is declared before `door` so that it is
// already initialised when the door is built with it.
struct DeskSettingsDoor : ::testing::Test {
    int changes = 0;
    SettingsDoor door{{}, [this] { ++changes; }};
};

TEST_F(DeskSettingsDoor, EachChangeMovesTheRevisionAndIsAnnounced) {
    const std::uint64_t rev = door.rev();
    ASSERT_TRUE(door.edit(Json{{"input", 1.5}}).ok());
    ASSERT_TRUE(door.choosePreset("Rap / Trap").ok());
    door.replace(DEFAULT());
    door.setLimiter(true, 1e9); // clamped into the gain's range
    door.reset();
    // Five calls, five steps: edit, preset, replace, limiter and reset each move the revision by
    // exactly one, even though the last one lands back on the defaults.
    EXPECT_EQ(door.rev(), rev + 5);
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(door.settings(), DEFAULT());
}

TEST_F(DeskSettingsDoor, ARefusedChangeChangesNothing) {
    // Taken before the refused calls, so that both the revision and the whole settings can be
    // compared afterwards. A partly applied edit would show up here.
    const RevisedSettings before = door.current();
    EXPECT_FALSE(door.edit(Json{{"lim", {{"ceiling", -500}}}}).ok());
    EXPECT_FALSE(door.edit(Json{{"nope", 1}}).ok());
    EXPECT_FALSE(door.choosePreset("Nope").ok());
    EXPECT_EQ(door.rev(), before.rev);
    EXPECT_EQ(door.settings(), before.settings);
    EXPECT_EQ(changes, 0);
}

TEST_F(DeskSettingsDoor, TheLimiterAtARevisionOnlyWhileItStands) {
    door.setLimiter(true, 2);
    const std::uint64_t rev = door.rev();
    // The result is empty both when nothing would change and when the given revision is no longer
    // current, so a caller can't tell the two apart from it alone.
    EXPECT_FALSE(door.setLimiterAt(rev, true, 2));     // already so
    EXPECT_FALSE(door.setLimiterAt(rev - 1, true, 3)); // the settings moved since
    const auto moved = door.setLimiterAt(rev, true, 3);
    ASSERT_TRUE(moved);
    // The pair links the old revision to the new one, the same form `levelMoved` takes in the
    // session.
    EXPECT_EQ(moved->from, rev);
    EXPECT_EQ(moved->to, door.rev());
    EXPECT_EQ(door.settings().lim.gain, 3);
}

std::shared_ptr<const LoadedTrack> someTrack() {
    return std::make_shared<const LoadedTrack>();
}

TEST(DeskSession, WhatIsKeptEndsWithTheTrack) {
    Session s;
    s.keepLevel({-14, 1}, 1); // no track yet: nothing to keep
    EXPECT_FALSE(s.keptLevel(1));
    EXPECT_FALSE(s.loaded().track);
    const std::uint64_t rev = s.adopt(someTrack(), "a.wav");
    EXPECT_EQ(s.loaded().rev, rev);
    EXPECT_EQ(s.loaded().name, "a.wav");
    s.keepStudy({rev, {}, {}});
    // Were this one stored, it would replace the study kept just above and the next check would
    // read `rev + 1`.
    s.keepStudy({rev + 1, {}, {}}); // of another track: ignored
    ASSERT_TRUE(s.study());
    EXPECT_EQ(s.study()->trackRev, rev);
    s.keepLevel({-14, 1}, 7);
    s.keepMaster({"m.wav", "audio/wav", {1, 2}});

    // Adopting a second track must drop all three kept things at once: the study, the level keyed
    // by settings revision 7, and the master.
    s.adopt(someTrack(), "b.wav");
    EXPECT_FALSE(s.study());
    EXPECT_FALSE(s.keptLevel(7));
    EXPECT_FALSE(s.takeMaster());
}

TEST(DeskSession, TheLevelStandsForItsSettingsAndFollowsAGainThatKeepsIt) {
    Session s;
    s.adopt(someTrack(), "b.wav");
    s.keepLevel({-14, 0.9}, 7);
    ASSERT_TRUE(s.keptLevel(7));
    EXPECT_EQ(s.keptLevel(7)->target, -14);
    EXPECT_FALSE(s.keptLevel(8)); // any other settings
    s.levelMoved(6, 8);           // not from the kept level's settings
    EXPECT_FALSE(s.keptLevel(8));
    // The level is moved, not copied: after 7 becomes 8, looking it up under 7 finds nothing.
    s.levelMoved(7, 8);
    EXPECT_TRUE(s.keptLevel(8));
    EXPECT_FALSE(s.keptLevel(7));
    ASSERT_TRUE(s.takeMaster() == std::nullopt);
}

} // namespace
} // namespace selvo
