#include "shell/protocol.hpp"

#include "shell/names.hpp"
#include "shell/resources.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

namespace selvo {

namespace fs = std::filesystem;

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Unknown";
    }
}

Reply documentReply(std::string_view document) {
    return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(document)};
}

Reply noContentReply() {
    return Reply{204, {}, {}};
}
Reply notFoundReply() {
    return Reply{404, {}, {}};
}

Reply jsonReply(std::string body) {
    return Reply{200, {{"Content-Type", "application/json"}}, std::move(body)};
}

std::function<void(std::function<void()>)> detachedThreads() {
    return [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

std::string trackJson(const LoadedTrack& track, std::string_view name) {
    using nlohmann::json;
    auto finiteOrNull = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    json j = json::object();
    j["ok"] = true;
    j["name"] = std::string(name);
    j["fileName"] = track.fileName;
    j["sampleRate"] = track.buffer.sampleRate;
    j["channels"] = track.buffer.numberOfChannels();
    j["frames"] = track.buffer.frames();
    j["duration"] = track.buffer.duration();
    j["srcInfo"] =
        json{{"lufs", finiteOrNull(track.srcInfo.lufs)}, {"peak", finiteOrNull(track.srcInfo.peak)}};
    // Keys keep this order (nlohmann sorts objects, so build the text in order).
    std::string out = "{";
    for (const char* key :
         {"ok", "name", "fileName", "sampleRate", "channels", "frames", "duration", "srcInfo"}) {
        if (out.size() > 1) out += ',';
        out += json(key).dump() + ":" + j[key].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out + "}";
}

Reply serveTrackFile(ShellContext& ctx, const fs::path& path) {
    FileRead file = readWholeFile(path);
    if (!file.ok()) return notFoundReply();
    setLastFolder(*ctx.state, path.parent_path());
    const std::string xname = encodeXName(path);
    const std::string name = lossyUtf8(path.filename().native());

    Reply r = jsonReply({});
    r.headers.emplace_back("X-Name", xname);
    LoadOutcome outcome;
    if (ctx.decodeTrack) {
        try {
            outcome = ctx.decodeTrack(file.bytes, name);
        } catch (const std::exception& e) {
            outcome.track.reset();
            outcome.reason = e.what();
        }
    }
    file.bytes = {};
    if (!outcome.ok()) {
        r.body = std::string("{\"ok\":false,\"error\":") + jsonQuote(kUnsupportedFormat) + "}";
        return r;
    }
    r.body = trackJson(*outcome.track, name);
    if (ctx.adoptTrack) ctx.adoptTrack(std::move(*outcome.track));
    return r;
}

void handleRequest(ShellContext& ctx, Request request, Responder respond) {
    const std::string path(targetPath(request.target));
    const bool post = request.method == "POST";
    auto spawn = ctx.spawn ? ctx.spawn : detachedThreads();

    if (path == "/dropped") {
        if (!ctx.dialogs) return respond(notFoundReply());
        auto dropped = takeDroppedPath(*ctx.state);
        ShellContext* c = &ctx;
        spawn([c, dropped = std::move(dropped), respond = std::move(respond)]() {
            respond(dropped ? serveTrackFile(*c, *dropped) : noContentReply());
        });
        return;
    }
    if (path == "/open" && post) {
        if (!ctx.dialogs) return respond(notFoundReply());
        ShellContext* c = &ctx;
        spawn([c, respond = std::move(respond)]() {
            const auto chosen = pickTrack(*c->dialogs, *c->state);
            respond(chosen ? serveTrackFile(*c, *chosen) : noContentReply());
        });
        return;
    }
    if (path == "/save" && post) {
        if (!ctx.dialogs) return respond(notFoundReply());
        std::string name = sanitizeFileName(decodeNameQuery(request.target));
        ShellContext* c = &ctx;
        spawn([c, name = std::move(name), body = std::move(request.body), respond = std::move(respond)]() {
            const SaveResult result = saveMaster(*c->dialogs, *c->state, name, body);
            respond(jsonReply(saveResultJson(result)));
        });
        return;
    }
    if (const auto file = documentFile(path))
        return respond(Reply{200, {{"Content-Type", file->contentType}}, std::string(file->bytes)});
    // "/" and everything else, including "/open" and "/save" without POST.
    respond(documentReply(ctx.document));
}

} // namespace selvo
