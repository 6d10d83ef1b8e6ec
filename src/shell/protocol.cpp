#include "shell/protocol.hpp"

#include "base/platform/files.hpp"

#include "base/file_read.hpp"
#include "base/json.hpp"
#include "base/platform/process.hpp"
#include "engine/chain.hpp"
#include "export/autolevel.hpp"
#include "export/export.hpp"

#include "shell/desk.hpp"
#include "shell/job_routes.hpp"
#include "shell/names.hpp"
#include "shell/resources.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    case 409:
        return "Conflict";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

Reply documentReply(std::string_view document) {
    return Reply{200, "text/html; charset=utf-8", {}, std::string(document), {}};
}

Reply noContentReply() {
    Reply r;
    r.status = 204;
    return r;
}
Reply notFoundReply() {
    Reply r;
    r.status = 404;
    return r;
}

Reply jsonReply(std::string body) {
    return Reply{200, "application/json", {}, std::move(body), {}};
}

Reply errorReply(int status, std::string_view error) {
    Reply r = jsonReply(dumpJson(nlohmann::ordered_json{{"ok", false}, {"error", std::string(error)}}));
    r.status = status;
    return r;
}

std::function<void(std::function<void()>)> detachedThreads() {
    return [](std::function<void()> job) {
        std::thread([job = std::move(job)] {
            // Long jobs (decode, analysis, auto-level, export) yield to the audio, engine and
            // serving threads, so playback and the display frames go on while they run; the
            // threads a job starts inherit this.
            platform::lowerThreadPriority(kJobNice);
            job();
        }).detach();
    };
}

Outcome<nlohmann::ordered_json> objectBody(std::string_view body, bool emptyIsObject) {
    using Json = nlohmann::ordered_json;
    if (body.empty() && emptyIsObject) return Outcome<Json>::success(Json::object());
    Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Outcome<Json>::failure("corps JSON attendu : un objet");
    return Outcome<Json>::success(std::move(j));
}

ShellContext makeShellContext(ShellState& state, Desk& desk, Dialogs* dialogs) {
    ShellContext ctx;
    ctx.desk = &desk;
    ctx.state = &state;
    ctx.document = uiDocument();
    ctx.dialogs = dialogs;
    ctx.spawn = detachedThreads();
    return ctx;
}

void spawnJob(ShellContext& ctx, std::function<void()> job) {
    if (ctx.spawn)
        ctx.spawn(std::move(job));
    else
        detachedThreads()(std::move(job));
}

nlohmann::ordered_json trackValue(const LoadedTrack& track, std::string_view name) {
    return nlohmann::ordered_json{
        {"ok", true},
        {"name", std::string(name)},
        {"fileName", track.fileName},
        {"sampleRate", track.buffer.sampleRate},
        {"channels", track.buffer.numberOfChannels()},
        {"frames", track.buffer.frames()},
        {"duration", track.buffer.duration()},
        {"srcInfo",
         {{"lufs", finiteOrNull(track.srcInfo.lufs)}, {"peak", finiteOrNull(track.srcInfo.peak)}}}};
}

std::string trackJson(const LoadedTrack& track, std::string_view name) {
    return dumpJson(trackValue(track, name));
}

namespace {

double finiteOr(double v, double fallback) {
    return std::isfinite(v) ? v : fallback;
}

// `v` to five significant digits: the waveform needs no more, and its text stays compact.
double fiveDigits(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", v);
    return std::strtod(text, nullptr);
}

// The desk's loaded track: its description with "wavePeaks" and "trackRev" (/api/track, and the
// reply of a load).
nlohmann::ordered_json loadedTrackValue(const Session::Loaded& loaded) {
    nlohmann::ordered_json j = trackValue(*loaded.track, loaded.name);
    nlohmann::ordered_json peaks = nlohmann::ordered_json::array();
    for (const float p : loaded.track->wavePeaks) peaks.push_back(fiveDigits(finiteOr(p, 0)));
    j["wavePeaks"] = std::move(peaks);
    j["trackRev"] = loaded.rev;
    return j;
}

} // namespace

nlohmann::ordered_json settingsValue(Desk& desk) {
    const RevisedSettings s = desk.revisedSettings();
    return nlohmann::ordered_json{{"rev", s.rev}, {"settings", toJson(s.settings)}};
}

