#include "export/autolevel.hpp"

#include "base/format.hpp"
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "export/render.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace selvo {

namespace {
constexpr const char* kOutOfMemoryAutoLevel = "Mémoire insuffisante pour l’auto-niveau";
} // namespace

std::string autoLevelText(double I, double target, bool reached) {
    if (!reached)
        return "Auto-niveau : cible " + plainNumber(target) + " hors d’atteinte, " + fmtL(I) +
               " LUFS au plus près";
    return "Auto-niveau : " + fmtL(I) + " LUFS mesuré (cible " + plainNumber(target) + ")";
}

std::string autoLevelPassTitle(int pass) {
    return "Auto-niveau · passe " + std::to_string(pass) + "/" + std::to_string(kAutoLevelPasses);
}

std::string autoLevelPassDetail(double target) {
    std::string text(kAutoLevelPassDetail);
    return text.replace(text.find("{}"), 2, plainNumber(target));
}

double levelSlope(double gainA, double IA, double gainB, double IB) {
    const double slope = (IB - IA) / (gainB - gainA);
    return std::isfinite(slope) ? clamp(slope, kMinLevelSlope, 1.0) : 1.0;
}

bool stepTowardsTarget(MasteringSettings& s, double I, double target, double slope) {
    const double diff = target - I;
    if (!std::isfinite(diff)) return false;
    const bool on = s.lim.on;
    const double gain = s.lim.gain;
    // The maximizer gives less loudness per dB the harder it works: going down, the loudness per
    // dB grows towards 1 on the way, and a step by the slope measured where it works hard would
    // overshoot far below the target. The geometric mean with 1 lands short of it instead.
    if (diff < 0) slope = std::sqrt(slope);
    s.lim.on = true;
    s.lim.gain = clamp(s.lim.gain + diff / slope, kAutoLevelMinGain, kAutoLevelMaxGain);
    return s.lim.gain != gain || s.lim.on != on;
}

namespace {

// The gain of the next pass, from the passes so far. The maximizer only ever turns the signal it
// is given down, and never by more as its gain drops: one more dB of gain adds at most one LU, and
// a master is never louder than its input gain makes the signal before it (`preLoudness`). So the
// gain that reaches the target lies
// - at or above the gain that would reach it untouched (target - preLoudness),
// - at or above a pass under the target moved up by its whole miss,
// - at or below a pass over the target moved down by its whole miss.
// Within these bounds the step follows the loudness a dB of gain still adds where the last pass
// lies. The maximizer's work takes loudness away from what its gain gives (its deficit), and the
// more it takes, the less a dB adds: about 1 / (1 + deficit). The chord of the last two passes
// (`slope`, when `chordKnown`) tells the same from the measures, but the curve flattens as the
// maximizer works harder, so the chord overstates the slope above the passes and understates it
// below: going up the step follows the geometric mean of the two, going down the larger.
double nextPassGain(const std::vector<AutoLevelPass>& passes, double target, double preLoudness, double slope,
                    bool chordKnown) {
    double lowest = target - preLoudness, highest = kAutoLevelMaxGain;
    for (const AutoLevelPass& p : passes) {
        if (!p.on) continue;
        if (p.I < target) lowest = std::max(lowest, p.gain + (target - p.I));
        if (p.I > target) highest = std::min(highest, p.gain - (p.I - target));
    }
    const AutoLevelPass& last = passes.back();
    double gain = lowest; // after a pass without the maximizer: the gain that reaches it untouched
    if (last.on) {
        const double diff = target - last.I;
        const double deficit = std::max(0.0, preLoudness + last.gain - last.I);
        double local = clamp(1 / (1 + deficit), kMinLevelSlope, 1.0);
        if (chordKnown) local = diff > 0 ? std::sqrt(local * slope) : std::max(local, slope);
        gain = last.gain + diff / local;
    }
    // Measures a hair apart can cross the bounds: then the middle.
    gain = lowest <= highest ? clamp(gain, lowest, highest) : (lowest + highest) / 2;
    return clamp(gain, kAutoLevelMinGain, kAutoLevelMaxGain);
}

} // namespace

