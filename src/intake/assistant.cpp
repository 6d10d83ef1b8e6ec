/*
 * Formats analysis and ranking results as French display text and ordered JSON, and puts a
 * mastering plan into effect on live settings. The functions keep no state between calls: they
 * read what they are given, and only applyPlan and selectTarget change an argument. Style keys
 * pass through genreName wherever a name is shown, so an unknown key yields an empty name instead
 * of an error. applyPlan must write the plan's settings before it calls the auto-level function,
 * which works on those same settings.
 */
#include "intake/assistant.hpp"

#include "base/format.hpp"
#include "base/json.hpp"
#include "dsp/db.hpp"

#include <cmath>

namespace selvo {

std::string_view genreName(std::string_view key) {
    const StyleProfile* g = findGenre(key);
    return g ? g->name : std::string_view{};
}

int percentOf(double p) {
    return static_cast<int>(roundHalfUp(p * 100));
}

std::string chipText(const Ranking& ranking) {
    if (ranking.empty()) return {};
    return "✦ " + std::string(genreName(ranking.front().key)) + " · " +
           std::to_string(percentOf(ranking.front().p)) + " %";
}

std::string confidenceLine(const Ranking& ranking, std::string_view chosen) {
    // An empty ranking has no first entry to compare, so it also falls through to the manual text.
    if (!ranking.empty() && ranking.front().key == chosen)
        return "Confiance " + std::to_string(percentOf(ranking.front().p)) + " %";
    return "Choisi manuellement";
}

double barPercent(double p) {
    return std::max(2.0, p * 100);
}

namespace {

// One decimal, "+" before a value above 0.
std::string signedDb(double x) {
    return (x > 0 ? "+" : "") + toFixed(x, 1) + " dB";
}

} // namespace

std::vector<FeatureRow> featureRows(const TrackAnalysis& a) {
    return {
        {"Tempo", plainNumber(roundHalfUp(a.bpm)) + " BPM"},
        {"Régularité", plainNumber(roundHalfUp(clamp(a.clarity, 0, 1) * 100)) + " %"},
        {"Volume", fmtL(a.I) + " LUFS"},
        {"Crête/RMS", toFixed(a.crest, 1) + " dB"},
        {"Écart dyn. (LRA)", toFixed(a.lra, 1) + " LU"},
        {"Corrélation", toFixed(a.corr, 2)},
        {"Sub / médium", signedDb(a.rel.sub)},
        {"Aigus / médium", signedDb(a.rel.air)},
    };
}

AppliedPlan applyPlan(MasteringSettings& live, const MasteringPlan& plan, std::string_view style,
                      const AutoLevelFn& autoLevel) {
    assign(live, toJson(plan.state));
    const LevelResult r = autoLevel(live, plan.target);
    // The plan's settings are already in live at this point and stay there when levelling fails;
    // only the status differs.
    if (!r.ok) return {false, r.status};
    return {true, "✦ " + std::string(genreName(style)) + " · " + r.status};
}

std::size_t selectTarget(std::vector<TargetOption>& options, double target) {
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].value == target) return i;
    options.push_back({target, plainNumber(target) + " LUFS"});
    return options.size() - 1;
}

nlohmann::ordered_json analysisJson(const TrackAnalysis& a) {
    nlohmann::ordered_json rel = nlohmann::ordered_json::object();
    // BandLevels is indexed by position in BANDS, so key and value stay paired only while both
    // keep the same order.
    for (std::size_t b = 0; b < BANDS.size(); ++b) rel[std::string(BANDS[b].key)] = finiteOrNull(a.rel[b]);
    return {
        {"bpm", finiteOrNull(a.bpm)},
        {"clarity", finiteOrNull(a.clarity)},
        {"rel", rel},
        {"crest", finiteOrNull(a.crest)},
        {"rmsDb", finiteOrNull(a.rmsDb)},
        {"side", finiteOrNull(a.side)},
        {"corr", finiteOrNull(a.corr)},
        {"I", finiteOrNull(a.I)},
        {"lra", finiteOrNull(a.lra)},
        {"loud", finiteOrNull(a.loud)},
        {"peak", finiteOrNull(a.peak)},
    };
}

nlohmann::ordered_json rankingJson(const Ranking& ranking) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [key, p] : ranking)
        out.push_back({{"key", std::string(key)}, {"name", std::string(genreName(key))}, {"p", p}});
    return out;
}

nlohmann::ordered_json notesJson(const std::vector<PlanNote>& notes) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& n : notes)
        out.push_back(
            {{"title", n.title},
             {"text", n.text},
             {"detail", n.detail ? nlohmann::ordered_json(*n.detail) : nlohmann::ordered_json(nullptr)}});
    return out;
}

} // namespace selvo
