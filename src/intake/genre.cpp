/*
 * Ranks a track against a fixed table of style profiles. Each profile gets a score of zero or
 * less, built from penalties for the distance between measured features and the profile's centres,
 * plus a tempo penalty. `detectGenre` then turns the scores into probabilities and sorts them. The
 * same table also carries the recipe values that a mastering plan reads through `findGenre`.
 */
#include "intake/genre.hpp"

#include <algorithm>
#include <cmath>

namespace selvo {

// Rows are filled by position, so they must follow the field order of StyleProfile; two swapped
// numbers would still compile. The table is built on the first call and lives until the program
// ends, which keeps the pointers from `findGenre` valid.
const std::vector<StyleProfile>& GENRES() {
    // clang-format off
    static const std::vector<StyleProfile> table{
        {"trap", "Rap / Trap", {70, 140, 150},
         {5, 3}, {4, 3}, {10, 2.5}, {4, 3}, {0.45, 0.25}, {-1.5, 2.5},
         -9, {5, 4.5, 0, -1, -3}, 70, 20, 2.5, 15, 120, 2.5, 6, SatRecipe{30, 35}, 100, 80},
        {"edm", "Électro / House", {124, 128, 174},
         {4, 3}, {4, 3}, {8.5, 2}, {3.5, 2.5}, {0.6, 0.2}, {0, 2.5},
         -8, {4, 4.5, -0.5, 0, -1.5}, 80, 22, 3, 10, 100, 3, 6, SatRecipe{25, 30}, 112, 60},
        {"pop", "Pop", {100, 118},
         {1.5, 3}, {3, 3}, {11, 2.5}, {5, 3}, {0.45, 0.25}, {-0.5, 2.5},
         -10, {1.5, 3, 0.5, -0.5, -2}, 100, 28, 2, 30, 200, 2.5, 8, SatRecipe{15, 30}, 106, 100},
        {"rock", "Rock / Metal", {120, 150, 170},
         {-2, 3}, {2, 3}, {11, 2.5}, {5, 3}, {0.4, 0.25}, {1, 2.5},
         -9, {-2, 2, 1, 0.5, -2.5}, 100, 35, 2, 25, 180, 2, 8, SatRecipe{25, 30}, 105, 120},
        {"rnb", "R&B / Soul", {70, 90},
         {3, 3}, {4, 3}, {12, 2.5}, {6, 3}, {0.4, 0.25}, {-1, 2.5},
         -11, {3, 4, 0.5, -1, -2}, 90, 24, 1.8, 35, 250, 2, 10, SatRecipe{25, 40}, 104, 150},
        {"acoustic", "Acoustique / Folk", {90, 110},
         {-5, 3}, {1, 3}, {15, 3}, {8, 3.5}, {0.25, 0.2}, {-1, 2.5},
         -14, {-5, 1, 1, -1, -2}, 110, 40, 1.5, 45, 350, 1.2, 10, std::nullopt, 100, 250},
        {"classical", "Classique / Ambient", {},
         {-4, 3.5}, {1, 3.5}, {19, 4}, {13, 5}, {0.12, 0.15}, {-2, 3},
         -18, {-4, 1, 1.5, -1.5, -3}, 110, 25, 1.3, 60, 500, 0.6, 12, std::nullopt, 100, 400},
    };
    // clang-format on
    return table;
}

const StyleProfile* findGenre(std::string_view key) {
    for (const auto& g : GENRES())
        if (g.key == key) return &g;
    return nullptr;
}

namespace {

// Quadratic in tolerances, saturating at 3 tolerances (4.5 × w).
double term(double x, Feature f, double w) {
    const double z = (x - f.c) / f.s;
    return -0.5 * w * std::min(9.0, z * z);
}

} // namespace

// Takes the best match over the typical tempos, also trying the measured tempo doubled and halved,
// because a detector can land an octave off. One tolerance is 0.08 octave, about 6 %. For edm, 64
// BPM doubles to 128, an exact hit that costs only the 0.3 penalty: 1.5 × -0.3 = -0.45.
double tempoTerm(const StyleProfile& g, double bpm) {
    struct Multiple {
        double m, penalty;
    };
    static constexpr Multiple multiples[] = {{1, 0}, {2, 0.3}, {0.5, 0.3}};
    double b = -9;
    for (double c : g.bpm)
        for (const auto& [m, penalty] : multiples) {
            const double q = std::log2(bpm * m / c) / 0.08;
            b = std::max(b, -0.5 * q * q - penalty);
        }
    // The floor of -3 limits a tempo mismatch to -4.5, so it cannot outweigh all the other
    // features. A tempo of 0 ends here too, as its logarithm is minus infinity.
    return 1.5 * std::max(b, -3.0);
}

double genreScore(const StyleProfile& g, const TrackAnalysis& a) {
    double s = term(a.rel.sub, g.sub, 1.2) + term(a.rel.low, g.low, 0.8) + term(a.crest, g.crest, 1.2) +
               term(a.lra, g.lra, 1.6) + term(a.clarity, g.clar, 0.6) + term(a.rel.himid, g.himid, 0.6);
    // A profile without typical tempos is judged on low clarity instead; otherwise it would escape
    // this penalty altogether.
    if (!g.bpm.empty())
        s += tempoTerm(g, a.bpm);
    else
        s += a.clarity < 0.25 ? 0.0 : -1.5;
    return s;
}

Ranking detectGenre(const TrackAnalysis& a) {
    const auto& genres = GENRES();
    std::vector<double> score;
    for (const auto& g : genres) score.push_back(genreScore(g, a));
    const double mx = *std::max_element(score.begin(), score.end());
    double sum = 0;
    // Subtracting the best score first makes the largest weight exp(0) = 1, so the sum cannot
    // underflow to zero. The scores are overwritten by their weights here: a style 1.3 points
    // behind the best weighs about 0.37.
    for (auto& s : score) sum += (s = std::exp((s - mx) / 1.3));
    Ranking r;
    for (std::size_t i = 0; i < genres.size(); ++i) r.push_back({genres[i].key, score[i] / sum});
    std::stable_sort(r.begin(), r.end(), [](const GenreScore& x, const GenreScore& y) { return x.p > y.p; });
    return r;
}

} // namespace selvo
