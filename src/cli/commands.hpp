#pragma once
// Registry of selvo-cli commands. Each cmd_*.cpp defines one command and registers it with a
// static `CommandRegistration`; main.cpp builds the CLI11 app from the registry.
#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace selvo::cli {

// Exit statuses shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// `master` and `demo`: the master is written, but its loudness target could not be reached.
inline constexpr int kExitUnreached = 3;

struct Command {
    std::string name;
    std::string description;
    // Adds the command's options to `sub` and returns the function that runs it
    // (called after parsing, returns the exit status).
    std::function<std::function<int()>(CLI::App& sub)> setup;
};

std::vector<Command>& commandRegistry();

struct CommandRegistration {
    explicit CommandRegistration(Command c) { commandRegistry().push_back(std::move(c)); }
};

// The one audio file a command works on: FILE, required.
inline void addAudioFileOption(CLI::App& sub, std::string& file) {
    sub.add_option("FILE", file, "Fichier audio (tout format que lit FFmpeg)")->required();
}

// The options of a command that reports on each of the audio files it is given: FILE… and --json.
inline std::function<int()> filesCommand(CLI::App& sub,
                                         int (*run)(const std::vector<std::string>& files, bool json)) {
    auto files = std::make_shared<std::vector<std::string>>();
    auto json = std::make_shared<bool>(false);
    sub.add_option("FILE", *files, "Fichiers audio (tout format que lit FFmpeg)")->required();
    sub.add_flag("--json", *json, "Sortie JSON : un objet par fichier, un tableau pour plusieurs fichiers");
    return [files, json, run] { return run(*files, *json); };
}

} // namespace selvo::cli
