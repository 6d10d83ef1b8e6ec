#pragma once
// "Appliquer et régler le niveau": installs an assistant plan in the live settings and levels the
// master with auto-level over the loaded track.
#include "base/outcome.hpp"
#include "dsp/audio_buffer.hpp"
#include "engine/settings.hpp"
#include "export/autolevel.hpp"
#include "export/export.hpp"
#include "intake/plan.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace selvo {

struct AssistantApplied {
    std::string status;    // "✦ <style name> · " + auto-level's text
    AutoLevelResult level; // the search itself
};

// Every setting of `live` is replaced by the plan's; auto-level then levels towards the plan's
// target, or towards `target` when one is given, measuring at the rate the master will be
// delivered at in `format` (as the export does). On failure `live` holds the plan's settings
// with whatever gain auto-level had reached.
Outcome<AssistantApplied> applyAssistantPlan(const AudioBuffer& track, MasteringSettings& live,
                                             const MasteringPlan& plan, std::string_view style,
                                             std::optional<double> target = std::nullopt,
                                             const AutoLevelHooks& hooks = {},
                                             ExportFormat format = ExportFormat::Wav24);

} // namespace selvo
