#pragma once
// The assistant's screen-free side: the style chip, the confidence line, the feature rows, the
// ranking bars, applying a plan, and the JSON of analysis, ranking and plan notes for the CLI and
// the routes.
#include "engine/settings.hpp"
#include "intake/analysis.hpp"
#include "intake/genre.hpp"
#include "intake/plan.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

// Display name of a style key ("" for an unknown key).
std::string_view genreName(std::string_view key);

// Probability as a displayed percentage: p × 100 rounded, halves upward.
int percentOf(double p);

// "✦ <style name> · <p> %" for the first entry of the ranking.
std::string chipText(const Ranking& ranking);

// "Confiance <p> %" when `chosen` is the first entry, else "Choisi manuellement".
std::string confidenceLine(const Ranking& ranking, std::string_view chosen);

// Filled part of a ranking bar, percent of its width: max(2, p × 100), not rounded.
double barPercent(double p);

struct FeatureRow {
    std::string label, value;
};
// The eight label–value rows of the analysis grid, in display order.
std::vector<FeatureRow> featureRows(const TrackAnalysis& a);

// Auto-level towards a target: levels `live` (maximizer gain) and returns the status text it
// leaves, or an error text. Provided by the export side.
struct LevelResult {
    bool ok = true;
    std::string status;
};
using AutoLevelFn = std::function<LevelResult(MasteringSettings& live, double target)>;

struct AppliedPlan {
    bool ok = true;
    std::string status; // "✦ <style name> · " + auto-level's text when it succeeded
};

// Merges the plan's complete record into `live` (every setting replaced), levels towards the
// plan's target and prefixes auto-level's status with the style.
AppliedPlan applyPlan(MasteringSettings& live, const MasteringPlan& plan, std::string_view style,
                      const AutoLevelFn& autoLevel);

// The target selector's options: the plan's target is selected, and appended as "<target> LUFS"
// when the list does not hold it. Returns the index selected.
struct TargetOption {
    double value;
    std::string text;
};
std::size_t selectTarget(std::vector<TargetOption>& options, double target);

// JSON: the analysis fields by name, `rel` keyed by band, -inf as null.
nlohmann::ordered_json analysisJson(const TrackAnalysis& a);
// [{key, name, p}], highest first.
nlohmann::ordered_json rankingJson(const Ranking& ranking);
// [{title, text, detail}], detail null when the note has none.
nlohmann::ordered_json notesJson(const std::vector<PlanNote>& notes);

} // namespace selvo
