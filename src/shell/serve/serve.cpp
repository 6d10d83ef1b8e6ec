#include "shell/serve/serve.hpp"

#include "shell/access.hpp"
#include "shell/protocol.hpp"
#include "shell/track_host.hpp"

#include <csignal>
#include <future>
#include <httplib.h>
#include <pthread.h>
#include <thread>

namespace selvo {

namespace {

void answer(const httplib::Request& in, httplib::Response& out, ShellContext& ctx, const std::string& token) {
    const AccessDecision access = checkAccess(token, in.target, in.get_header_value("Cookie"),
                                              in.get_header_value(std::string(kTokenHeader)));
    if (access.kind == AccessDecision::Kind::refuse) {
        out.status = 403;
        out.set_content("Accès refusé : adresse sans le jeton de cette session.\n",
                        "text/plain; charset=utf-8");
        return;
    }
    if (access.kind == AccessDecision::Kind::enter) {
        // Keep the token out of the address bar and the history: cookie, then the document.
        out.status = 303;
        out.set_header("Set-Cookie", tokenCookie(token));
        out.set_header("Location", "/");
        return;
    }

    Request req;
    req.method = in.method;
    req.target = in.target;
    req.body.assign(in.body.begin(), in.body.end());
    std::promise<Reply> promise;
    auto future = promise.get_future();
    auto shared = std::make_shared<std::promise<Reply>>(std::move(promise));
    handleRequest(ctx, std::move(req), [shared](Reply r) { shared->set_value(std::move(r)); });
    Reply r = future.get();

    out.status = r.status;
    std::string contentType;
    for (const auto& [name, value] : r.headers) {
        if (name == "Content-Type")
            contentType = value;
        else
            out.set_header(name, value);
    }
    if (!r.body.empty() || !contentType.empty()) out.set_content(std::move(r.body), contentType);
}

} // namespace

int runServe(int port, std::ostream& out, std::ostream& err) {
    if (port < 0 || port > 65535) {
        err << "serve: port hors limites (0 à 65535) : " << port << "\n";
        return 2;
    }
    // SIGINT and SIGTERM are taken by one thread that stops the server; every other thread,
    // started after this point, has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    static ShellState state;
    static TrackHost tracks;
    static ShellContext ctx = makeShellContext(state, tracks, nullptr);
    const std::string token = makeAccessToken();

    httplib::Server server;
    server.set_payload_max_length(kMaxRequestBody);
    auto handler = [&token](const httplib::Request& in, httplib::Response& res) {
        answer(in, res, ctx, token);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        err << "serve: impossible d'écouter sur 127.0.0.1:" << port << "\n";
        return 1;
    }
    out << "Selvo Master : http://127.0.0.1:" << bound << "/?" << kTokenQuery << "=" << token << std::endl;

    std::thread stopper([&server, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    const bool ok = server.listen_after_bind();
    // When listening ended without a signal (a socket error), wake the stopper ourselves; a
    // stopper that already returned ignores this.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    out << "serve: arrêté" << std::endl;
    return ok ? 0 : 1;
}

} // namespace selvo
