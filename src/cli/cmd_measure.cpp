// selvo-cli measure FILE… [--json]: loudness and peak figures of each file.
#include "cli_util.hpp"
#include "commands.hpp"
#include "measure_report.hpp"

#include <cstdio>
#include <iostream>

namespace selvo::cli {

nlohmann::ordered_json measurementJson(std::string_view file, const TrackMeasurement& m) {
    nlohmann::ordered_json j;
    j["file"] = std::string(file);
    j["sampleRate"] = m.sampleRate;
    j["channels"] = m.channels;
    j["frames"] = m.frames;
    j["duration"] = m.duration;
    j["integrated"] = jsonNumber(m.integrated);
    j["truePeak"] = jsonNumber(m.truePeak);
    j["samplePeak"] = jsonNumber(m.samplePeak);
    j["momentaryMax"] = jsonNumber(m.momentaryMax);
    j["shortTermMax"] = jsonNumber(m.shortTermMax);
    j["lra"] = jsonNumber(m.lra);
    return j;
}

std::string measurementText(std::string_view file, const TrackMeasurement& m) {
    std::string out(file);
    out += '\n';
    auto line = [&](const char* label, const std::string& value, const char* unit) {
        char text[128];
        std::snprintf(text, sizeof text, "  %-16s %s%s%s\n", label, value.c_str(), *unit ? " " : "", unit);
        out += text;
    };
    line("sample rate", std::to_string(m.sampleRate), "Hz");
    line("channels", std::to_string(m.channels), "");
    line("frames", std::to_string(m.frames), "");
    line("duration", fixed(m.duration, 3), "s");
    line("integrated", fixed(m.integrated, 2), "LUFS");
    line("true peak", fixed(m.truePeak, 2), "dBTP");
    line("sample peak", fixed(m.samplePeak, 2), "dBFS");
    line("momentary max", fixed(m.momentaryMax, 2), "LUFS");
    line("short-term max", fixed(m.shortTermMax, 2), "LUFS");
    line("loudness range", fixed(m.lra, 2), "LU");
    return out;
}

namespace {

int runMeasure(const std::vector<std::string>& files, bool json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    bool first = true;
    const int status = forEachDecodedFile(files, [&](const std::string& file, const AudioBuffer& audio) {
        const TrackMeasurement m = measureAudio(audio);
        if (json) {
            all.push_back(measurementJson(file, m));
        } else {
            std::cout << (first ? "" : "\n") << measurementText(visibleText(file), m) << std::flush;
            first = false;
        }
    });
    if (json) printJsonResults(all, files.size());
    return status;
}

CommandRegistration reg{{
    "measure",
    "Measure loudness and peaks of audio files (EBU R128 / BS.1770)",
    [](CLI::App& sub) -> std::function<int()> {
        auto files = std::make_shared<std::vector<std::string>>();
        auto json = std::make_shared<bool>(false);
        sub.add_option("FILE", *files, "Audio files (any format FFmpeg reads)")->required();
        sub.add_flag("--json", *json, "Print JSON: one object per file, an array for several files");
        return [files, json] { return runMeasure(*files, *json); };
    },
}};

} // namespace
} // namespace selvo::cli
