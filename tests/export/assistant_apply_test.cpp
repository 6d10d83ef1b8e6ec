/*
 * Applies an assistant plan to a synthetic track and checks both halves of the work: the plan's
 * settings replace the live ones, then the level is searched until the measured loudness meets the
 * target. Each test analyses the track, builds a plan from the analysis and passes both on with
 * the live settings, which are changed in place. The last test rebuilds the result by hand,
 * installing and levelling separately, to pin the sample rate at which the search measures.
 */
#include "export/assistant_apply.hpp"

#include "intake/analysis.hpp"
#include "intake/assistant.hpp"
#include "intake/genre.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace selvo {
namespace {

// A 110 Hz tone with light noise. The fixed seed gives the same samples on each run, so figures
// can be compared between calls.
AudioBuffer musicLike(double seconds, int sr) {
    AudioBuffer b{sr, {std::vector<float>(static_cast<std::size_t>(seconds * sr)), {}}};
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 0.03f);
    for (std::size_t i = 0; i < b.channels[0].size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        b.channels[0][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 110 * t) + noise(rng));
    }
    // The second channel is created empty and gets its samples here, so both channels end up
    // identical and equally long.
    b.channels[1] = b.channels[0];
    return b;
}

TEST(ApplyAssistantPlan, InstallsThePlanAndLevelsToItsTarget) {
    const AudioBuffer track = musicLike(6, 44100);
    const TrackAnalysis a = analyzeTrack(track);
    const std::string style(detectGenre(a).front().key);
    const MasteringPlan plan = buildPlan(a, style, 0.65, Destination::stream, false);

    MasteringSettings live = DEFAULT();
    live.input = 4; // a setting the plan does not name returns to its default
    const auto r = applyAssistantPlan(track, live, plan, style);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(live.input, 0);
    EXPECT_EQ(live.comp, plan.state.comp);
    EXPECT_EQ(live.eq, plan.state.eq);
    EXPECT_EQ(r.value->level.target, plan.target);
    // The level is checked by its measured loudness, within 0.5 of the target, as it comes from a
    // search and not from a formula.
    EXPECT_NEAR(r.value->level.I, plan.target, 0.5);
    EXPECT_EQ(r.value->status, "✦ " + std::string(findGenre(style)->name) + " · " + r.value->level.text);
}

TEST(ApplyAssistantPlan, TargetOverride) {
    const AudioBuffer track = musicLike(4, 48000);
    const TrackAnalysis a = analyzeTrack(track);
    const MasteringPlan plan = buildPlan(a, "pop", 0.4, Destination::genre, true);
    MasteringSettings live = DEFAULT();
    const auto r = applyAssistantPlan(track, live, plan, "pop", -16.0);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->level.target, -16);
    EXPECT_NE(r.value->status.find("(cible -16)"), std::string::npos) << r.value->status;
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix.
    EXPECT_EQ(r.value->status.rfind("✦ Pop · Auto-niveau : ", 0), 0u) << r.value->status;
}

TEST(ApplyAssistantPlan, LevelsAtTheDeliveredRate) {
    // A 22.05 kHz track delivered as MP3 is made at 44.1 kHz: the search measures there.
    const AudioBuffer track = musicLike(4, 22050);
    const MasteringPlan plan = buildPlan(analyzeTrack(track), "pop", 0.65, Destination::stream, false);
    MasteringSettings live = DEFAULT();
    const auto r = applyAssistantPlan(track, live, plan, "pop", -12.0, {}, ExportFormat::Mp3);
    ASSERT_TRUE(r.ok()) << r.error;
    MasteringSettings again = DEFAULT();
    // The levelling callback reports success without doing anything, so this installs the plan
    // alone and leaves the level to the explicit autoLevel() call at 44100.
    applyPlan(again, plan, "pop", [](MasteringSettings&, double) { return LevelResult{true, ""}; });
    const auto direct = autoLevel(track, again, -12.0, {}, 44100);
    ASSERT_TRUE(direct.ok());
    ASSERT_EQ(r.value->level.passes.size(), direct.value->passes.size());
    // The figures must be exactly equal, pass by pass: both searches have to run the same
    // computation at the same rate.
    for (std::size_t i = 0; i < direct.value->passes.size(); ++i)
        EXPECT_EQ(r.value->level.passes[i].I, direct.value->passes[i].I);
    EXPECT_EQ(live, again);
}

} // namespace
} // namespace selvo
