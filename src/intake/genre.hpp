#pragma once
// Style detection: the seven style profiles and the ranking of a track against them.
#include "intake/analysis.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace selvo {

// A feature's centre and tolerance.
struct Feature {
    double c, s;
};

// Target balance of the recipe, dB relative to `mid`.
struct Curve {
    double sub, low, lowmid, himid, air;
};

// Tape saturation of the recipe, percent.
struct SatRecipe {
    double drive, mix;
};

struct StyleProfile {
    std::string_view key;
    std::string_view name; // shown on screen
    // Detection.
    std::vector<double> bpm; // typical tempos; empty for none
    Feature sub, low, crest, lra, clar, himid;
    // Recipe, read by the plan.
    double lufs;
    Curve curve;
    double shelf, hpf, ratio, atk, rel, glue, knee;
    std::optional<SatRecipe> sat;
    double width, limRel;
};

// The styles in table order (the order decides ties).
const std::vector<StyleProfile>& GENRES();
// The profile with that key, or nullptr.
const StyleProfile* findGenre(std::string_view key);

struct GenreScore {
    std::string_view key;
    double p; // probability, the seven sum to 1
};
using Ranking = std::vector<GenreScore>;

// Score of one style before the softmax (feature terms plus the tempo or clarity term).
double genreScore(const StyleProfile& g, const TrackAnalysis& a);
// The tempo term of a style with typical tempos, -4.5 … 0.
double tempoTerm(const StyleProfile& g, double bpm);
// All seven styles, highest probability first; equal probabilities keep the table order.
Ranking detectGenre(const TrackAnalysis& a);

} // namespace selvo
