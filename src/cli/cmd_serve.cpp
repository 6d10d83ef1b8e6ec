// selvo-cli serve: the document and its routes for a plain browser, on 127.0.0.1 only.
#include "commands.hpp"
#include "shell/serve/serve.hpp"

#include <iostream>

namespace selvo::cli {
namespace {

const CommandRegistration kServe{
    Command{"serve", "Serve the screen to a local browser on 127.0.0.1, with a per-run access token",
            [](CLI::App& sub) -> std::function<int()> {
                auto port = std::make_shared<int>(kDefaultServePort);
                sub.add_option("--port", *port, "TCP port on 127.0.0.1 (default: 41234; 0: a free port)")
                    ->check(CLI::Range(0, 65535));
                return [port] {
                    const int rc = runServe(*port, std::cout, std::cerr);
                    return rc == 0 ? kExitOk : rc == 2 ? kExitUsage : kExitFailed;
                };
            }}};

} // namespace
} // namespace selvo::cli