nlohmann::ordered_json textsValue(Desk& desk) {
    using Json = nlohmann::ordered_json;
    const Desk::Texts t = desk.texts();
    Json j = Json::object();
    j["abText"] = abText(t.bypass);
    j["matchText"] = t.matchText;
    j["engine"] = t.engineText;
    j["store"] = t.store;
    j["job"] = t.job ? Json{{"label", t.job->label}, {"detail", t.job->detail}, {"progress", t.job->progress}}
                     : Json(nullptr);
    return j;
}

namespace {

// Decodes a track's bytes and hands it over; the reply body describes it. With the engine's owner
// the caller holds the job runner.
Reply decodeReply(ShellContext& ctx, std::span<const std::uint8_t> bytes, const std::string& name) {
    Outcome<LoadedTrack> outcome = Outcome<LoadedTrack>::failure(kUnsupportedFormat);
    try {
        if (ctx.desk)
            outcome = ctx.desk->decode(bytes, name);
        else if (ctx.decodeTrack)
            outcome = ctx.decodeTrack(bytes, name);
    } catch (const std::exception& e) {
        outcome = Outcome<LoadedTrack>::failure(kUnsupportedFormat, e.what());
    }
    if (ctx.desk && ctx.desk->jobs().cancelled())
        return jsonReply(dumpJson(nlohmann::ordered_json{{"ok", false}, {"cancelled", true}}));
    if (!outcome.ok())
        return jsonReply(
            dumpJson(nlohmann::ordered_json{{"ok", false}, {"error", std::string(kUnsupportedFormat)}}));
    if (ctx.desk)
        return jsonReply(dumpJson(loadedTrackValue(ctx.desk->adopt(std::move(*outcome.value), name))));
    Reply r = jsonReply(trackJson(*outcome.value, name));
    if (ctx.adoptTrack) ctx.adoptTrack(std::move(*outcome.value));
    return r;
}

} // namespace

Reply serveTrackFile(ShellContext& ctx, const fs::path& path) {
    std::optional<JobClaim> claim;
    if (ctx.desk) {
        if (!ctx.desk->jobs().begin(kDecodeTitle)) return errorReply(409, kJobBusy);
        claim.emplace(&ctx.desk->jobs());
    }
    const auto file = readWholeFile(path);
    if (!file.ok()) return notFoundReply();
    setLastFolder(*ctx.state, path.parent_path());
    const std::string name = lossyUtf8(platform::pathText(path.filename()));
    Reply r = decodeReply(ctx, *file.value, name);
    r.headers.emplace_back("X-Name", encodeXName(path));
    return r;
}

