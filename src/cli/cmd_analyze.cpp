// selvo-cli analyze FILE… [--json]: the assistant's analysis of each file and its style ranking.
#include "cli_util.hpp"
#include "commands.hpp"

#include "intake/analysis.hpp"
#include "intake/assistant.hpp"
#include "intake/decode.hpp"
#include "intake/file_bytes.hpp"
#include "intake/genre.hpp"
#include "intake/track.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

namespace selvo::cli {
namespace {

constexpr int kEngineRate = 48000;

// The dialog's feature rows, then every style with its percentage, highest first.
std::string analysisText(std::string_view file, const TrackAnalysis& a, const Ranking& ranking) {
    std::string out(file);
    out += '\n';
    auto line = [&](std::string_view label, const std::string& value) {
        // Pad by characters, not bytes: the labels carry accented letters.
        std::size_t chars = 0;
        for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
        out += "  " + std::string(label) + std::string(chars < 22 ? 22 - chars : 1, ' ') + value + '\n';
    };
    for (const auto& row : featureRows(a)) line(row.label, row.value);
    out += "  Styles\n";
    for (const auto& [key, p] : ranking) {
        char pct[32];
        std::snprintf(pct, sizeof pct, "%6.2f %%", p * 100);
        line("  " + std::string(genreName(key)), pct);
    }
    return out;
}

int runAnalyze(const std::vector<std::string>& files, bool json) {
    int status = kExitOk;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    bool first = true;
    for (const auto& file : files) {
        ProgressLine progress(file);
        FileBytes bytes;
        std::string reason;
        DecodeResult decoded;
        if (bytes.open(file, reason)) {
            decoded = decodeAudio(bytes.bytes(), kEngineRate, [&](double f) { progress.update(f); });
            reason = decoded.reason;
        }
        bytes = FileBytes();
        if (reason.empty() && decoded.audio.frames() == 0) reason = "no audio frames";
        if (!reason.empty()) {
            progress.finish();
            printError(file, std::string(kUnsupportedFormat) + " (" + reason + ")");
            status = kExitFailed;
            continue;
        }
        const TrackAnalysis a = analyzeTrack(decoded.audio);
        progress.finish();
        decoded = DecodeResult();
        const Ranking ranking = detectGenre(a);
        if (json) {
            nlohmann::ordered_json j;
            j["file"] = file;
            j["analysis"] = analysisJson(a);
            j["ranking"] = rankingJson(ranking);
            all.push_back(std::move(j));
        } else {
            std::cout << (first ? "" : "\n") << analysisText(file, a, ranking) << std::flush;
            first = false;
        }
    }
    if (json) {
        if (files.size() == 1) {
            if (!all.empty()) std::cout << all[0].dump(2) << '\n';
        } else {
            std::cout << all.dump(2) << '\n';
        }
    }
    return status;
}

CommandRegistration reg{{
    "analyze",
    "Analyse tempo, spectral balance, dynamics and stereo of audio files, and rank their styles",
    [](CLI::App& sub) -> std::function<int()> {
        auto files = std::make_shared<std::vector<std::string>>();
        auto json = std::make_shared<bool>(false);
        sub.add_option("FILE", *files, "Audio files (any format FFmpeg reads)")->required();
        sub.add_flag("--json", *json, "Print JSON: one object per file, an array for several files");
        return [files, json] { return runAnalyze(*files, *json); };
    },
}};

} // namespace
} // namespace selvo::cli
