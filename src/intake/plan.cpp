/*
 * Turns a track's measurements into complete mastering settings, with a note for each decision.
 * `buildPlan` starts from the default settings, then sets EQ, compression, saturation and stereo
 * width from the style's recipe, adjusted to the track. A correction for generated music comes
 * after these because it modifies the values they chose. The limiter and the loudness target close
 * the plan.
 */
#include "intake/plan.hpp"

#include "base/format.hpp"
#include "dsp/db.hpp"
#include "intake/genre.hpp"

#include <cmath>

namespace selvo {

double r1(double x) {
    return roundHalfUp(10 * x) / 10;
}

namespace {

std::string whole(double x) {
    return plainNumber(x);
}

// One decimal, "+" before a positive value.
std::string signedText(double x, int decimals) {
    return (x > 0 ? "+" : "") + toFixed(x, decimals);
}

// The three forms of a band's note: balanced, raised, lowered.
std::string say(double g, std::string_view name, std::string_view more, std::string_view less) {
    // The gains passed in are already rounded to a tenth, so this covers up to ±0.2 dB. Such a
    // gain still applies to the band; only the wording calls it balanced.
    if (std::fabs(g) < 0.3) return std::string(name) + " déjà équilibré(e)s pour le style";
    if (g > 0) return "+" + toFixed(g, 1) + " dB — " + std::string(more);
    return toFixed(g, 1) + " dB — " + std::string(less);
}

} // namespace

MasteringPlan buildPlan(const TrackAnalysis& a, std::string_view style, double intensity,
                        Destination destination, bool generated) {
    const StyleProfile* found = findGenre(style);
    const StyleProfile& G = found ? *found : GENRES().front();
    MasteringPlan plan;
    MasteringSettings& s = plan.state;
    // `s` refers to the plan's own state, so fields not assigned below keep their defaults.
    s = DEFAULT();
    auto& notes = plan.notes;
    auto& bands = s.eq.bands;

    // EQ part of the way towards the style's curve.
    auto eqg = [&](double d) { return r1(clamp(d * intensity, -3, 3)); };
    // One shelf serves both sub and low, so it follows the mean of their two gaps. With trap's
    // targets of 5 and 4.5 against measured 2 and 3.5, the gaps 3 and 1 average 2 dB, and
    // intensity 0.65 gives +1.3 dB.
    const double diffBass = ((G.curve.sub - a.rel.sub) + (G.curve.low - a.rel.low)) / 2;
    bands[0].f = G.shelf;
    bands[0].g = eqg(diffBass);
    bands[1].f = 250;
    bands[1].q = 0.9;
    bands[1].g = eqg(G.curve.lowmid - a.rel.lowmid);
    bands[2].f = 1200;
    bands[2].q = 0.8;
    // The style curve has no entry for this band, so it stays flat.
    bands[2].g = 0;
    bands[3].f = 4000;
    bands[3].q = 0.8;
    bands[3].g = eqg(G.curve.himid - a.rel.himid);
    bands[4].f = 11000;
    bands[4].g = eqg(G.curve.air - a.rel.air);
    s.eq.hpf = G.hpf;
    // Only styles that want little sub get the higher cut, and only when the track exceeds their
    // target by more than 4 dB. Rock, at -2, moves from 35 to 45 Hz once the measured sub passes
    // +2.
    if (a.rel.sub > G.curve.sub + 4 && G.curve.sub < 0) s.eq.hpf = std::max(G.hpf, 45.0);

    notes.push_back({"Basses",
                     "Shelf " + whole(G.shelf) + " Hz : " +
                         say(bands[0].g, "Basses", "le morceau manque de poids dans le grave",
                             "trop de grave, on dégage le bas"),
                     "écart mesuré " + signedText(-diffBass, 1) + " dB vs. la référence"});
    notes.push_back({"Bas-médiums",
                     "250 Hz : " + say(bands[1].g, "Bas-médiums", "plus de corps et de chaleur",
                                       "on retire l'aspect boueux / carton"),
                     std::nullopt});
    notes.push_back(
        {"Présence",
         "4 kHz : " + say(bands[3].g, "Présence", "voix et attaques plus en avant", "on adoucit la dureté"),
         std::nullopt});
    notes.push_back({"Air",
                     "Shelf 11 kHz : " + say(bands[4].g, "Aigus", "plus d'ouverture et de brillance",
                                             "aigus un peu trop agressifs, on les calme"),
                     std::nullopt});
    notes.push_back(
        {"Coupe-bas",
         whole(s.eq.hpf) + " Hz" + (s.eq.hpf >= 40 ? " — retire le grondement inutile pour ce style" : ""),
         std::nullopt});

    // Compression: a level 5 dB above the loud passages loses `glue` dB at the ratio (hard knee).
    double ratio = G.ratio;
    // The factor runs from 0.84 at intensity 0.4 to 1.14 at 0.9, and is 0.99 at 0.65.
    double glue = G.glue * (0.6 + 0.6 * intensity);
    const bool squashed = a.crest < 8;
    if (squashed) {
        ratio = std::min(ratio, 1.5);
        glue *= 0.4;
    }
    // A level x dB over the threshold loses x × (1 - 1/ratio), so this solves for the x that loses
    // `glue`. Trap at intensity 0.65 has glue 2.475 and ratio 2.5, hence x = 4.125; with loud
    // passages at -12 dB the threshold is -11.1. The ratio must stay above 1 or the division
    // breaks down; the table's lowest is 1.3.
    const double thr = r1(clamp(a.loud + 5 - glue / (1 - 1 / ratio), -40, -2));
    s.comp.on = true;
    s.comp.thr = thr;
    s.comp.ratio = ratio;
    s.comp.atk = G.atk;
    s.comp.rel = G.rel;
    s.comp.knee = G.knee;
    s.comp.makeup = 0;
    notes.push_back(
        {"Compression",
         "Seuil " + toFixed(thr, 1) + " dB · " + toFixed(ratio, 1) + ":1 · attaque " + whole(G.atk) +
             " ms · relâche " + whole(G.rel) + " ms",
         squashed ? "morceau déjà très compressé (crête " + toFixed(a.crest, 1) + " dB) : compression allégée"
                  : "environ " + toFixed(glue, 1) + " dB de « colle » sur les passages forts"});

    if (G.sat) {
        const double k = squashed ? 0.5 : 1;
        s.sat.on = true;
        // Trap's 30 % becomes 30 at intensity 0.65, or 15 when the track is already squashed.
        s.sat.drive = roundHalfUp(G.sat->drive * k * (0.6 + 0.6 * intensity));
        s.sat.mix = G.sat->mix;
        notes.push_back({"Saturation", "Drive " + whole(s.sat.drive) + " % · mix " + whole(s.sat.mix) + " %",
                         "densité et harmoniques type bande"});
    } else {
        s.sat.on = false;
        notes.push_back({"Saturation", "Désactivée", "on préserve la transparence et les transitoires"});
    }

    double w = G.width;
    std::string reason = "largeur typique du style";
    // Low correlation is tested first, so a track that meets both conditions is narrowed, not
    // widened.
    if (a.corr < 0.25) {
        w = std::min(w, 90.0);
        reason = "image déjà très large (corrélation " + toFixed(a.corr, 2) +
                 ") : on resserre pour la compatibilité mono";
    } else if (a.side < -18 && w > 100) {
        w = std::min(120.0, w + 5);
        reason = "mix assez étroit : on ouvre un peu";
    }
    s.width.on = true;
    s.width.w = w;
    notes.push_back({"Stéréo", "Largeur " + whole(w) + " %", reason});

    // Generated music: hard metallic highs, blurred low mids, unstable stereo.
    if (generated) {
        // Scales the cuts so that intensity 0.65 applies them as written.
        const double k = intensity / 0.65;
        bands[1].f = 300;
        // Taking the minimum with 0 discards any boost chosen earlier before cutting. In the
        // presence band below, +1.2 dB becomes -1.5 at k = 1, while -2.5 would reach -4 and is
        // held at -3.5.
        bands[1].g = r1(clamp(std::min(bands[1].g, 0.0) - 0.8 * k, -3, 3));
        bands[3].f = 3500;
        bands[3].q = 1.2;
        bands[3].g = r1(clamp(std::min(bands[3].g, 0.0) - 1.5 * k, -3.5, 3));
        bands[4].f = 12000;
        bands[4].g = r1(clamp(std::min(bands[4].g, 0.0) - 1, -3.5, 0));
        s.eq.hpf = std::max(s.eq.hpf, 30.0);
        // Halves the drive already reduced for a squashed track: 15 becomes 8.
        if (s.sat.on) s.sat.drive = roundHalfUp(s.sat.drive / 2);
        s.width.w = std::min(s.width.w, 98.0);
        s.comp.atk += 10;
        notes.push_back(
            {"Source IA",
             "Dureté 3,5 kHz " + toFixed(bands[3].g, 1) + " dB · bas-médiums " + toFixed(bands[1].g, 1) +
                 " dB · air " + toFixed(bands[4].g, 1) + " dB",
             "adoucit les aigus métalliques et le flou typiques de Suno / Udio ; saturation réduite et "
             "stéréo resserrée pour ne pas accentuer les artefacts"});
    }

    // Streaming only lowers a target: trap goes from -9 to -14, while classical keeps its -18.
    plan.target = destination == Destination::stream ? std::min(-14.0, G.lufs) : G.lufs;
    s.lim.on = true;
    // The limiter adds no gain here; the loudness goal travels separately in `plan.target`.
    s.lim.gain = 0;
    s.lim.ceiling = -1;
    s.lim.rel = G.limRel;
    notes.push_back({"Maximizer",
                     "Cible " + whole(plan.target) + " LUFS · plafond \u22121.0 dBTP · relâche " +
                         whole(G.limRel) + " ms",
                     destination == Destination::stream
                         ? "niveau optimal pour Spotify / YouTube (pas de réduction par la plateforme)"
                         : "niveau de référence pour le style (source : " + fmtL(a.I) + " LUFS)"});
    return plan;
}

} // namespace selvo
