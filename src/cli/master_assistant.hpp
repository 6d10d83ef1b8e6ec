#pragma once
// `selvo-cli master --assistant`: analyse the loaded track, take the detected style (or the one
// named), build the plan, install it and level the master to the plan's target.
#include "master_steps.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace selvo::cli {

struct AssistantOptions {
    bool on = false;
    std::string style;                             // empty: the detected style
    std::string intensity = "0.65";                // 0.4, 0.65 or 0.9
    std::string dest = "genre";                    // "genre" or "stream"
    bool ai = false;                               // generated source
    std::vector<const CLI::Option*> needAssistant; // --style, --intensity, --dest, --ai
};

void addAssistantOptions(CLI::App& sub, AssistantOptions& a);

// Style and intensity checked before any work; an unknown value is a usage error that lists the
// valid ones; so is --no-autolevel, since the assistant levels the master, and so is any of the
// assistant's options without --assistant.
int checkAssistantOptions(const AssistantOptions& a, const MasterOptions& o);

// Runs after the track is loaded and before the export: the plan replaces job.settings and
// auto-level sets job.autolevel (towards `targetOverride` when given, else the plan's target).
// `report` receives {style, ranking, notes, target, status}.
int runAssistant(const AssistantOptions& a, std::optional<double> targetOverride, MasterJob& job,
                 nlohmann::ordered_json& report);

// The assistant's part of the text report.
std::string assistantText(const nlohmann::ordered_json& report);
// The status ends with auto-level's text: once the master is exported, it gives the delivered
// master's level (`before`: auto-level's text the status was made with).
void refreshAssistantStatus(nlohmann::ordered_json& report, const std::string& before, const MasterJob& job);

} // namespace selvo::cli
