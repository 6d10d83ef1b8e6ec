/*
 * Hands applyPlan a callback that runs autoLevel on the settings it receives, at the sample rate
 * of the export format, then joins the resulting status with the details of the level search.
 */
#include "export/assistant_apply.hpp"

#include "intake/assistant.hpp"

namespace selvo {

Outcome<AssistantApplied> applyAssistantPlan(const AudioBuffer& track, MasteringSettings& live,
                                             const MasteringPlan& plan, std::string_view style,
                                             std::optional<double> target, const AutoLevelHooks& hooks,
                                             ExportFormat format) {
    const int rate = exportSampleRate(format, track.sampleRate);
    // LevelResult takes only a flag and a text back through applyPlan, so the callback leaves the
    // full search result here for the success return.
    std::optional<AutoLevelResult> level;
    const AppliedPlan applied = applyPlan(live, plan, style, [&](MasteringSettings& s, double planTarget) {
        Outcome<AutoLevelResult> r = autoLevel(track, s, target.value_or(planTarget), hooks, rate);
        if (!r.ok()) return LevelResult{false, r.error};
        level = std::move(r.value);
        return LevelResult{true, level->text};
    });
    if (!applied.ok) return Outcome<AssistantApplied>::failure(applied.status);
    return Outcome<AssistantApplied>::success({applied.status, std::move(*level)});
}

} // namespace selvo
