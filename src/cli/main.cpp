// selvo-cli: the Selvo Master engine without a window.
#include "cli_util.hpp"
#include "commands.hpp"
#include "parse_messages.hpp"

#include "base/platform/process.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <new>

namespace selvo::cli {
std::vector<Command>& commandRegistry() {
    static std::vector<Command> commands;
    return commands;
}
} // namespace selvo::cli

int main(int argc, char** argv) {
    using namespace selvo::cli;
    CLI::App app{"Selvo Master — le moteur de mastering en ligne de commande", "selvo-cli"};
    useFrenchParserTexts(app);
    app.set_version_flag("--version", std::string("selvo-cli ") + SELVO_VERSION, "Affiche la version");
    app.require_subcommand(1);

    auto& registry = commandRegistry();
    std::sort(registry.begin(), registry.end(),
              [](const Command& a, const Command& b) { return a.name < b.name; });
    std::map<CLI::App*, std::function<int()>> runners;
    for (auto& c : registry) {
        CLI::App* sub = app.add_subcommand(c.name, c.description)->group("Commandes");
        runners[sub] = c.setup(*sub);
    }

    // UTF-8 arguments on every system (file names with accents).
    std::vector<std::string> args = selvo::platform::utf8Arguments(argc, argv);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    try {
        app.parse(static_cast<int>(argp.size()), argp.data());
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    for (auto& [sub, run] : runners) {
        if (!sub->parsed()) continue;
        int status = kExitFailed;
        // Nothing escapes a command: whatever it throws is one line and a failed status.
        try {
            status = run();
        } catch (const std::bad_alloc&) {
            printError("erreur", "mémoire insuffisante");
        } catch (const std::exception& e) {
            printError("erreur inattendue", e.what());
        } catch (...) {
            printError("erreur inattendue", "exception inconnue");
        }
        // Output that did not reach its destination (a full disk, a closed pipe) is a failure.
        std::cout.flush();
        const bool written = std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout);
        if (!written) {
            std::fprintf(stderr, "selvo-cli: sortie standard : écriture impossible\n");
            if (status == kExitOk) status = kExitFailed;
        }
        // A failure once the output file is on disk says so: the file is there and whole.
        if (status == kExitFailed && !writtenOutput().empty())
            printError(writtenOutput(),
                       "le master est écrit en entier, mais le rapport n’a pas pu être donné");
        return status;
    }
    return kExitUsage;
}
