#pragma once
// The mastering plan: complete settings, a loudness target and French notes explaining each
// decision, built from a track's analysis, a style and the assistant's three options.
#include "engine/settings.hpp"
#include "intake/analysis.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

struct PlanNote {
    std::string title;
    std::string text;
    std::optional<std::string> detail; // the explanation, on its own line below the text
};

struct MasteringPlan {
    MasteringSettings state;     // a fresh default record with the plan's values written into it
    std::vector<PlanNote> notes; // 9, or 10 with a generated source
    double target = 0;           // LUFS, for auto-level
};

// Loudness destination: the style's own level or the streaming level.
enum class Destination { genre, stream };

// The three intensities of the assistant ("Légère", "Standard", "Appuyée").
inline constexpr double INTENSITIES[] = {0.4, 0.65, 0.9};

// `style` must be a key of GENRES(); an unknown key gives the first style's plan.
MasteringPlan buildPlan(const TrackAnalysis& a, std::string_view style, double intensity,
                        Destination destination, bool generated);

// x rounded to one decimal, halves upward (also for negatives: -0.25 gives -0.2).
double r1(double x);

} // namespace selvo
