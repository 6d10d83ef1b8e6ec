#include "shell/job_routes.hpp"

#include "base/platform/files.hpp"

#include "base/json.hpp"
#include "export/assistant_apply.hpp"
#include "export/autolevel.hpp"
#include "export/export.hpp"
#include "intake/assistant.hpp"
#include "shell/desk.hpp"
#include "shell/file_exchange.hpp"
#include "shell/names.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace selvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSaveTitle = "Choisissez où enregistrer le master…";
constexpr const char* kSaveDetail = "Une fenêtre d’enregistrement s’est ouverte";
constexpr const char* kSaveFailed = "Échec de l’enregistrement";
// The loudness targets auto-level accepts, LUFS (as `selvo-cli master --target`).
constexpr double kMinTarget = -40, kMaxTarget = 0;

Reply cancelledReply(std::string_view status = {}) {
    Json j{{"ok", false}, {"cancelled", true}};
    if (!status.empty()) j["status"] = std::string(status);
    return jsonReply(dumpJson(j));
}

Reply failedReply(const std::string& error, std::string_view status = {}) {
    Json j{{"ok", false}, {"error", error}};
    if (!status.empty()) j["status"] = std::string(status);
    return jsonReply(dumpJson(j));
}

// A body that must be a JSON object; an empty body counts as {}.
Outcome<Json> parseBody(const Request& r) {
    return objectBody({reinterpret_cast<const char*>(r.body.data()), r.body.size()}, true);
}

constexpr const char* kFormatExpected = "format attendu : 24, 16 ou mp3";

// The export format a body names; `fallback` when it names none, nothing when it names another.
std::optional<ExportFormat> formatIn(const Json& body, std::optional<ExportFormat> fallback) {
    const auto f = body.find("format");
    if (f == body.end()) return fallback;
    return f->is_string() ? exportFormatFromValue(f->get<std::string>()) : std::nullopt;
}

// ---- analysis -----------------------------------------------------------------------------------

Json studyJson(const Desk::Study& s) {
    Json ranking = rankingJson(s.ranking);
    for (auto& row : ranking) row["bar"] = barPercent(row["p"].get<double>());
    Json features = Json::array();
    for (const auto& [label, value] : featureRows(s.analysis))
        features.push_back(Json{{"label", label}, {"value", value}});
    return Json{{"ok", true},
                {"trackRev", s.trackRev},
                {"chip", chipText(s.ranking)},
                {"ranking", std::move(ranking)},
                {"features", std::move(features)},
                {"analysis", analysisJson(s.analysis)}};
}

// ---- the assistant's choices --------------------------------------------------------------------

struct Choice {
    std::string style;
    double intensity = INTENSITIES[1];
    bool generated = false;
    Destination dest = Destination::genre;
    // The format the master will be delivered in: auto-level measures at its rate.
    ExportFormat format = ExportFormat::Wav24;
};

// The dialog's choices from a body; missing ones take the dialog's first values (the detected style).
Outcome<Choice> parseChoice(const Request& r, const Ranking& ranking) {
    const Outcome<Json> parsed = parseBody(r);
    if (!parsed.ok()) return parsed.as<Choice>();
    const Json& body = *parsed.value;
    const auto fail = [](const char* error) { return Outcome<Choice>::failure(error); };
    Choice c;
    c.style = ranking.empty() ? std::string() : std::string(ranking.front().key);
    if (const auto it = body.find("style"); it != body.end()) {
        if (!it->is_string() || !findGenre(it->get<std::string>())) return fail("style inconnu");
        c.style = it->get<std::string>();
    }
    if (const auto it = body.find("intensity"); it != body.end()) {
        bool known = false;
        if (it->is_number())
            for (double v : INTENSITIES)
                if (std::fabs(it->get<double>() - v) < 1e-9) {
                    c.intensity = v;
                    known = true;
                }
        if (!known) return fail("intensité attendue : 0.4, 0.65 ou 0.9");
    }
    if (const auto it = body.find("source"); it != body.end()) {
        if (*it != "studio" && *it != "ai") return fail("source attendue : studio ou ai");
        c.generated = *it == "ai";
    }
    if (const auto it = body.find("dest"); it != body.end()) {
        if (*it != "genre" && *it != "stream") return fail("volume attendu : genre ou stream");
        c.dest = *it == "stream" ? Destination::stream : Destination::genre;
    }
    const auto format = formatIn(body, c.format);
    if (!format) return fail(kFormatExpected);
    c.format = *format;
    return Outcome<Choice>::success(std::move(c));
}

// An auto-level request: the target, and the format the master will be delivered in when the
// body names one (the level is then measured at its rate).
struct LevelChoice {
    double target = 0;
    std::optional<ExportFormat> format;
};

