// selvo-cli analyze FILE… [--json]: the assistant's analysis of each file and its style ranking.
#include "cli_util.hpp"
#include "commands.hpp"

#include "intake/analysis.hpp"
#include "intake/assistant.hpp"
#include "intake/genre.hpp"
#include "intake/track.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

namespace selvo::cli {
namespace {

// The dialog's feature rows, then every style with its percentage, highest first.
std::string analysisText(std::string_view file, const TrackAnalysis& a, const Ranking& ranking) {
    // The report is built as one string and returned, so runAnalyze decides where it goes.
    std::string out(file);
    out += '\n';
    auto line = [&](std::string_view label, const std::string& value) {
        out += "  " + padded(label, 22) + value + '\n';
    };
    for (const auto& row : featureRows(a)) line(row.label, row.value);
    out += "  Styles\n";
    // Styles are listed in the order the ranking holds them; nothing is sorted here.
    for (const auto& [key, p] : ranking) {
        char pct[32];
        // The share is scaled to a percentage, so 0.4235 prints as " 42.35 %", right-aligned to
        // six characters.
        std::snprintf(pct, sizeof pct, "%6.2f %%", p * 100);
        // The extra indent is part of the padded label, so percentages start in the same column as
        // the feature values.
        line("  " + std::string(genreName(key)), pct);
    }
    return out;
}

int runAnalyze(const std::vector<std::string>& files, bool json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // Cleared by the first report printed, not by the first file named, so a file that fails to
    // decode leaves no stray blank line.
    bool first = true;
    const int status = forEachDecodedFile(files, [&](const std::string& file, const AudioBuffer& audio) {
        const TrackAnalysis a = analyzeTrack(audio);
        const Ranking ranking = detectGenre(a);
        if (json) {
            nlohmann::ordered_json j;
            j["file"] = file;
            j["analysis"] = analysisJson(a);
            j["ranking"] = rankingJson(ranking);
            all.push_back(std::move(j));
        } else {
            // Flushed per file, so each report appears before the next file is decoded.
            std::cout << (first ? "" : "\n") << analysisText(visibleText(file), a, ranking) << std::flush;
            first = false;
        }
    });
    // Takes the count of files named: with two named and one failed, the result is still an array.
    if (json) printJsonResults(all, files.size());
    return status;
}

CommandRegistration reg{{
    "analyze",
    "Analyse le tempo, l’équilibre spectral, la dynamique et la stéréo de fichiers audio, et classe leurs "
    "styles",
    [](CLI::App& sub) { return filesCommand(sub, runAnalyze); },
}};

} // namespace
} // namespace selvo::cli
