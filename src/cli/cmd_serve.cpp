// selvo-cli serve: the document and its routes for a plain browser, on 127.0.0.1 only.
#include "base/platform/stops.hpp"
#include "commands.hpp"
#include "shell/desk.hpp"
#include "shell/file_exchange.hpp"
#include "shell/serve/serve.hpp"

#include <charconv>
#include <iostream>

namespace selvo::cli {
namespace {

// A TCP port, 0 … 65535, with the parser's message in French.
CLI::Validator portNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            int port = -1;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
                return "un port de 0 à 65535";
            return {};
        },
        "");
}

const CommandRegistration kServe{Command{
    "serve",
    "Sert l’écran à un navigateur local sur 127.0.0.1, avec un jeton d’accès propre à chaque lancement",
    [](CLI::App& sub) -> std::function<int()> {
        auto port = std::make_shared<int>(kDefaultServePort);
        sub.add_option("--port", *port, "Port TCP sur 127.0.0.1 (par défaut : 41234 ; 0 : un port libre)")
            ->check(portNumber());
        return [port] {
            // The stop requests go to the server's own watch: every thread started from here on
            // (the engine's, the sound output's) leaves them alone.
            platform::holdStopRequests();
            // Workers may still hold the owner when the server returns: it lives as long
            // as the process, and its settings are written before the exit.
            auto* desk = new Desk(DeskOptions{deskStateFile()});
            const int rc = runServe(*desk, *port, std::cout, std::cerr);
            desk->flush();
            return rc == 0 ? kExitOk : rc == 2 ? kExitUsage : kExitFailed;
        };
    }}};

} // namespace
} // namespace selvo::cli