Outcome<LevelChoice> parseLevelChoice(const Request& r) {
    const Outcome<Json> parsed = parseBody(r);
    if (!parsed.ok()) return parsed.as<LevelChoice>();
    const Json& body = *parsed.value;
    const auto t = body.find("target");
    if (t == body.end() || !t->is_number() || !(t->get<double>() >= kMinTarget) ||
        !(t->get<double>() <= kMaxTarget))
        return Outcome<LevelChoice>::failure("cible attendue : un nombre de −40 à 0 LUFS");
    LevelChoice c{t->get<double>(), formatIn(body, std::nullopt)};
    if (!c.format && body.contains("format")) return Outcome<LevelChoice>::failure(kFormatExpected);
    return Outcome<LevelChoice>::success(c);
}

// The format an export request names (it must name one).
Outcome<ExportFormat> parseExportFormat(const Request& r) {
    const Outcome<Json> parsed = parseBody(r);
    if (!parsed.ok()) return parsed.as<ExportFormat>();
    const auto format = formatIn(*parsed.value, std::nullopt);
    if (!format) return Outcome<ExportFormat>::failure(kFormatExpected);
    return Outcome<ExportFormat>::success(*format);
}

MasteringPlan planFor(const Desk::Study& s, const Choice& c) {
    return buildPlan(s.analysis, c.style, c.intensity, c.dest, c.generated);
}

// The routes that change the settings answer with them: "rev" and "settings" added to `j`.
void addSettings(Json& j, Desk& desk) {
    Json s = settingsValue(desk);
    j["rev"] = std::move(s["rev"]);
    j["settings"] = std::move(s["settings"]);
}

// ---- export -------------------------------------------------------------------------------------

// ---- jobs that level the master -----------------------------------------------------------------

// Before each auto-level pass of a job: shows the pass on its overlay.
void showLevelPass(Desk& desk, int pass, double target) {
    desk.jobs().texts(autoLevelPassTitle(pass), autoLevelPassDetail(target));
    desk.jobs().progress((pass - 1) / double(kAutoLevelPasses));
}

// The hooks of a levelling job: each pass shown, a stop asked of the runner.
AutoLevelHooks levelHooks(Desk& desk, double target) {
    AutoLevelHooks hooks;
    hooks.onPass = [&desk, target](int pass) { showLevelPass(desk, pass, target); };
    hooks.stopped = [&desk] { return desk.jobs().cancelled(); };
    return hooks;
}

// Runs `level` (a search whose hooks show each pass). When it is cancelled or fails, `restore`
// puts the settings back and the job answers so; otherwise `done` gives the answer for its result,
// the meter starts again on the new master and the answer carries the settings.
template <class Level, class Restore, class Done>
Reply levelJob(Desk& desk, Level level, Restore restore, Done done) {
    const auto r = level();
    if (!r.ok()) {
        restore();
        return desk.jobs().cancelled() ? cancelledReply() : failedReply(r.error);
    }
    Json j = done(*r.value);
    desk.resetMeter();
    addSettings(j, desk);
    return jsonReply(dumpJson(j));
}

std::string fileNameOf(const std::filesystem::path& p) {
    return lossyUtf8(platform::pathText(p.filename()));
}

