/*
 * Pins the style detector to worked numbers: from a TrackAnalysis, detectGenre must give seven
 * shares that sum to 1, strongest first. Helpers build an analysis on a style's centres or for
 * silence, and expectRanking compares the outcome with percentages. Other tests call tempoTerm and
 * genreScore directly, so a wrong ranking can be traced to the tempo term, the clarity penalty or
 * the order of ties.
 */
#include "intake/genre.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace selvo {
namespace {

// An analysis sitting exactly on a style's detection centres.
TrackAnalysis atCentres(std::string_view key, double bpm) {
    // The key has to be in the table, since findGenre returns null for an unknown one.
    const StyleProfile& g = *findGenre(key);
    TrackAnalysis a;
    a.rel.sub = g.sub.c;
    a.rel.low = g.low.c;
    a.rel.himid = g.himid.c;
    a.crest = g.crest.c;
    a.lra = g.lra.c;
    a.clarity = g.clar.c;
    a.bpm = bpm;
    return a;
}

TrackAnalysis silentAnalysis() {
    TrackAnalysis a;
    a.bpm = 200;
    a.clarity = 0;
    a.rel = {-21.24, -16.02, -9.13, 0, 9.00, 15.03};
    // Agrees with the levels below: peak minus RMS is -240 - (-200) = -40. Real audio cannot have
    // a negative crest, because its peak is at least its RMS.
    a.crest = -40;
    a.rmsDb = -200;
    a.side = -200;
    a.corr = 0;
    a.I = -std::numeric_limits<double>::infinity();
    a.lra = 0;
    a.loud = -70;
    a.peak = -240;
    return a;
}

struct Expected {
    std::string key;
    double percent;
};

void expectRanking(const Ranking& r, const std::vector<Expected>& expected) {
    ASSERT_EQ(r.size(), 7u);
    double sum = 0;
    for (const auto& e : r) sum += e.p;
    EXPECT_NEAR(sum, 1, 1e-12);
    // The expected list may stop before the seventh rank; only the ranks it names are compared,
    // each to within half a unit of the second decimal of a percentage.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r[i].key, expected[i].key) << "rank " << i;
        EXPECT_NEAR(r[i].p * 100, expected[i].percent, 0.005) << expected[i].key;
    }
}

TEST(Genres, TableOrderAndNames) {
    const std::vector<std::pair<std::string, std::string>> names{
        {"trap", "Rap / Trap"},
        {"edm", "Électro / House"},
        {"pop", "Pop"},
        {"rock", "Rock / Metal"},
        {"rnb", "R&B / Soul"},
        {"acoustic", "Acoustique / Folk"},
        {"classical", "Classique / Ambient"},
    };
    ASSERT_EQ(GENRES().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(GENRES()[i].key, names[i].first);
        EXPECT_EQ(GENRES()[i].name, names[i].second);
    }
    EXPECT_EQ(findGenre("jazz"), nullptr);
}

TEST(DetectGenre, WorkedRankings) {
    {
        SCOPED_TRACE("trap centres at 140 BPM");
        const Ranking r = detectGenre(atCentres("trap", 140));
        expectRanking(r, {{"trap", 67.49}, {"rnb", 21.61}, {"edm", 8.64}, {"rock", 1.33}, {"pop", 0.91}});
        // The five shares above add up to 99.98 %, which leaves about 0.02 % for the last two
        // styles together.
        EXPECT_LT(r[5].p, 1e-4);
        EXPECT_LT(r[6].p, 1e-4);
    }
    {
        SCOPED_TRACE("classical centres at 100 BPM");
        expectRanking(detectGenre(atCentres("classical", 100)), {{"classical", 98.14}, {"acoustic", 1.86}});
    }
    {
        SCOPED_TRACE("silent track");
        expectRanking(detectGenre(silentAnalysis()), {{"pop", 66.50},
                                                      {"classical", 14.77},
                                                      {"trap", 5.46},
                                                      {"rnb", 4.57},
                                                      {"acoustic", 3.95},
                                                      {"rock", 3.45},
                                                      {"edm", 1.29}});
    }
}

TEST(DetectGenre, TempoTerm) {
    const StyleProfile& trap = *findGenre("trap");
    EXPECT_NEAR(tempoTerm(trap, 75), -0.45, 1e-9); // its doubled reading meets 150
    EXPECT_NEAR(tempoTerm(trap, 105), -4.5, 1e-12);
    EXPECT_NEAR(tempoTerm(trap, 140), 0, 1e-12);
    // Reading the tempo an octave away costs 0.45 even when it lands on a typical value: 280
    // halves to 140, which costs nothing when measured directly. At 105 neither 52.5 nor 210
    // helps, so the term drops to its floor of -4.5.
    EXPECT_NEAR(tempoTerm(trap, 280), -0.45, 1e-9); // halved reading meets 140
}

TEST(DetectGenre, ClassicalIgnoresTempoAndReadsClarity) {
    const StyleProfile& classical = *findGenre("classical");
    TrackAnalysis a = atCentres("classical", 60);
    const double base = genreScore(classical, a);
    a.bpm = 180;
    EXPECT_EQ(genreScore(classical, a), base);
    a.clarity = 0.25; // no longer below 0.25; the feature term moves too
    const TrackAnalysis b = [&] {
        TrackAnalysis t = a;
        t.clarity = 0.2499;
        return t;
    }();
    // The two analyses differ by only 0.0001 in clarity, so the feature term hardly moves and the
    // 1.5 step stands out. The limit itself, 0.25, already pays the penalty; the 0.01 tolerance
    // absorbs the small feature change.
    EXPECT_NEAR(genreScore(classical, a) - genreScore(classical, b), -1.5, 0.01);
}

TEST(DetectGenre, EqualScoresKeepTableOrder) {
    // Far from every centre: every feature term saturates at 4.5 x its weight, every tempo term
    // sits at its floor (-4.5) and classical pays only its clarity penalty (-1.5).
    TrackAnalysis a;
    a.rel = {100, 100, 0, 0, 100, 0};
    a.crest = 100;
    a.lra = 100;
    a.clarity = 100;
    a.bpm = 30;
    const Ranking r = detectGenre(a);
    // The six styles with typical tempos tie exactly and follow classical in table order.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0].key, "classical");
    const std::vector<std::string> order{"trap", "edm", "pop", "rock", "rnb", "acoustic"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(r[i + 1].key, order[i]);
        // The shares must be identical, not merely close, and the sort has to keep tied entries in
        // table order; an unstable sort could shuffle these six.
        EXPECT_EQ(r[i + 1].p, r[1].p);
    }
}

} // namespace
} // namespace selvo
