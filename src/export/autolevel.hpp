#pragma once
// Auto-level: searches the maximizer gain that brings the master to a loudness target, with up to
// four render-and-measure passes.
#include "base/outcome.hpp"
#include "dsp/audio_buffer.hpp"
#include "engine/settings.hpp"
#include "export/render.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

inline constexpr int kAutoLevelPasses = 4;
inline constexpr double kAutoLevelTolerance = 0.05; // LU: a pass this close ends the search
inline constexpr double kAutoLevelReached = 0.1;    // LU: closer than this, the target is reached
inline constexpr double kAutoLevelMinGain = kLimGainMin, kAutoLevelMaxGain = kLimGainMax;

struct AutoLevelPass {
    double gain; // lim.gain the pass rendered with, dB
    double I;    // integrated loudness of that render, LUFS (-inf for silence)
    bool on;     // lim.on the pass rendered with
};

struct AutoLevelResult {
    std::vector<AutoLevelPass> passes;
    double I = 0;         // loudness of the pass whose gain was kept (the one closest to the target)
    bool reached = false; // |I - target| <= kAutoLevelReached
    double slope = 1;     // levelSlope of the last two passes (1 with a single pass)
    double target = 0;    // LUFS
    std::string text;     // "Auto-niveau : -14.1 LUFS mesuré (cible -14)"
};

struct AutoLevelHooks {
    std::function<void(int pass)> onPass;                   // before each pass's render (1 .. 4)
    std::function<void(const MasteringSettings&)> onChange; // after each correction of lim
    // Asked during the render and before each pass: true ends the search, which then fails with
    // kAutoLevelStopped and leaves the settings as they were.
    StopQuestion stopped{};
};
inline constexpr const char* kAutoLevelStopped = "Auto-niveau interrompu";

// "Auto-niveau : " + fmtL(I) + " LUFS mesuré (cible " + target + ")"; when the target was out of
// reach: "Auto-niveau : cible " + target + " hors d’atteinte, " + fmtL(I) + " LUFS au plus près".
std::string autoLevelText(double I, double target, bool reached = true);
// The overlay texts of a pass: "Auto-niveau · passe 2/4" and "Cible -14 LUFS" (the detail is
// kAutoLevelPassDetail with the target in place of "{}").
std::string autoLevelPassTitle(int pass);
inline constexpr std::string_view kAutoLevelPassDetail = "Cible {} LUFS";
std::string autoLevelPassDetail(double target);

// One step of the search towards `target` from a master measured at `I`: the maximizer on, its
// gain moved by the miss over `slope` (LU of loudness per dB of gain; going down, over the geometric
// mean of `slope` and 1) within the gain range.
// False when nothing changed (the gain held at a bound, or a miss that is not a number).
bool stepTowardsTarget(MasteringSettings& s, double I, double target, double slope = 1);
// The loudness gained per dB of maximizer gain between two measured masters, bounded to
// kMinLevelSlope..1: a maximizer working hard turns the master down almost as much as its
// gain pushes it up, so stepping by the miss alone would crawl towards the target.
inline constexpr double kMinLevelSlope = 0.1;
double levelSlope(double gainA, double IA, double gainB, double IB);

// Runs the search on the track at `rate` (0: its own; an export passes its output rate, so that
// the loudness measured is the delivered master's) and changes only s.lim.on and s.lim.gain. The
// gain kept is that of the measured pass closest to the target: never one left unmeasured. The part
// of the chain before the maximizer's input gain is rendered once; each pass then runs only the
// maximizer over it, which gives the same samples as a full render with that pass's settings.
Outcome<AutoLevelResult> autoLevel(const AudioBuffer& track, MasteringSettings& s, double target,
                                   const AutoLevelHooks& hooks = {}, int rate = 0);
// The same search over a chain already rendered up to the maximizer with `s` (sameBeforeLimiter):
// the caller keeps `in`, and an export with the settings found starts from it.
Outcome<AutoLevelResult> autoLevel(LimiterInput& in, MasteringSettings& s, double target,
                                   const AutoLevelHooks& hooks = {});

} // namespace selvo