namespace {

Reply settingsReply(Desk& desk) {
    return jsonReply(dumpJson(settingsValue(desk)));
}

std::string_view bodyText(const Request& r) {
    return {reinterpret_cast<const char*>(r.body.data()), r.body.size()};
}

// ---- the engine owner's routes ("/api/…"): each answers at once but the upload ------------------

void frameRoute(ShellContext& ctx, Request&, Responder& respond) {
    respond(Reply{200, "application/octet-stream", {}, {}, ctx.desk->frame()});
}

void settingsRoute(ShellContext& ctx, Request& request, Responder& respond) {
    if (request.method == "POST") {
        const auto edit = objectBody(bodyText(request), false);
        if (Status st = edit.ok() ? ctx.desk->editSettings(*edit.value) : edit.as<Done>(); !st.ok())
            return respond(errorReply(400, st.error));
    }
    respond(settingsReply(*ctx.desk));
}

void textsRoute(ShellContext& ctx, Request&, Responder& respond) {
    respond(jsonReply(dumpJson(textsValue(*ctx.desk))));
}

void trackRoute(ShellContext& ctx, Request&, Responder& respond) {
    const Session::Loaded loaded = ctx.desk->loaded();
    respond(jsonReply(loaded.track ? dumpJson(loadedTrackValue(loaded)) : "null"));
}

void eqRoute(ShellContext& ctx, Request&, Responder& respond) {
    using Json = nlohmann::ordered_json;
    const auto c = ctx.desk->eqCurve();
    // Hundredths of a dB are far below what a pixel shows; the text stays compact.
    const auto curve = [](const std::array<double, kEqPoints>& db) {
        Json a = Json::array();
        for (double v : db) a.push_back(std::round(v * 100) / 100 + 0.0);
        return a;
    };
    Json j = Json::object();
    j["rev"] = c->rev;
    j["sampleRate"] = c->sampleRate;
    j["total"] = curve(c->response->total);
    Json bands = Json::array();
    for (const auto& b : c->response->bands) bands.push_back(curve(b));
    j["bands"] = std::move(bands);
    respond(jsonReply(dumpJson(j)));
}

void schemaRoute(ShellContext&, Request&, Responder& respond) {
    static const std::string body = dumpJson(sharedTables());
    respond(jsonReply(body));
}

// The same tables as a module the page's scripts import, so they hold them before they run.
void schemaModuleRoute(ShellContext&, Request&, Responder& respond) {
    static const std::string body = schemaModule();
    respond(Reply{200, "text/javascript; charset=utf-8", {}, body, {}});
}

void transportRoute(ShellContext& ctx, Request& request, Responder& respond) {
    const auto req = objectBody(bodyText(request), false);
    if (Status st = req.ok() ? ctx.desk->transport(*req.value) : req.as<Done>(); !st.ok())
        return respond(errorReply(400, st.error));
    respond(noContentReply());
}

void presetRoute(ShellContext& ctx, Request& request, Responder& respond) {
    const auto req = objectBody(bodyText(request), false);
    if (!req.ok()) return respond(errorReply(400, req.error));
    const auto name = req.value->find("name");
    if (Status st = ctx.desk->choosePreset(
            name != req.value->end() && name->is_string() ? name->get<std::string>() : std::string());
        !st.ok())
        return respond(errorReply(400, st.error));
    respond(settingsReply(*ctx.desk));
}

void resetRoute(ShellContext& ctx, Request&, Responder& respond) {
    ctx.desk->resetSettings();
    respond(settingsReply(*ctx.desk));
}

void cancelRoute(ShellContext& ctx, Request&, Responder& respond) {
    ctx.desk->jobs().cancel();
    respond(noContentReply());
}

void uploadRoute(ShellContext& ctx, Request& request, Responder& respond) {
    Desk& desk = *ctx.desk;
    if (request.body.empty()) return respond(errorReply(400, "fichier vide"));
    if (!desk.jobs().begin(kDecodeTitle)) return respond(errorReply(409, kJobBusy));
    std::string name = decodeNameQuery(request.target);
    ShellContext* c = &ctx;
    spawnJob(ctx, [c, name = std::move(name), body = std::move(request.body),
                   respond = std::move(respond)]() mutable {
        Reply r;
        {
            // The job ends before the reply leaves, so the page may start the next one at once.
            JobClaim claim(&c->desk->jobs());
            r = decodeReply(*c, body, name);
            body = {};
        }
        respond(std::move(r));
    });
}

// ---- the window's routes: dialogs and drops, answered from a worker -------------------------------

void droppedRoute(ShellContext& ctx, Request&, Responder& respond) {
    auto dropped = takeDroppedPath(*ctx.state);
    ShellContext* c = &ctx;
    spawnJob(ctx, [c, dropped = std::move(dropped), respond = std::move(respond)]() {
        respond(dropped ? serveTrackFile(*c, *dropped) : noContentReply());
    });
}

void openRoute(ShellContext& ctx, Request&, Responder& respond) {
    ShellContext* c = &ctx;
    spawnJob(ctx, [c, respond = std::move(respond)]() {
        const auto chosen = pickTrack(*c->dialogs, *c->state);
        respond(chosen ? serveTrackFile(*c, *chosen) : noContentReply());
    });
}

void saveRoute(ShellContext& ctx, Request& request, Responder& respond) {
    std::string name = sanitizeFileName(decodeNameQuery(request.target));
    ShellContext* c = &ctx;
    spawnJob(ctx,
             [c, name = std::move(name), body = std::move(request.body), respond = std::move(respond)]() {
                 const SaveResult result = saveMaster(*c->dialogs, *c->state, name, body);
                 respond(jsonReply(saveResultJson(result)));
             });
}

// What a route needs from its host; without it the route answers 404.
enum class Needs { none, desk, dialogs };

struct Route {
    std::string_view method; // empty: any method
    std::string_view path;   // compared exactly
    Needs needs;
    void (*handler)(ShellContext&, Request&, Responder&);
};

// Every route but the document's files. A path that is here with another method, or not here,
// is 404 under "/api/" and the document elsewhere.
constexpr Route kRoutes[] = {
    {"", "/api/frame", Needs::desk, frameRoute},
    {"", "/api/settings", Needs::desk, settingsRoute},
    {"", "/api/texts", Needs::desk, textsRoute},
    {"", "/api/track", Needs::desk, trackRoute},
    {"", "/api/eq", Needs::desk, eqRoute},
    {"", "/api/schema", Needs::none, schemaRoute},
    {"GET", kSchemaModulePath, Needs::none, schemaModuleRoute},
    {"", "/api/analysis", Needs::desk, analysisRoute},
    {"", kExportFileRoute, Needs::desk, exportFileRoute},
    {"POST", "/api/transport", Needs::desk, transportRoute},
    {"POST", "/api/preset", Needs::desk, presetRoute},
    {"POST", "/api/reset", Needs::desk, resetRoute},
    {"POST", "/api/job/cancel", Needs::desk, cancelRoute},
    {"POST", "/api/upload", Needs::desk, uploadRoute},
    {"POST", "/api/analyze", Needs::desk, analyzeRoute},
    {"POST", "/api/plan", Needs::desk, planRoute},
    {"POST", "/api/assistant/apply", Needs::desk, assistantApplyRoute},
    {"POST", "/api/autolevel", Needs::desk, autolevelRoute},
    {"POST", "/api/export", Needs::desk, exportRoute},
    {"", "/dropped", Needs::dialogs, droppedRoute},
    {"POST", "/open", Needs::dialogs, openRoute},
    {"POST", "/save", Needs::dialogs, saveRoute},
};

} // namespace