Outcome<AutoLevelResult> autoLevel(const AudioBuffer& track, MasteringSettings& s, double target,
                                   const AutoLevelHooks& hooks, int rate) {
    using Result = Outcome<AutoLevelResult>;
    if (track.sampleRate <= 0 || track.channels.empty()) return Result::failure("Aucune piste chargée");
    if (!std::isfinite(target)) return Result::failure("Cible de volume invalide");
    auto in = renderLimiterInput(track, s, rate, {}, hooks.stopped);
    if (!in.ok()) {
        if (in.error == kRenderStopped) return Result::failure(kAutoLevelStopped);
        if (in.error == kOutOfMemoryRender) return Result::failure(kOutOfMemoryAutoLevel);
        return Result::failure(in.error);
    }
    return autoLevel(*in.value, s, target, hooks);
}

Outcome<AutoLevelResult> autoLevel(LimiterInput& in, MasteringSettings& s, double target,
                                   const AutoLevelHooks& hooks) {
    using Result = Outcome<AutoLevelResult>;
    if (!std::isfinite(target)) return Result::failure("Cible de volume invalide");
    if (!in.chain) return Result::failure("Aucune piste chargée");
    const MasteringSettings before = s;
    try {
        AutoLevelResult r;
        r.target = target;
        double I = 0;
        for (int pass = 1; pass <= kAutoLevelPasses; ++pass) {
            if (hooks.stopped && hooks.stopped()) {
                s = before;
                return Result::failure(kAutoLevelStopped);
            }
            if (hooks.onPass) hooks.onPass(pass);
            // The pass's master is measured as it comes out (the same figure as measuring it
            // whole afterwards) and not kept.
            LoudnessMeter meter(in.sr);
            meter.reserve(in.len / static_cast<std::size_t>(meter.hop) + 1);
            runLimiterPass(in, s, [&meter](const float* L, const float* R, std::size_t, std::size_t n) {
                meter.process(L, R, n);
            });
            I = meter.integrated();
            r.passes.push_back({s.lim.gain, I, s.lim.on});

            const double diff = target - I;
            if (!std::isfinite(diff) || std::fabs(diff) < kAutoLevelTolerance) break;
            // From the second pass on, the loudness gained per dB so far is known (passes with the
            // maximizer off do not tell how it responds).
            const auto& ps = r.passes;
            const bool chordKnown = ps.size() >= 2 && ps[ps.size() - 2].on && ps.back().on;
            if (chordKnown)
                r.slope =
                    levelSlope(ps[ps.size() - 2].gain, ps[ps.size() - 2].I, ps.back().gain, ps.back().I);
            const double gain = nextPassGain(ps, target, in.loudness, r.slope, chordKnown);
            if (gain == s.lim.gain && s.lim.on) break; // held at a bound
            s.lim.on = true;
            s.lim.gain = gain;
            if (hooks.onChange) hooks.onChange(s);
        }
        // Keep the measured pass closest to the target (the last correction may be unmeasured).
        const AutoLevelPass* best = &r.passes.front();
        for (const auto& p : r.passes)
            if (std::fabs(target - p.I) < std::fabs(target - best->I)) best = &p;
        if (s.lim.gain != best->gain || s.lim.on != best->on) {
            s.lim.gain = best->gain;
            s.lim.on = best->on;
            if (hooks.onChange) hooks.onChange(s);
        }
        r.I = best->I;
        r.reached = std::fabs(target - r.I) <= kAutoLevelReached;
        r.text = autoLevelText(r.I, target, r.reached);
        return Result::success(std::move(r));
    } catch (const std::bad_alloc&) {
        s = before;
        return Result::failure(kOutOfMemoryAutoLevel);
    }
}

} // namespace selvo
