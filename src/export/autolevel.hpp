#pragma once
// Auto-level: searches the maximizer gain that brings the master to a loudness target, with up to
// four render-and-measure passes.
#include "dsp/audio_buffer.hpp"
#include "engine/settings.hpp"
#include "export/outcome.hpp"

#include <functional>
#include <string>
#include <vector>

namespace selvo {

inline constexpr int kAutoLevelPasses = 4;
inline constexpr double kAutoLevelTolerance = 0.15; // LU
inline constexpr double kAutoLevelMinGain = -12, kAutoLevelMaxGain = 24;

struct AutoLevelPass {
    double gain; // lim.gain the pass rendered with, dB
    double I;    // integrated loudness of that render, LUFS (-inf for silence)
};

struct AutoLevelResult {
    std::vector<AutoLevelPass> passes;
    double I = 0;      // the last loudness measured
    double target = 0; // LUFS
    std::string text;  // "Auto-niveau : -14.1 LUFS mesuré (cible -14)"
};

struct AutoLevelHooks {
    std::function<void(int pass)> onPass;                   // before each pass's render (1 .. 4)
    std::function<void(const MasteringSettings&)> onChange; // after each correction of lim
};

// "Auto-niveau : " + fmtL(I) + " LUFS mesuré (cible " + target + ")".
std::string autoLevelText(double I, double target);
// The overlay texts of a pass: "Auto-niveau · passe 2/4" and "Cible -14 LUFS".
std::string autoLevelPassTitle(int pass);
std::string autoLevelPassDetail(double target);

// Runs the search on the track at its own rate and changes only s.lim.on and s.lim.gain. The part
// of the chain before the maximizer's input gain is rendered once; each pass then runs only the
// maximizer over it, which gives the same samples as a full render with that pass's settings.
Outcome<AutoLevelResult> autoLevel(const AudioBuffer& track, MasteringSettings& s, double target,
                                   const AutoLevelHooks& hooks = {});

} // namespace selvo
