// selvo-cli master FILE [options]: load, settings, auto-level, export, report.
#include "commands.hpp"
#include "master_assistant.hpp"
#include "master_steps.hpp"

#include <iostream>

namespace selvo::cli {
namespace {

int runMaster(const MasterOptions& o, const AssistantOptions& a, std::optional<double> targetGiven) {
    MasterJob job;
    if (int rc = checkAssistantOptions(a, o); rc != kExitOk) return rc;
    if (int rc = checkMasterOptions(o); rc != kExitOk) return rc;
    for (auto step : {chooseSettings, planOutput}) {
        if (int rc = step(o, job); rc != kExitOk) return rc;
    }
    if (int rc = loadInput(job); rc != kExitOk) return rc;
    nlohmann::ordered_json assistant;
    if (a.on) {
        if (int rc = runAssistant(a, o, targetGiven, job, assistant); rc != kExitOk) return rc;
    } else if (int rc = levelMaster(o, job); rc != kExitOk) {
        return rc;
    }
    if (int rc = writeMaster(o, job); rc != kExitOk) return rc;
    if (!a.on) {
        printReport(o, job, o.input);
    } else if (o.json) {
        auto report = masterReportJson(job, o.input);
        report["assistant"] = assistant;
        std::cout << report.dump(2) << '\n';
    } else {
        std::cout << masterReportText(job, o.input) << assistantText(assistant);
    }
    return kExitOk;
}

CommandRegistration reg{{
    "master",
    "Master an audio file: settings, auto-level to a loudness target, export as WAV or MP3",
    [](CLI::App& sub) -> std::function<int()> {
        auto o = std::make_shared<MasterOptions>();
        sub.add_option("FILE", o->input, "Audio file (any format FFmpeg reads)")->required();
        sub.add_option("-o,--output", o->output,
                       "Output file (default: \"<name> - Master.<ext>\" beside FILE)");
        sub.add_option("--preset", o->preset, "Start from a preset instead of the defaults");
        sub.add_option("--settings", o->settingsFile,
                       "JSON settings merged over the preset (known keys only)");
        auto* target =
            sub.add_option("--target", o->target, "Loudness target for auto-level, LUFS")->default_val(-14);
        sub.add_flag(
            "--no-autolevel", [o](std::int64_t) { o->autolevel = false; }, "Keep the maximizer gain as set");
        auto* format = sub.add_option("--format", o->format,
                                      "24 (WAV 24-bit), 16 (WAV 16-bit with dither) or mp3 (320 kbps)")
                           ->default_val("24");
        sub.add_flag("--force", o->force, "Replace an existing output file (never the input)");
        sub.add_flag("--json", o->json, "Print the report as one JSON object");
        auto a = std::make_shared<AssistantOptions>();
        addAssistantOptions(sub, *a);
        return [o, a, target, format] {
            o->targetGiven = target->count() > 0;
            o->formatGiven = format->count() > 0;
            // With --assistant the plan's target applies unless --target names one.
            return runMaster(*o, *a, target->count() > 0 ? std::optional<double>(o->target) : std::nullopt);
        };
    },
}};

} // namespace
} // namespace selvo::cli
