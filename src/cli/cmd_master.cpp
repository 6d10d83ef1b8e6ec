// selvo-cli master FILE [options]: load, settings, auto-level, export, report.
#include "cli_util.hpp"
#include "commands.hpp"
#include "master_assistant.hpp"
#include "master_many.hpp"
#include "master_steps.hpp"

#include <iostream>

namespace selvo::cli {
namespace {

// Runs the steps of one master over a shared job, each step relying on what the earlier ones put
// there. The first step that fails ends the run with its own exit code.
int runMaster(const MasterOptions& o, const AssistantOptions& a, std::optional<double> targetGiven) {
    MasterJob job;
    if (int rc = checkAssistantOptions(a, o); rc != kExitOk) return rc;
    if (int rc = checkMasterOptions(o); rc != kExitOk) return rc;
    // Both steps run before the input is loaded, so a bad preset or an unusable output path is
    // reported without waiting for a decode.
    for (auto step : {chooseSettings, planOutput}) {
        if (int rc = step(o, job); rc != kExitOk) return rc;
    }
    if (int rc = loadInput(job); rc != kExitOk) return rc;
    nlohmann::ordered_json assistant;
    // Exactly one of the two branches sets the level: runAssistant when the assistant is on,
    // levelMaster otherwise.
    if (a.on) {
        if (int rc = runAssistant(a, targetGiven, job, assistant); rc != kExitOk) return rc;
    } else if (int rc = levelMaster(o, job); rc != kExitOk) {
        return rc;
    }
    // Copied before writeMaster gets the job, so refreshAssistantStatus receives the text as it
    // stood before the export, beside the job as it stands after. Empty when there is no
    // auto-level result.
    const std::string levelText = job.autolevel ? job.autolevel->text : std::string();
    if (int rc = writeMaster(o, job); rc != kExitOk) return rc;
    if (a.on) refreshAssistantStatus(assistant, levelText, job);
    if (!a.on) {
        printReport(o, job, o.input);
    } else if (o.json) {
        // The assistant's part is added to the usual report under its own key, so the output stays
        // one JSON object.
        auto report = masterReportJson(job, o.input);
        report["assistant"] = assistant;
        std::cout << jsonText(report) << '\n';
    } else {
        std::cout << masterReportText(job, o.input) << assistantText(assistant);
    }
    return targetStatus(job);
}

CommandRegistration reg{{
    "master",
    "Masterise un fichier audio : réglages, auto-niveau vers une cible de volume, export en WAV ou MP3",
    [](CLI::App& sub) -> std::function<int()> {
        // The options are shared with the returned callback, because parsing fills them after this
        // function has returned.
        auto o = std::make_shared<MasterOptions>();
        auto files = std::make_shared<std::vector<std::string>>();
        auto album = std::make_shared<bool>(false);
        sub.add_option("FILE", *files, "Fichiers audio (tout format que lit FFmpeg)")->required();
        sub.add_option("-o,--output", o->output,
                       "Fichier de sortie (par défaut : \"<nom> - Master.<ext>\" à côté de FILE) ; "
                       "avec plusieurs fichiers, le dossier des masters");
        sub.add_flag(
            "--album", *album,
            "Plusieurs fichiers : mêmes réglages et un seul gain de maximizer, le plus fort sur la cible");
        // The option itself is kept, since the value alone cannot tell a target typed by the user
        // from the default.
        auto* target = addSettingsOptions(sub, *o, true);
        auto* format = sub.add_option("--format", o->format,
                                      "24 (WAV 24 bits), 16 (WAV 16 bits avec dither) ou mp3 (320 kbps)")
                           ->default_val("24");
        sub.add_flag("--force", o->force, "Remplace un fichier de sortie existant (jamais l’entrée)");
        sub.add_flag("--json", o->json, "Affiche le rapport en un objet JSON");
        auto a = std::make_shared<AssistantOptions>();
        addAssistantOptions(sub, *a);
        return [o, a, target, format, files, album] {
            o->targetGiven = target->count() > 0;
            o->formatGiven = format->count() > 0;
            // With --album even a single file goes through masterMany.
            if (files->size() > 1 || *album) {
                if (a->on) {
                    printError("--assistant", "un seul fichier à la fois");
                    return kExitUsage;
                }
                return masterMany(*files, *o, *album);
            }
            // At least one file is certain here, as FILE is a required option.
            o->input = files->front();
            // With --assistant the plan's target applies unless --target names one.
            return runMaster(*o, *a, target->count() > 0 ? std::optional<double>(o->target) : std::nullopt);
        };
    },
}};

} // namespace
} // namespace selvo::cli
