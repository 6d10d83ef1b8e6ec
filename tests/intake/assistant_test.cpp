/*
 * Checks the texts, settings and JSON that the assistant produces, mostly from one fixed analysis.
 * Data takes three paths: a ranking becomes chip and confidence texts, an analysis becomes feature
 * rows or JSON, and a plan goes through applyPlan and its levelling callback into the live
 * settings. Expected texts are French and compared exactly, so a changed separator, dash or
 * decimal makes a test fail.
 */
#include "intake/assistant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace selvo {
namespace {

TrackAnalysis sample() {
    TrackAnalysis a;
    a.bpm = 127.5;
    a.clarity = 1.2;
    a.rel = {2.25, 1, 0, 0, -1, -0.04};
    a.crest = 9.96;
    a.lra = 4.25;
    a.corr = 0.555;
    a.I = -9.05;
    a.side = -10;
    a.loud = -8;
    return a;
}

TEST(Assistant, ChipAndConfidence) {
    const Ranking r{{"trap", 0.6749}, {"rnb", 0.2161},     {"edm", 0.0864},   {"rock", 0.0133},
                    {"pop", 0.0091},  {"classical", 1e-6}, {"acoustic", 1e-7}};
    EXPECT_EQ(chipText(r), "✦ Rap / Trap · 67 %");
    EXPECT_EQ(confidenceLine(r, "trap"), "Confiance 67 %");
    EXPECT_EQ(confidenceLine(r, "rnb"), "Choisi manuellement");
    EXPECT_EQ(chipText(Ranking{{"pop", 0.665}}), "✦ Pop · 67 %"); // 66.5 rounds up
    // The bar has a floor of 2, so a share of 1e-6 still shows; larger shares keep their decimals
    // instead of being rounded like the chip text.
    EXPECT_EQ(barPercent(1e-6), 2);
    EXPECT_DOUBLE_EQ(barPercent(0.2161), 21.61);
}

TEST(Assistant, FeatureRows) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Tempo", "128 BPM"},        {"Régularité", "100 %"},        {"Volume", "-9.1 LUFS"},
        {"Crête/RMS", "10.0 dB"},    {"Écart dyn. (LRA)", "4.3 LU"}, {"Corrélation", "0.56"},
        {"Sub / médium", "+2.3 dB"}, {"Aigus / médium", "-0.0 dB"},
    };
    const auto rows = featureRows(sample());
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, expected[i].first);
        EXPECT_EQ(rows[i].value, expected[i].second) << expected[i].first;
    }

    TrackAnalysis silent = sample();
    silent.I = -std::numeric_limits<double>::infinity();
    silent.clarity = -0.2;
    EXPECT_EQ(featureRows(silent)[2].value, "— LUFS");
    EXPECT_EQ(featureRows(silent)[1].value, "0 %");
}

TEST(Assistant, ApplyReplacesEverySettingAndPrefixesTheStatus) {
    MasteringSettings live = DEFAULT();
    live.input = 6;
    live.sat.drive = 70;
    live.lim.gain = 5;
    const MasteringPlan plan = buildPlan(sample(), "acoustic", 0.65, Destination::stream, false);

    double seenTarget = 0;
    // The callback takes the place of the levelling step. It receives the merged settings by
    // reference, so the 3.5 it writes to lim.gain is still in live afterwards.
    const AppliedPlan r = applyPlan(live, plan, "acoustic", [&](MasteringSettings& s, double target) {
        EXPECT_EQ(s, plan.state); // merged before levelling
        seenTarget = target;
        s.lim.gain = 3.5;
        return LevelResult{true, "Auto-niveau : -14.0 LUFS mesuré (cible -14)"};
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(seenTarget, -14);
    EXPECT_EQ(r.status, "✦ Acoustique / Folk · Auto-niveau : -14.0 LUFS mesuré (cible -14)");
    EXPECT_EQ(live.input, 0);
    EXPECT_EQ(live.sat, (SatSettings{false, 25, 50}));
    EXPECT_EQ(live.lim.gain, 3.5);

    // When levelling fails, its message comes back alone, without the style name in front.
    const AppliedPlan failed = applyPlan(live, plan, "acoustic", [](MasteringSettings&, double) {
        return LevelResult{false, "Échec"};
    });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.status, "Échec");
}

TEST(Assistant, TargetSelection) {
    std::vector<TargetOption> options{{-14, "−14 LUFS · Spotify / YouTube"}, {-9, "-9 LUFS"}};
    EXPECT_EQ(selectTarget(options, -9), 1u);
    EXPECT_EQ(options.size(), 2u);
    // A level missing from the list is appended and the index of the new entry returned, whereas
    // -9 above was found and left the size at two.
    EXPECT_EQ(selectTarget(options, -12), 2u);
    EXPECT_EQ(options.back().text, "-12 LUFS");
}

TEST(Assistant, Json) {
    TrackAnalysis a = sample();
    a.I = -std::numeric_limits<double>::infinity();
    const auto j = analysisJson(a);
    EXPECT_TRUE(j["I"].is_null());
    EXPECT_EQ(j["rel"]["sub"], 2.25);
    EXPECT_EQ(j["rel"].size(), 6u);
    // Key order matters here: sorted by byte value, the capital "I" would come before "bpm".
    EXPECT_EQ(j.begin().key(), "bpm");

    const auto r = rankingJson(Ranking{{"rnb", 0.7}, {"pop", 0.3}});
    EXPECT_EQ(r[0]["name"], "R&B / Soul");
    EXPECT_EQ(r[1]["key"], "pop");

    const auto n = notesJson({{"Coupe-bas", "28 Hz", std::nullopt}, {"Stéréo", "Largeur 98 %", "x"}});
    EXPECT_TRUE(n[0]["detail"].is_null());
    EXPECT_EQ(n[1]["detail"], "x");
}

} // namespace
} // namespace selvo