// Renders and encodes the master into memory, then hands it over: the save dialog in the program,
// kept for the download under `serve`.
// A levelled export (the settings are those the last auto-level left) lands the file on its target
// and the desk takes over the gain it settled on.
Reply exportJob(ShellContext& ctx, const LoadedTrack& track, const MasteringSettings& s,
                std::uint64_t settingsRev, ExportFormat format, std::optional<ExportLevel> level) {
    Desk& desk = *ctx.desk;
    JobRunner& jobs = desk.jobs();
    const std::string detail = exportDetail(format, exportSampleRate(format, track.buffer.sampleRate));
    std::vector<std::uint8_t> bytes;
    ByteSink sink;
    sink.write = [&](std::span<const std::uint8_t> chunk) {
        if (jobs.cancelled()) {
            sink.error = kExportCancelled;
            return false;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        return true;
    };
    ExportHooks hooks;
    hooks.step = [&](const std::string& title) { jobs.texts(title, detail); };
    hooks.progress = [&jobs](double p) { jobs.progress(p); };
    hooks.stopped = [&jobs] { return jobs.cancelled(); };
    Outcome<ExportReport> r;
    try {
        DitherSource dither;
        r = exportMaster(track, s, format, sink, hooks, dither, level);
    } catch (const std::bad_alloc&) {
        r = Outcome<ExportReport>::failure("Mémoire insuffisante pour l’export");
    }
    if (jobs.cancelled()) return cancelledReply(kExportCancelled);
    if (!r.ok()) return failedReply(r.error, kExportFailed);
    const ExportReport& report = *r.value;
    if (level) desk.adoptExportGain(settingsRev, report.limOn, report.limGain);
    const std::string name = sanitizeFileName(report.name);

    if (!ctx.dialogs) {
        desk.keepMaster({name, exportMimeType(format), std::move(bytes)});
        return jsonReply(dumpJson(Json{{"ok", true},
                                       {"name", name},
                                       {"status", "Exporté · " + report.summary},
                                       {"download", kExportFileRoute},
                                       {"lufs", finiteOrNull(report.lufs)},
                                       {"truePeak", finiteOrNull(report.truePeak)}}));
    }
    jobs.texts(kSaveTitle, kSaveDetail);
    jobs.progress(1);
    const SaveResult saved = saveMaster(*ctx.dialogs, *ctx.state, name, bytes);
    if (saved.ok()) {
        const std::string file = fileNameOf(*saved.value);
        return jsonReply(dumpJson(Json{{"ok", true},
                                       {"path", lossyUtf8(platform::pathText(*saved.value))},
                                       {"name", file},
                                       {"status", "Enregistré · " + report.summary + " · " + file},
                                       {"lufs", finiteOrNull(report.lufs)},
                                       {"truePeak", finiteOrNull(report.truePeak)}}));
    }
    if (saved.kind == SaveFault::failed) return failedReply(saved.error, kSaveFailed);
    return cancelledReply(kExportCancelled);
}

// Claims the runner for a job on the loaded track and runs `work` on a worker; answers at once
// when there is no track (409) or another job runs (409).
template <class Work>
void runJob(ShellContext& ctx, Responder& respond, const Desk::Loaded& loaded, std::string label,
            std::string detail, Work work) {
    Desk& desk = *ctx.desk;
    if (!loaded.track) return respond(errorReply(409, kNoTrack));
    if (!desk.jobs().begin(std::move(label), std::move(detail))) return respond(errorReply(409, kJobBusy));
    spawnJob(ctx, [&desk, work = std::move(work), respond = std::move(respond)]() mutable {
        Reply r;
        {
            JobClaim claim(&desk.jobs());
            try {
                r = work();
            } catch (const std::bad_alloc&) {
                r = failedReply("Mémoire insuffisante");
            }
        }
        respond(std::move(r));
    });
}

} // namespace