namespace {

// The texts the page shows for the engine's jobs before the engine's own (/api/texts) arrive, and
// the engine's words it recognises or falls back on.
nlohmann::ordered_json sharedTexts() {
    using J = nlohmann::ordered_json;
    J kinds = J::object();
    for (const ExportFormat f : {ExportFormat::Wav24, ExportFormat::Wav16, ExportFormat::Mp3})
        kinds[std::string(exportFormatValue(f))] = std::string(exportKind(f));
    return J{{"analyse", {{"title", kAnalyseTitle}, {"detail", kAnalyseDetail}}},
             {"autoLevel", {{"title", autoLevelPassTitle(1)}, {"detail", std::string(kAutoLevelPassDetail)}}},
             {"export", {{"title", kExportRenderTitle}, {"kinds", std::move(kinds)}}},
             {"decode", {{"title", kDecodeTitle}}},
             {"busy", kJobBusy},
             {"exportCancelled", kExportCancelled},
             {"exportFailed", kExportFailed}};
}

} // namespace

nlohmann::ordered_json sharedTables() {
    return nlohmann::ordered_json{{"settings", settingsSchema()},
                                  {"frame", frameLayout()},
                                  {"eq", {{"points", kEqPoints}}},
                                  {"texts", sharedTexts()}};
}

std::string schemaModule() {
    return "// Generated by the engine from its own tables. Do not edit.\nexport default " +
           dumpJson(sharedTables()) + ";\n";
}

void handleRequest(ShellContext& ctx, Request request, Responder respond) {
    const std::string path(targetPath(request.target));
    for (const Route& r : kRoutes) {
        if (r.path != path || (!r.method.empty() && r.method != request.method)) continue;
        const bool served = r.needs == Needs::none   ? true
                            : r.needs == Needs::desk ? ctx.desk != nullptr
                                                     : ctx.dialogs != nullptr;
        if (!served) return respond(notFoundReply());
        return r.handler(ctx, request, respond);
    }
    if (path.starts_with("/api/")) return respond(notFoundReply());
    if (const auto file = documentFile(path))
        return respond(Reply{200, file->contentType, {}, std::string(file->bytes), {}});
    // "/" and everything else, including "/open" and "/save" without POST.
    respond(documentReply(ctx.document));
}

} // namespace selvo
