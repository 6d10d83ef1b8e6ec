/*
 * Follows buildPlan from a measured track, a style, an intensity, a destination and a
 * generated-source flag to the settings, loudness target and French notes it returns. One track is
 * worked through in full, first as a studio recording and then as a generated one; the other tests
 * change a single measurement or argument to reach a limit or a branch. Notes are looked up by
 * position: four equaliser notes, low cut, compression, saturation, stereo, then the maximizer
 * last. Adding or moving a note therefore breaks tests that have nothing to do with it.
 */
#include "intake/plan.hpp"

#include "intake/genre.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace selvo {
namespace {

// The studio track of the worked example.
TrackAnalysis studioTrack() {
    // Tests copy this track and overwrite one or two fields, so a changed value here shifts the
    // expected results across the file. The loud value of -10.2 feeds the compressor threshold,
    // while I, -12.3, is the source level quoted in the maximizer note.
    TrackAnalysis a;
    a.rel = {0, 2, 1, 0, 1, -4};
    a.crest = 9;
    a.loud = -10.2;
    a.corr = 0.6;
    a.side = -12;
    a.I = -12.3;
    a.bpm = 110;
    a.clarity = 0.5;
    a.lra = 5;
    return a;
}

struct NoteText {
    std::string title, text, detail;
};

// Compares count, order and wording. An absent detail is treated as an empty string, so the
// expected side writes "" for a note without one.
void expectNotes(const MasteringPlan& p, const std::vector<NoteText>& expected) {
    ASSERT_EQ(p.notes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(p.notes[i].title, expected[i].title);
        EXPECT_EQ(p.notes[i].text, expected[i].text);
        EXPECT_EQ(p.notes[i].detail.value_or(""), expected[i].detail);
    }
}

const NoteText kCompression{"Compression", "Seuil -10.1 dB · 2.0:1 · attaque 30 ms · relâche 200 ms",
                            "environ 2.5 dB de « colle » sur les passages forts"};
const NoteText kMaximizer{"Maximizer", "Cible -10 LUFS · plafond \u22121.0 dBTP · relâche 100 ms",
                          "niveau de référence pour le style (source : -12.3 LUFS)"};

TEST(BuildPlan, WorkedExample) {
    const MasteringPlan p = buildPlan(studioTrack(), "pop", 0.65, Destination::genre, false);
    const auto& b = p.state.eq.bands;
    const MasteringSettings d = DEFAULT();
    struct Band {
        double f, g, q;
    };
    // Gains are the gap to the style curve times the intensity, rounded to one decimal. For the
    // 250 Hz band the curve asks for 0.5 and the track measures 1, so (0.5 - 1) x 0.65 = -0.325
    // becomes -0.3. The two shelves keep the default Q, while the three bells get their own. The
    // 1200 Hz band stays at 0 dB and has no note in the list below.
    const Band expected[] = {{100, 0.8, d.eq.bands[0].q},
                             {250, -0.3, 0.9},
                             {1200, 0, 0.8},
                             {4000, -1.0, 0.8},
                             {11000, 1.3, d.eq.bands[4].q}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(b[i].f, expected[i].f);
        EXPECT_NEAR(b[i].g, expected[i].g, 1e-12);
        EXPECT_EQ(b[i].q, expected[i].q);
        EXPECT_EQ(b[i].type, d.eq.bands[i].type);
    }
    EXPECT_TRUE(p.state.eq.on);
    EXPECT_EQ(p.state.eq.hpf, 28);
    EXPECT_EQ(p.state.input, 0);
    // Compared field by field because the threshold is calculated and needs a tolerance; the
    // saturation, width and limiter settings below are compared whole and exactly.
    const CompSettings comp{true, -10.1, 2, 30, 200, 8, 0};
    EXPECT_NEAR(p.state.comp.thr, comp.thr, 1e-12);
    EXPECT_EQ(p.state.comp.ratio, comp.ratio);
    EXPECT_EQ(p.state.comp.atk, comp.atk);
    EXPECT_EQ(p.state.comp.rel, comp.rel);
    EXPECT_EQ(p.state.comp.knee, comp.knee);
    EXPECT_EQ(p.state.comp.makeup, 0);
    EXPECT_TRUE(p.state.comp.on);
    EXPECT_EQ(p.state.sat, (SatSettings{true, 15, 30}));
    EXPECT_EQ(p.state.width, (WidthSettings{true, 106}));
    EXPECT_EQ(p.state.lim, (LimSettings{true, 0, -1, 100}));
    EXPECT_EQ(p.target, -10);

    expectNotes(p, {
                       {"Basses", "Shelf 100 Hz : +0.8 dB — le morceau manque de poids dans le grave",
                        "écart mesuré -1.3 dB vs. la référence"},
                       {"Bas-médiums", "250 Hz : -0.3 dB — on retire l'aspect boueux / carton", ""},
                       {"Présence", "4 kHz : -1.0 dB — on adoucit la dureté", ""},
                       {"Air", "Shelf 11 kHz : +1.3 dB — plus d'ouverture et de brillance", ""},
                       {"Coupe-bas", "28 Hz", ""},
                       kCompression,
                       {"Saturation", "Drive 15 % · mix 30 %", "densité et harmoniques type bande"},
                       {"Stéréo", "Largeur 106 %", "largeur typique du style"},
                       kMaximizer,
                   });
}

TEST(BuildPlan, WorkedExampleWithGeneratedSource) {
    const MasteringPlan studio = buildPlan(studioTrack(), "pop", 0.65, Destination::genre, false);
    const MasteringPlan p = buildPlan(studioTrack(), "pop", 0.65, Destination::genre, true);
    const auto& b = p.state.eq.bands;
    EXPECT_EQ(b[1].f, 300);
    // Starting from the studio gain of -0.3 dB, the generated source lowers this band by another
    // 0.8 dB. The 4 kHz band likewise goes from -1.0 to -2.5 dB, and the air shelf turns from a
    // 1.3 dB boost into a 1.0 dB cut.
    EXPECT_NEAR(b[1].g, -1.1, 1e-12);
    EXPECT_EQ(b[1].q, 0.9);
    EXPECT_EQ(b[3].f, 3500);
    EXPECT_NEAR(b[3].g, -2.5, 1e-12);
    EXPECT_EQ(b[3].q, 1.2);
    EXPECT_EQ(b[4].f, 12000);
    EXPECT_NEAR(b[4].g, -1.0, 1e-12);
    EXPECT_EQ(p.state.eq.hpf, 30);
    EXPECT_EQ(p.state.sat.drive, 8); // 15 / 2 = 7.5 rounds up
    EXPECT_EQ(p.state.width.w, 98);
    EXPECT_EQ(p.state.comp.atk, 40);

    ASSERT_EQ(p.notes.size(), 10u);
    for (std::size_t i = 1; i <= 5; ++i) { // notes 2 to 6 keep the values they were written with
        // These notes can differ from the final state: the second still says 250 Hz and -0.3 dB
        // although the band now sits at 300 Hz and -1.1 dB, and the compression note still gives
        // an attack of 30 ms instead of 40. The extra note checked below reports the corrected
        // gains.
        EXPECT_EQ(p.notes[i].text, studio.notes[i].text);
        EXPECT_EQ(p.notes[i].detail, studio.notes[i].detail);
    }
    EXPECT_EQ(p.notes[8].title, "Source IA");
    EXPECT_EQ(p.notes[8].text, "Dureté 3,5 kHz -2.5 dB · bas-médiums -1.1 dB · air -1.0 dB");
    EXPECT_EQ(
        p.notes[8].detail.value_or(""),
        "adoucit les aigus métalliques et le flou typiques de Suno / Udio ; saturation réduite et stéréo "
        "resserrée pour ne pas accentuer les artefacts");
    EXPECT_EQ(p.notes[9].title, "Maximizer");
}

// A bell band's gain g comes from eqg(curve - rel): pop's lowmid curve is 0.5, intensity 1 is not
// one of the three but keeps the arithmetic plain here.
TEST(BuildPlan, BandNoteFormsAroundThreeTenths) {
    struct Case {
        double lowmid; // measured rel.lowmid
        const char* text;
    };
    // At full intensity the gain is 0.5 minus the measured value. A result of 0.3 either way
    // already counts as a correction, 0.2 reads as balanced, and a measured -10 asks for 10.5 dB
    // but is held at 3.0.
    const Case cases[] = {
        {0.2, "250 Hz : +0.3 dB — plus de corps et de chaleur"},
        {0.8, "250 Hz : -0.3 dB — on retire l'aspect boueux / carton"},
        {0.3, "250 Hz : Bas-médiums déjà équilibré(e)s pour le style"},
        {0.7, "250 Hz : Bas-médiums déjà équilibré(e)s pour le style"},
        {0.5, "250 Hz : Bas-médiums déjà équilibré(e)s pour le style"},
        {-10, "250 Hz : +3.0 dB — plus de corps et de chaleur"},
    };
    for (const Case& c : cases) {
        TrackAnalysis a = studioTrack();
        a.rel.lowmid = c.lowmid;
        const MasteringPlan p = buildPlan(a, "pop", 1.0, Destination::genre, false);
        EXPECT_EQ(p.notes[1].text, c.text) << c.lowmid;
    }
}

TEST(BuildPlan, StyleGainsStayWithinThreeDecibels) {
    TrackAnalysis a = studioTrack();
    for (double extreme : {-40.0, 40.0}) {
        a.rel = {extreme, extreme, extreme, 0, extreme, extreme};
        for (const auto& g : GENRES())
            for (bool generated : {false, true}) {
                const MasteringPlan p = buildPlan(a, g.key, 0.9, Destination::genre, generated);
                const auto& b = p.state.eq.bands;
                // The 3 dB limit applies to the style correction; the adjustment for a generated
                // source comes on top and may take a band to 3.5 dB.
                for (const auto& band : b) EXPECT_LE(std::fabs(band.g), generated ? 3.5 : 3.0) << g.key;
                if (generated) {
                    // Holds even for a measured -40, where the style alone would ask for a boost:
                    // with a generated source the low-mid and presence bands must still end as
                    // cuts.
                    EXPECT_LT(b[1].g, 0);
                    EXPECT_GE(b[1].g, -3);
                    EXPECT_LT(b[3].g, 0);
                    EXPECT_LE(b[4].g, -1);
                }
            }
    }
}

TEST(BuildPlan, SquashedEdm) {
    TrackAnalysis a = studioTrack();
    a.crest = 6.25;
    const MasteringPlan p = buildPlan(a, "edm", 0.65, Destination::genre, false);
    EXPECT_EQ(p.state.comp.ratio, 1.5);
    // A squashed track gets 0.4 of the usual glue: 3 x 0.99 x 0.4 = 1.188 dB. At 1.5:1 that needs
    // 1.188 / (1/3) = 3.564 dB above the threshold, so -10.2 + 5 - 3.564 = -8.764, rounded to
    // -8.8.
    const double glue = 3 * 0.99 * 0.4;
    EXPECT_NEAR(p.state.comp.thr, r1(-10.2 + 5 - glue / (1 - 1 / 1.5)), 1e-12);
    EXPECT_EQ(p.state.sat.drive, 12); // 25 × 0.5 × 0.99 = 12.375
    EXPECT_EQ(p.notes[5].text, "Seuil -8.8 dB · 1.5:1 · attaque 10 ms · relâche 100 ms");
    EXPECT_EQ(p.notes[5].detail.value_or(""),
              "morceau déjà très compressé (crête 6.3 dB) : compression allégée");
}

TEST(BuildPlan, SilentTrack) {
    TrackAnalysis a;
    a.rel = {-21.24, -16.02, -9.13, 0, 9.00, 15.03};
    a.crest = -40;
    a.side = -200;
    a.corr = 0;
    a.loud = -70;
    a.I = -std::numeric_limits<double>::infinity();
    const MasteringPlan p = buildPlan(a, "pop", 0.65, Destination::genre, false);
    // With loud at -70 the threshold formula would end below -65, so the expected value is the
    // lower limit of the setting.
    EXPECT_EQ(p.state.comp.thr, -40);
    // A source level of minus infinity has to appear as a dash, not as a printed infinity.
    EXPECT_EQ(p.notes.back().detail.value_or(""), "niveau de référence pour le style (source : — LUFS)");
}

TEST(BuildPlan, LowCut) {
    struct Case {
        const char* style;
        double sub;
        const char* text;
    };
    // The two classical rows show the raise: the cut moves from 25 to 45 Hz as the measured sub
    // goes from -0.5 to 0.5. The acoustic row keeps the explanatory text at 40 Hz although its sub
    // is low, so that text does not depend on a raise.
    const Case cases[] = {
        {"classical", 0.5, "45 Hz — retire le grondement inutile pour ce style"},
        {"classical", -0.5, "25 Hz"},
        {"rock", 3, "45 Hz — retire le grondement inutile pour ce style"},
        {"acoustic", -5, "40 Hz — retire le grondement inutile pour ce style"},
        {"trap", 20, "20 Hz"}, // curve.sub above 0: no raise
    };
    for (const Case& c : cases) {
        TrackAnalysis a = studioTrack();
        a.rel.sub = c.sub;
        const MasteringPlan p = buildPlan(a, c.style, 0.65, Destination::genre, false);
        EXPECT_EQ(p.notes[4].text, c.text) << c.style << " " << c.sub;
    }
}

TEST(BuildPlan, StreamingTargets) {
    for (const auto& g : GENRES()) {
        const MasteringPlan p = buildPlan(studioTrack(), g.key, 0.65, Destination::stream, false);
        const double expected = g.key == "classical" ? -18 : -14;
        EXPECT_EQ(p.target, expected) << g.key;
        EXPECT_EQ(p.notes.back().detail.value_or(""),
                  "niveau optimal pour Spotify / YouTube (pas de réduction par la plateforme)");
        // For the genre destination the target is the style's own loudness from the table, with no
        // streaming level involved.
        EXPECT_EQ(buildPlan(studioTrack(), g.key, 0.65, Destination::genre, false).target, g.lufs);
    }
}

TEST(BuildPlan, Width) {
    struct Case {
        const char* style;
        double corr, side, width;
        const char* reason;
    };
    // Low correlation is decided first: the first row is also narrow by its side level, yet it is
    // tightened to 90 and not opened. The trap row at -25 shows that a style whose width is not
    // above 100 is not widened either. Printed correlations round halves away from zero, so -0.125
    // reads -0.13.
    const Case cases[] = {
        {"edm", 0.1, -25, 90,
         "image déjà très large (corrélation 0.10) : on resserre pour la compatibilité mono"},
        {"trap", -0.125, -12, 90,
         "image déjà très large (corrélation -0.13) : on resserre pour la compatibilité mono"},
        {"edm", 0.8, -25, 117, "mix assez étroit : on ouvre un peu"},
        {"trap", 0.8, -25, 100, "largeur typique du style"}, // width not above 100: unchanged
        {"rock", 0.8, -12, 105, "largeur typique du style"},
    };
    for (const Case& c : cases) {
        TrackAnalysis a = studioTrack();
        a.corr = c.corr;
        a.side = c.side;
        const MasteringPlan p = buildPlan(a, c.style, 0.65, Destination::genre, false);
        EXPECT_EQ(p.state.width.w, c.width) << c.style;
        EXPECT_EQ(p.notes[7].detail.value_or(""), c.reason) << c.style;
    }
}

TEST(BuildPlan, StylesWithoutSaturation) {
    for (const char* style : {"acoustic", "classical"})
        for (bool generated : {false, true}) {
            const MasteringPlan p = buildPlan(studioTrack(), style, 0.65, Destination::genre, generated);
            // The module is switched off but still carries drive 25 and mix 50. The
            // generated-source flag must not halve that drive, as it does for a style that uses
            // saturation.
            EXPECT_EQ(p.state.sat, (SatSettings{false, 25, 50})) << style;
            EXPECT_EQ(p.notes[6].text, "Désactivée");
            EXPECT_EQ(p.notes[6].detail.value_or(""), "on préserve la transparence et les transitoires");
        }
}

TEST(Rounding, OneDecimalHalvesUpward) {
    // Halves move toward plus infinity, so -0.25 becomes -0.2; std::round on the scaled value
    // would give -0.3 and shift negative gains by a tenth.
    EXPECT_EQ(r1(-0.25), -0.2);
    EXPECT_EQ(r1(0.25), 0.3);
    EXPECT_EQ(r1(0.8125), 0.8);
}

} // namespace
} // namespace selvo