std::string attachmentDisposition(std::string_view name) {
    std::string ascii;
    for (unsigned char c : name) {
        if (c >= 0x80 && (c & 0xC0) == 0x80) continue; // one "_" per non-ASCII character
        ascii += c < 0x20 || c >= 0x7F || c == '"' || c == '\\' ? '_' : static_cast<char>(c);
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           encodeXName(platform::pathFromUtf8(name));
}

void analysisRoute(ShellContext& ctx, Request&, Responder& respond) {
    const auto s = ctx.desk->study();
    respond(jsonReply(dumpJson(s ? studyJson(*s) : Json(nullptr))));
}

void exportFileRoute(ShellContext& ctx, Request&, Responder& respond) {
    auto m = ctx.desk->takeMaster();
    if (!m) return respond(notFoundReply());
    Reply r{200,
            m->type,
            {{"Content-Disposition", attachmentDisposition(m->name)}},
            std::string(m->bytes.begin(), m->bytes.end()),
            {}};
    m.reset();
    respond(std::move(r));
}

void analyzeRoute(ShellContext& ctx, Request&, Responder& respond) {
    Desk& desk = *ctx.desk;
    if (const auto s = desk.study()) return respond(jsonReply(dumpJson(studyJson(*s))));
    const Desk::Loaded loaded = desk.loaded();
    runJob(ctx, respond, loaded, kAnalyseTitle, kAnalyseDetail, [&desk, loaded] {
        Desk::Study s;
        s.trackRev = loaded.rev;
        s.analysis = analyzeTrack(loaded.track->buffer);
        s.ranking = detectGenre(s.analysis);
        if (desk.jobs().cancelled()) return cancelledReply();
        desk.keepStudy(s);
        return jsonReply(dumpJson(studyJson(s)));
    });
}

namespace {

// The plan for the loaded track and the dialog's choices in the body, with the study it comes
// from; answers (409, 400) and gives nothing when there is none.
struct Planned {
    Desk::Loaded loaded;
    Desk::Study study;
    Choice choice;
    MasteringPlan plan;
};

std::optional<Planned> plannedFor(Desk& desk, const Request& request, Responder& respond) {
    Planned p;
    p.loaded = desk.loaded();
    if (!p.loaded.track) return respond(errorReply(409, kNoTrack)), std::nullopt;
    auto study = desk.study();
    if (!study) return respond(errorReply(409, kNotAnalysed)), std::nullopt;
    Outcome<Choice> chosen = parseChoice(request, study->ranking);
    if (!chosen.ok()) return respond(errorReply(400, chosen.error)), std::nullopt;
    p.study = std::move(*study);
    p.choice = std::move(*chosen.value);
    p.plan = planFor(p.study, p.choice);
    return p;
}

} // namespace

void planRoute(ShellContext& ctx, Request& request, Responder& respond) {
    const auto p = plannedFor(*ctx.desk, request, respond);
    if (!p) return;
    const Choice& c = p->choice;
    respond(jsonReply(dumpJson(Json{{"ok", true},
                                    {"style", c.style},
                                    {"name", std::string(genreName(c.style))},
                                    {"confidence", confidenceLine(p->study.ranking, c.style)},
                                    {"target", p->plan.target},
                                    {"notes", notesJson(p->plan.notes)},
                                    {"settings", toJson(p->plan.state)}})));
}

void assistantApplyRoute(ShellContext& ctx, Request& request, Responder& respond) {
    Desk& desk = *ctx.desk;
    auto p = plannedFor(desk, request, respond);
    if (!p) return;
    const double target = p->plan.target;
    runJob(ctx, respond, p->loaded, autoLevelPassTitle(1), autoLevelPassDetail(target),
           [&desk, loaded = p->loaded, plan = std::move(p->plan), style = p->choice.style, target,
            format = p->choice.format] {
               const MasteringSettings before = desk.settings();
               MasteringSettings live = before;
               AutoLevelHooks hooks = levelHooks(desk, target);
               hooks.onPass = [&](int pass) {
                   showLevelPass(desk, pass, target);
                   if (pass == 1) desk.replaceSettings(live); // the plan, before any correction
               };
               hooks.onChange = [&](const MasteringSettings& s) { desk.replaceSettings(s); };
               return levelJob(
                   desk,
                   [&] {
                       return applyAssistantPlan(loaded.track->buffer, live, plan, style, std::nullopt, hooks,
                                                 format);
                   },
                   [&] { desk.replaceSettings(before); },
                   [&](const AssistantApplied& a) {
                       desk.replaceSettings(live);
                       desk.keepLevel({target, a.level.slope});
                       return Json{
                           {"ok", true},       {"status", a.status},         {"style", style},
                           {"target", target}, {"reached", a.level.reached}, {"I", finiteOrNull(a.level.I)}};
                   });
           });
}

void autolevelRoute(ShellContext& ctx, Request& request, Responder& respond) {
    Desk& desk = *ctx.desk;
    const Outcome<LevelChoice> chosen = parseLevelChoice(request);
    if (!chosen.ok()) return respond(errorReply(400, chosen.error));
    const double target = chosen.value->target;
    // Without a format the level is set at the track's own rate.
    const auto format = chosen.value->format;
    const Desk::Loaded loaded = desk.loaded();
    const int rate = format && loaded.track ? exportSampleRate(*format, loaded.track->buffer.sampleRate) : 0;
    runJob(ctx, respond, loaded, autoLevelPassTitle(1), autoLevelPassDetail(target),
           [&desk, loaded, target, rate] {
               MasteringSettings s = desk.settings();
               const bool onBefore = s.lim.on;
               const double gainBefore = s.lim.gain;
               // Only the maximizer's switch and gain change, as a hand edit of them would.
               AutoLevelHooks hooks = levelHooks(desk, target);
               hooks.onChange = [&](const MasteringSettings& now) {
                   desk.setLimiter(now.lim.on, now.lim.gain);
               };
               return levelJob(
                   desk, [&] { return autoLevel(loaded.track->buffer, s, target, hooks, rate); },
                   [&] { desk.setLimiter(onBefore, gainBefore); },
                   [&](const AutoLevelResult& a) {
                       desk.keepLevel({target, a.slope});
                       return Json{{"ok", true},
                                   {"status", a.text},
                                   {"target", target},
                                   {"reached", a.reached},
                                   {"I", finiteOrNull(a.I)}};
                   });
           });
}

void exportRoute(ShellContext& ctx, Request& request, Responder& respond) {
    Desk& desk = *ctx.desk;
    const Outcome<ExportFormat> chosen = parseExportFormat(request);
    if (!chosen.ok()) return respond(errorReply(400, chosen.error));
    const ExportFormat format = *chosen.value;
    const Desk::Loaded loaded = desk.loaded();
    const int rate = loaded.track ? exportSampleRate(format, loaded.track->buffer.sampleRate) : 0;
    ShellContext* c = &ctx;
    runJob(ctx, respond, loaded, kExportRenderTitle, exportDetail(format, rate),
           [c, loaded, settings = desk.settings(), rev = desk.settingsRev(), level = desk.keptLevel(),
            format] { return exportJob(*c, *loaded.track, settings, rev, format, level); });
}

} // namespace selvo
