#include "master_assistant.hpp"

#include "cli_util.hpp"
#include "commands.hpp"

#include "export/assistant_apply.hpp"
#include "intake/analysis.hpp"
#include "intake/assistant.hpp"
#include "intake/genre.hpp"
#include "intake/plan.hpp"

#include <cstdlib>

namespace selvo::cli {

namespace {

const char* const kIntensities[] = {"0.4", "0.65", "0.9"};

std::optional<double> intensityValue(const std::string& text) {
    for (std::size_t i = 0; i < std::size(kIntensities); ++i)
        if (text == kIntensities[i]) return INTENSITIES[i];
    // Other spellings of the same three numbers ("0.40", ".9").
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end && *end == '\0')
        for (double allowed : INTENSITIES)
            if (v == allowed) return v;
    return std::nullopt;
}

std::string validStyles() {
    std::string keys;
    for (const auto& g : GENRES()) keys += (keys.empty() ? "" : ", ") + std::string(g.key);
    return keys;
}

} // namespace

void addAssistantOptions(CLI::App& sub, AssistantOptions& a) {
    sub.add_flag("--assistant", a.on,
                 "Analyse la piste, détecte son style, applique le plan de l’assistant et règle le niveau "
                 "sur sa cible");
    a.needAssistant.clear();
    a.needAssistant.push_back(sub.add_option(
        "--style", a.style,
        "Avec --assistant : plan pour ce style au lieu de celui détecté (" + validStyles() + ")"));
    a.needAssistant.push_back(
        sub.add_option("--intensity", a.intensity, "Avec --assistant : 0.4, 0.65 ou 0.9")
            ->default_val("0.65"));
    a.needAssistant.push_back(
        sub.add_option("--dest", a.dest,
                       "Avec --assistant : volume du style (genre) ou du streaming (stream)")
            // The values are listed in the help text: no validator text after the type.
            ->check(CLI::IsMember({"genre", "stream"}).description(""))
            ->default_val("genre"));
    a.needAssistant.push_back(
        sub.add_flag("--ai", a.ai, "Avec --assistant : la piste est une musique générée (Suno, Udio…)"));
}

int checkAssistantOptions(const AssistantOptions& a, const MasterOptions& o) {
    if (!a.on) {
        for (const CLI::Option* opt : a.needAssistant)
            if (opt->count() > 0) {
                printError(opt->get_name(), "n’a d’effet qu’avec --assistant");
                return kExitUsage;
            }
        return kExitOk;
    }
    if (!o.autolevel) {
        printError("--no-autolevel", "incompatible avec --assistant, qui règle le niveau");
        return kExitUsage;
    }
    if (!a.style.empty() && !findGenre(a.style)) {
        printError("--style", "style inconnu « " + a.style + " » (valides : " + validStyles() + ")");
        return kExitUsage;
    }
    if (!intensityValue(a.intensity)) {
        printError("--intensity", "intensité invalide « " + a.intensity + " » (valides : 0.4, 0.65, 0.9)");
        return kExitUsage;
    }
    return kExitOk;
}

int runAssistant(const AssistantOptions& a, std::optional<double> targetOverride, MasterJob& job,
                 nlohmann::ordered_json& report) {
    const TrackAnalysis analysis = analyzeTrack(job.track.buffer);
    const Ranking ranking = detectGenre(analysis);
    const std::string style = a.style.empty() ? std::string(ranking.front().key) : a.style;
    const MasteringPlan plan = buildPlan(analysis, style, *intensityValue(a.intensity),
                                         a.dest == "stream" ? Destination::stream : Destination::genre, a.ai);

    const double target = targetOverride.value_or(plan.target);
    ProgressLine progress;
    AutoLevelHooks hooks;
    hooks.onPass = [&](int pass) {
        progress.show(autoLevelPassTitle(pass) + " — " + autoLevelPassDetail(target));
    };
    auto applied = applyAssistantPlan(job.track.buffer, job.settings, plan, style, target, hooks, job.format);
    progress.finish();
    if (!applied.ok()) {
        printError("auto-niveau", applied.error);
        return kExitFailed;
    }
    job.autolevel = std::move(applied.value->level);

    report = nlohmann::ordered_json{
        {"style", style},        {"ranking", rankingJson(ranking)}, {"notes", notesJson(plan.notes)},
        {"target", plan.target}, {"status", applied.value->status},
    };
    return kExitOk;
}

void refreshAssistantStatus(nlohmann::ordered_json& report, const std::string& before, const MasterJob& job) {
    if (!job.autolevel || !report.contains("status")) return;
    std::string status = report["status"].get<std::string>();
    if (status.size() < before.size() ||
        status.compare(status.size() - before.size(), before.size(), before) != 0)
        return;
    status.replace(status.size() - before.size(), before.size(), job.autolevel->text);
    report["status"] = status;
}

std::string assistantText(const nlohmann::ordered_json& report) {
    std::string out = "assistant\n";
    out += "  " + report["status"].get<std::string>() + "\n";
    for (const auto& n : report["notes"]) {
        out += "  " + padded(n["title"].get<std::string>(), 13) + n["text"].get<std::string>() + "\n";
        if (!n["detail"].is_null()) out += std::string(15, ' ') + n["detail"].get<std::string>() + "\n";
    }
    return out;
}

} // namespace selvo::cli
