#include "export/autolevel.hpp"

#include "base/format.hpp"
#include "dsp/channel_mix.hpp"
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "engine/chain.hpp"
#include "export/offline_chain.hpp"
#include "export/render.hpp"

#include <cmath>
#include <new>

namespace selvo {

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
    return "Cible " + plainNumber(target) + " LUFS";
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

Outcome<AutoLevelResult> autoLevel(const AudioBuffer& track, MasteringSettings& s, double target,
                                   const AutoLevelHooks& hooks, int rate) {
    using Result = Outcome<AutoLevelResult>;
    if (track.sampleRate <= 0 || track.channels.empty()) return Result::failure("Aucune piste chargée");
    if (!std::isfinite(target)) return Result::failure("Cible de volume invalide");
    const int sr = offlineRate(track, rate);
    try {
        auto start = offlineChain(track, s, sr);
        if (!start.ok()) return Result::failure(start.error);
        const AudioBuffer& input = start.value->input(track);
        // Everything before limIn does not depend on lim.on or lim.gain: render it once.
        Chain& chain = *start.value->chain;
        const std::size_t lat = start.value->lat;
        const std::size_t len = input.frames();
        const std::size_t total = len + lat;
        SampleVector preL(total), preR(total); // every frame is written below
        float inL[kQuantum], inR[kQuantum];
        for (std::size_t pos = 0; pos < total; pos += kQuantum) {
            const auto n = static_cast<int>(std::min<std::size_t>(kQuantum, total - pos));
            mixToStereo(input, pos, static_cast<std::size_t>(n), inL, inR);
            processToLimIn(chain, inL, inR, preL.data() + pos, preR.data() + pos, n);
        }

        AutoLevelResult r;
        r.target = target;
        double I = 0;
        for (int pass = 1; pass <= kAutoLevelPasses; ++pass) {
            if (hooks.onPass) hooks.onPass(pass);
            applyTo(chain, s);
            resetLimStage(chain);
            // The pass's master is measured as it comes out (the same figure as measuring it
            // whole afterwards) and not kept.
            LoudnessMeter meter(sr);
            meter.reserve(len / static_cast<std::size_t>(meter.hop) + 1);
            float oL[kQuantum], oR[kQuantum];
            for (std::size_t pos = 0; pos < total; pos += kQuantum) {
                const auto n = static_cast<int>(std::min<std::size_t>(kQuantum, total - pos));
                processLimStage(chain, preL.data() + pos, preR.data() + pos, oL, oR, n);
                const AlignedPart a = alignedPart(pos, n, lat, len);
                if (a.count > 0) meter.process(oL + a.skip, oR + a.skip, a.count);
            }
            I = meter.integrated();
            r.passes.push_back({s.lim.gain, I, s.lim.on});

            const double diff = target - I;
            if (!std::isfinite(diff) || std::fabs(diff) < kAutoLevelTolerance) break;
            // From the second pass on, the step follows the loudness gained per dB so far
            // (passes with the maximizer off do not tell how it responds).
            const auto& ps = r.passes;
            if (ps.size() >= 2 && ps[ps.size() - 2].on && ps.back().on)
                r.slope =
                    levelSlope(ps[ps.size() - 2].gain, ps[ps.size() - 2].I, ps.back().gain, ps.back().I);
            const bool moved = stepTowardsTarget(s, I, target, r.slope);
            if (hooks.onChange) hooks.onChange(s);
            if (!moved) break; // held at a bound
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
        return Result::failure("Mémoire insuffisante pour l’auto-niveau");
    }
}

} // namespace selvo
