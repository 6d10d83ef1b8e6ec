/*
 * Drives the job routes (analyse, plan, apply, auto-level, export) through the request handler, on
 * a demo mix sent as an upload. A track has to be loaded before any job, and analysed before a
 * plan can be made or applied. The results are checked on the reply, on the desk's settings and,
 * for exports, by decoding the delivered file and measuring it again. Without dialogs an export is
 * fetched by a second request; with the dialog double it goes to the chosen path. The last tests
 * cover what happens around a job: refusal of a second one, cancellation, its end before the
 * reply, and polling while it runs.
 */
#include "base/format.hpp"
#include "base/json.hpp"
#include "desk_fixture.hpp"
#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "export/assistant_apply.hpp"
#include "export/autolevel.hpp"
#include "export/demo_track.hpp"
#include "export/export.hpp"
#include "export/mp3.hpp"
#include "intake/decode.hpp"
#include "intake/plan.hpp"
#include "shell/job_routes.hpp"

#include <gtest/gtest.h>

namespace selvo {
namespace {

using test::DeskRoutes;
using test::FakeDialogs;
using test::header;
using test::Json;
using test::readFile;
using test::toneWav;

// The demo mix (drums, bass, chords) as a 16-bit WAV file.
std::string demoWav(double seconds) {
    const AudioBuffer a = demoAudio(seconds);
    auto wav = encodeWav(a.channels[0].data(), a.channels[1].data(), a.frames(), a.sampleRate, 16);
    return {wav.value->begin(), wav.value->end()};
}

// Integrated loudness and true peak (dBTP) of an encoded file, decoded.
struct Measured {
    double lufs = 0, truePeak = 0;
    int rate = 0;
};
// Measures what a listener would receive, after decoding, and not what the export says of itself.
// A file that can't be decoded records a failure and returns zeros: the function returns a value,
// so it can't use an ASSERT, and without the early return the missing value would be read.
Measured measureFile(const std::string& bytes) {
    const auto d =
        decodeAudio(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 44100);
    EXPECT_TRUE(d.ok());
    if (!d.ok()) return {};
    const auto& ch = d.value->audio.channels;
    // A mono file is measured with its one channel standing for both sides.
    const float* R = ch.size() > 1 ? ch[1].data() : ch[0].data();
    return {measureLUFS(ch[0].data(), R, d.value->audio.frames(), d.value->audio.sampleRate),
            gToDb(truePeak(ch[0].data(), R, d.value->audio.frames())), d.value->audio.sampleRate};
}

struct JobRoutes : DeskRoutes {
    // The `%20` in the name must be decoded: later tests expect files called `Ma chanson -
    // Master`. A failed ASSERT in here leaves this helper only, and the calling test goes on.
    void loadDemo(double seconds = 12) {
        ASSERT_EQ(json(send("POST", "/api/upload?name=Ma%20chanson.wav", demoWav(seconds)))["ok"], true);
    }
    Json analyze() { return json(send("POST", "/api/analyze")); }
};

TEST_F(JobRoutes, WithoutATrackEveryJobIs409AndTheAnalysisNull) {
    EXPECT_EQ(send("GET", "/api/analysis").body, "null");
    // The bodies are well formed, so the 409 can only come from the missing track and not from a
    // bad request.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/analyze", ""},
        {"/api/plan", "{}"},
        {"/api/assistant/apply", "{}"},
        {"/api/autolevel", R"({"target":-14})"},
        {"/api/export", R"({"format":"24"})"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path);
        const Reply r = send("POST", path, body);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(json(r), Json::parse(R"({"ok":false,"error":"Aucune piste chargée"})"));
    }
    EXPECT_EQ(send("GET", "/api/export/file").status, 404);
}

TEST_F(JobRoutes, BadBodiesGet400) {
    loadDemo(4);
    // The plan needs the analysis first.
    EXPECT_EQ(json(send("POST", "/api/plan"))["error"], "Le morceau n’est pas encore analysé");
    // Same state as the plan above, a track without its analysis: a conflict with the current
    // state, 409, and not a bad body, 400.
    EXPECT_EQ(send("POST", "/api/assistant/apply").status, 409);
    analyze();
    // Each row is sent once the track is loaded and analysed, so no 409 can hide the check of the
    // body. Types are strict both ways: `"-14"` is refused as a target and the number 24 as a
    // format. The targets 3 and -41 are numbers, but out of range.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/autolevel", "{}"},
        {"/api/autolevel", R"({"target":"-14"})"},
        {"/api/autolevel", R"({"target":3})"},
        {"/api/autolevel", R"({"target":-41})"},
        {"/api/autolevel", "not json"},
        {"/api/export", "{}"},
        {"/api/export", R"({"format":"flac"})"},
        {"/api/export", R"({"format":24})"},
        {"/api/plan", R"({"style":"polka"})"},
        {"/api/plan", R"({"intensity":0.5})"},
        {"/api/plan", R"({"intensity":"0.4"})"},
        {"/api/plan", R"({"source":"tape"})"},
        {"/api/plan", R"({"dest":"radio"})"},
        {"/api/assistant/apply", R"({"style":"polka"})"},
        {"/api/plan", "[1]"},
    };
    // The whole reply is kept, to show after the loop that none of the refused requests touched
    // the settings.
    const std::string before = send("GET", "/api/settings").body;
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(std::string(path) + " " + body);
        const Reply r = send("POST", path, body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json(r)["ok"], false);
        EXPECT_TRUE(json(r)["error"].is_string());
    }
    EXPECT_EQ(send("GET", "/api/settings").body, before);
    EXPECT_FALSE(desk->jobs().running());
}

TEST_F(JobRoutes, AnalysisIsKeptWithItsTrackAndThePlanFollowsTheChoices) {
    loadDemo();
    const Json a = analyze();
    ASSERT_EQ(a["ok"], true);
    EXPECT_EQ(a["trackRev"], 1);
    ASSERT_EQ(a["ranking"].size(), 7u);
    const Json& first = a["ranking"][0];
    // Rounds half up to a whole percent, as the chip has to show it: a share of 0.625 gives 62.5,
    // plus 0.5 is 63, hence `63 %`.
    const std::string percent =
        std::to_string(static_cast<int>(std::floor(first["p"].get<double>() * 100 + 0.5))) + " %";
    EXPECT_EQ(a["chip"], "✦ " + first["name"].get<std::string>() + " · " + percent);
    for (const auto& row : a["ranking"]) EXPECT_GE(row["bar"].get<double>(), 2.0);
    ASSERT_EQ(a["features"].size(), 8u);
    EXPECT_EQ(a["features"][0]["label"], "Tempo");
    EXPECT_TRUE(a["features"][0]["value"].get<std::string>().ends_with(" BPM"));
    EXPECT_TRUE(a["analysis"]["bpm"].is_number());
    EXPECT_EQ(send("GET", "/api/analysis").body, send("POST", "/api/analyze").body); // kept

    const std::string detected = first["key"];
    const std::string other = a["ranking"][1]["key"];
    struct Case {
        std::string body, style, confidence;
    };
    // An empty body takes the detected style. Naming another style turns the confidence into a
    // manual choice, but naming the detected one keeps its percentage, so what counts is the style
    // itself and not whether the field was sent.
    const Case cases[] = {
        {"", detected, "Confiance " + percent},
        {R"({"style":")" + other + R"("})", other, "Choisi manuellement"},
        {R"({"style":")" + detected + R"(","intensity":0.9,"source":"ai","dest":"stream"})", detected,
         "Confiance " + percent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Json p = json(send("POST", "/api/plan", c.body));
        EXPECT_EQ(p["style"], c.style);
        EXPECT_EQ(p["confidence"], c.confidence);
        EXPECT_GE(p["notes"].size(), 9u);
        EXPECT_TRUE(p["settings"].is_object());
    }
    // Streaming keeps −18 for classical music; a generated source adds a note.
    EXPECT_EQ(json(send("POST", "/api/plan", R"({"style":"classical","dest":"stream"})"))["target"], -18);
    EXPECT_EQ(json(send("POST", "/api/plan", R"({"style":"pop","dest":"stream"})"))["target"], -14);
    EXPECT_EQ(json(send("POST", "/api/plan", R"({"source":"ai"})"))["notes"].size(), 10u);

    // A new track forgets it.
    send("POST", "/api/upload?name=t.wav", toneWav(1));
    EXPECT_EQ(send("GET", "/api/analysis").body, "null");
    EXPECT_EQ(send("POST", "/api/plan").status, 409);
}

TEST_F(JobRoutes, ApplyReplacesEverySettingAndLevelsToThePlansTarget) {
    loadDemo();
    // Moves a setting away from 0 first: if applying merged the plan into the current settings
    // instead of replacing them, this gain would survive and the check on `input` below would
    // fail.
    send("POST", "/api/settings", R"({"input":4.5})");
    // Read after the edit above, which may itself raise the revision, so that the comparison below
    // speaks for the apply alone.
    const auto rev = desk->settingsRev();
    analyze();
    const std::string choice = R"({"style":"pop","dest":"stream"})";
    // The plan is asked for first with the very same choices, and serves as the reference for the
    // target and the settings that the apply returns.
    const Json p = json(send("POST", "/api/plan", choice));
    const Json r = json(send("POST", "/api/assistant/apply", choice));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["target"], p["target"]);
    EXPECT_TRUE(r["status"].get<std::string>().starts_with("✦ Pop · Auto-niveau : ")) << r["status"];
    EXPECT_EQ(r["reached"], true);
    EXPECT_NEAR(r["I"].get<double>(), p["target"].get<double>(), 0.1);
    EXPECT_GT(r["rev"].get<std::uint64_t>(), rev);
    EXPECT_EQ(r["settings"], Json(toJson(desk->settings())));
    EXPECT_EQ(r["settings"]["input"], 0); // the raised input gain is back to 0 dB
    // Only the maximizer differs from the plan.
    Json want = p["settings"];
    // The gain is found by measuring and can't be read from the plan, so it is copied from the
    // result, and the maximizer is expected to be on. Everything else is then compared in one go,
    // and any other field that moved fails the test.
    want["lim"]["gain"] = r["settings"]["lim"]["gain"];
    want["lim"]["on"] = true;
    EXPECT_EQ(r["settings"], want);
    EXPECT_FALSE(desk->jobs().running());
}

TEST_F(JobRoutes, TheLevelIsSetAtTheRateOfTheFormatChosenForExport) {
    // A 22050 Hz track is delivered at 22050 Hz in WAV and at 44100 Hz in MP3: the gain that
    // reaches the target is searched at that rate, as the command line's `master` does.
    const AudioBuffer a = demoAudio(6, 22050);
    const auto wav = encodeWav(a.channels[0].data(), a.channels[1].data(), a.frames(), a.sampleRate, 16);
    ASSERT_EQ(json(send("POST", "/api/upload?name=x.wav", {wav.value->begin(), wav.value->end()}))["ok"],
              true);
    analyze();
    const auto study = desk->study();
    ASSERT_TRUE(study);
    const auto track = desk->loaded().track;
    ASSERT_EQ(track->buffer.sampleRate, 22050);
    // Built by hand with the values the route must fall back on when the body names only a style:
    // `INTENSITIES[1]`, the genre's own destination, and a source that isn't generated. If those
    // defaults change in the route, the exact gain comparison below breaks.
    const MasteringPlan plan = buildPlan(study->analysis, "pop", INTENSITIES[1], Destination::genre, false);
    std::vector<double> gains; // the assistant's, per format
    for (const ExportFormat format : {ExportFormat::Wav24, ExportFormat::Mp3}) {
        const std::string value(exportFormatValue(format));
        SCOPED_TRACE(value);
        // Starts from fresh settings while the desk carries those of the previous pass. The gains
        // still have to be equal, which holds only if applying a plan does not depend on what was
        // set before.
        MasteringSettings planned;
        ASSERT_TRUE(applyAssistantPlan(track->buffer, planned, plan, "pop", std::nullopt, {}, format).ok());
        const Json applied =
            json(send("POST", "/api/assistant/apply", R"({"style":"pop","format":")" + value + "\"}"));
        ASSERT_EQ(applied["ok"], true) << applied.dump();
        EXPECT_EQ(applied["settings"]["lim"]["gain"], planned.lim.gain);
        gains.push_back(planned.lim.gain);

        // Copied after the apply and before the route is called, so the direct call and the route
        // level the same settings. Taken later, the copy would already hold the route's result.
        MasteringSettings levelled = desk->settings();
        ASSERT_TRUE(autoLevel(track->buffer, levelled, -20, {}, exportSampleRate(format, 22050)).ok());
        const Json level =
            json(send("POST", "/api/autolevel", R"({"target":-20,"format":")" + value + "\"}"));
        ASSERT_EQ(level["ok"], true) << level.dump();
        EXPECT_EQ(level["settings"]["lim"]["gain"], levelled.lim.gain);
    }
    // Guards the test itself: with equal gains, a route that ignored the format would pass all the
    // checks above.
    EXPECT_NE(gains[0], gains[1]) << "the two rates must call for different gains here";
    for (const char* path : {"/api/assistant/apply", "/api/autolevel"})
        EXPECT_EQ(send("POST", path, R"({"target":-20,"format":"flac"})").status, 400) << path;
}

TEST_F(JobRoutes, AutoLevelReachesTheTargetAndTheExportsMeasureThere) {
    loadDemo();
    const Json r = json(send("POST", "/api/autolevel", R"({"target":-18})"));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["reached"], true);
    EXPECT_NEAR(r["I"].get<double>(), -18, 0.1);
    EXPECT_EQ(r["status"], "Auto-niveau : " + toFixed(r["I"].get<double>(), 1) + " LUFS mesuré (cible -18)");
    EXPECT_EQ(r["settings"]["lim"]["on"], true);
    // Read once the levelling is done, so the exported peaks are held against the ceiling the desk
    // really has at export time.
    const double ceiling = desk->settings().lim.ceiling;

    // Under `serve` (no dialogs) each master is kept for one download.
    struct Case {
        const char* format;
        const char* name;
        const char* type;
        double tolerance;
    };
    // Both WAV depths share one file name and type, and the MP3 differs in both. The MP3 is
    // allowed 0.2 LU around the target instead of 0.1, because encoding shifts the loudness a
    // little.
    const Case cases[] = {
        {"24", "Ma chanson - Master.wav", "audio/wav", 0.1},
        {"16", "Ma chanson - Master.wav", "audio/wav", 0.1},
        {"mp3", "Ma chanson - Master.mp3", "audio/mpeg", 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Without the MP3 library only this row is passed over; the WAV rows have already run.
        if (std::string(c.format) == "mp3" && !loadLame().ok()) continue;
        const Json e = json(send("POST", "/api/export", std::string(R"({"format":")") + c.format + "\"}"));
        ASSERT_EQ(e["ok"], true) << e.dump();
        EXPECT_EQ(e["name"], c.name);
        EXPECT_EQ(e["download"], "/api/export/file");
        EXPECT_TRUE(e["status"].get<std::string>().starts_with("Exporté · ")) << e["status"];
        const Reply file = send("GET", "/api/export/file");
        ASSERT_EQ(file.status, 200);
        EXPECT_EQ(header(file, "Content-Type"), c.type);
        EXPECT_EQ(header(file, "Content-Disposition"), attachmentDisposition(c.name));
        const Measured m = measureFile(file.body);
        // The demo mix is at 44100 Hz, and all three formats must deliver that rate unchanged.
        EXPECT_EQ(m.rate, 44100);
        EXPECT_NEAR(m.lufs, -18, c.tolerance);
        EXPECT_LE(m.truePeak, ceiling + 0.01);
        EXPECT_EQ(send("GET", "/api/export/file").status, 404); // once
    }
}

// A loud target in MP3: each encoding takes a few tenths of a dB off a master pushed hard, so the
// export right after auto-level is levelled on what it delivers, and the desk takes over the gain
// it settled on. Once the settings are edited the export is the settings' own.
TEST_F(JobRoutes, AnExportAfterAutoLevelLandsOnItsTargetAsDelivered) {
    // The whole test rests on the MP3 encoder, so it is skipped, not failed, on a machine without
    // the library.
    if (!loadLame().ok()) GTEST_SKIP() << "no libmp3lame";
    loadDemo();
    const Json r = json(send("POST", "/api/autolevel", R"({"target":-10,"format":"mp3"})"));
    ASSERT_EQ(r["ok"], true) << r.dump();
    const double ceiling = desk->settings().lim.ceiling;
    const Json e = json(send("POST", "/api/export", R"({"format":"mp3"})"));
    ASSERT_EQ(e["ok"], true) << e.dump();
    const Measured m = measureFile(send("GET", "/api/export/file").body);
    // Unlevelled, this MP3 landed 0.6 LU short.
    EXPECT_NEAR(m.lufs, -10, kAutoLevelReached) << r["status"];
    // The loudness announced in the reply has to be that of the encoded file, within 0.01, and not
    // that of the master before encoding.
    EXPECT_NEAR(e["lufs"].get<double>(), m.lufs, 0.01);
    // Stricter than for the plain exports above: the peak of the decoded MP3 stays below the
    // ceiling by the full margin.
    EXPECT_LE(m.truePeak, ceiling - kCeilingMargin);
    const double gain = desk->settings().lim.gain;

    // One edit is enough to detach the export from the auto-level target. The next export must
    // then leave the gain at 0 on the desk, and its file must come out below -11 LUFS, more than 1
    // LU under the old target of -10.
    ASSERT_EQ(send("POST", "/api/settings", R"({"lim":{"gain":0}})").status, 200);
    const Json plain = json(send("POST", "/api/export", R"({"format":"mp3"})"));
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    EXPECT_EQ(desk->settings().lim.gain, 0) << "was " << gain;
    EXPECT_LT(measureFile(send("GET", "/api/export/file").body).lufs, -11);
}

TEST(Downloads, NameTheFileForEveryBrowser) {
    EXPECT_EQ(
        attachmentDisposition("Ma chanson - Master.wav"),
        "attachment; filename=\"Ma chanson - Master.wav\"; filename*=UTF-8''Ma%20chanson%20-%20Master.wav");
    // The plain `filename` is a fallback in ASCII: the `é`, two bytes in UTF-8, becomes a single
    // underscore, and so does each quote, which would otherwise end the quoted value. The exact
    // name travels in `filename*`, where the same `é` is written `%C3%A9`.
    EXPECT_EQ(attachmentDisposition("Café \"live\" - Master.mp3"),
              "attachment; filename=\"Caf_ _live_ - Master.mp3\"; "
              "filename*=UTF-8''Caf%C3%A9%20%22live%22%20-%20Master.mp3");
}

// The program's save flow: the dialog (a double here), then the file whole or not at all.
struct SaveFlow : JobRoutes {
    std::string textsDuringDialog;
    struct Watching : FakeDialogs {
        SaveFlow* flow = nullptr;
        std::optional<std::filesystem::path> choose(const DialogSpec& spec) override {
            flow->textsDuringDialog = dumpJson(textsValue(*flow->desk));
            return FakeDialogs::choose(spec);
        }
    } watching;
    // Setting `ctx.dialogs` is what switches the exports from a kept download to a file on disk.
    // The context only points to the double, which belongs to the fixture.
    SaveFlow() {
        watching.flow = this;
        ctx.dialogs = &watching;
    }
};

TEST_F(SaveFlow, WritesWhereTheDialogSaysOrNothing) {
    loadDemo(3);
    const auto chosen = dir.path / "Mon master.wav";
    // One answer is queued for one dialog. The second export finds the queue empty, which the
    // double treats as a cancelled dialog.
    watching.answers.push_back(chosen);
    const Json ok = json(send("POST", "/api/export", R"({"format":"16"})"));
    ASSERT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(ok["path"], chosen.string());
    EXPECT_EQ(ok["name"], "Mon master.wav");
    EXPECT_TRUE(ok["status"].get<std::string>().starts_with("Enregistré · "));
    EXPECT_TRUE(ok["status"].get<std::string>().ends_with(" dBTP · Mon master.wav"));
    ASSERT_EQ(watching.shown.size(), 1u);
    EXPECT_EQ(watching.shown[0].proposedName, "Ma chanson - Master.wav");
    EXPECT_EQ(Json::parse(textsDuringDialog)["job"]["label"], "Choisissez où enregistrer le master…");
    EXPECT_EQ(Json::parse(textsDuringDialog)["job"]["detail"], "Une fenêtre d’enregistrement s’est ouverte");
    // A WAV file begins with these four letters, so the file on disk is the encoded master and not
    // an empty placeholder.
    EXPECT_EQ(readFile(chosen).substr(0, 4), "RIFF");
    EXPECT_EQ(send("GET", "/api/export/file").status, 404); // nothing kept in the program

    // Cancelled: no file. A folder that does not exist: the box, then the failure, and no file.
    const Json cancelled = json(send("POST", "/api/export", R"({"format":"24"})"));
    EXPECT_EQ(cancelled, Json::parse(R"({"ok":false,"cancelled":true,"status":"Export annulé"})"));
    // The parent folder does not exist, so the write has to fail after the dialog has given its
    // answer. The save must not create the folder to make it work, as checked below.
    const auto missing = dir.path / "nope" / "x.wav";
    watching.answers.push_back(missing);
    const Json failed = json(send("POST", "/api/export", R"({"format":"24"})"));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["status"], "Échec de l’enregistrement");
    EXPECT_TRUE(failed["error"].is_string());
    EXPECT_EQ(watching.errorBoxes.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
    // Looks at the whole folder after one success, one cancellation and one failure. Besides the
    // saved master only the program's own `state.json` may be there, so a temporary file left
    // behind under any name would show.
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "Mon master.wav" || name == "state.json") << name; // nothing partial
    }
}

// The path given decides the answer to a save: an existing folder is joined with the proposed
// name, any other path is returned as it is, and an empty one means cancelled. Dialogs for opening
// a file are passed on to the wrapped double.
TEST_F(SaveFlow, TheTestDoubleOfTheProgramAnswersWithAFolderOrAPath) {
    FixedSaveDialogs folder(watching, dir.path);
    DialogSpec save = saveDialogSpec("a - Master.mp3", std::nullopt);
    EXPECT_EQ(folder.choose(save), dir.path / "a - Master.mp3");
    FixedSaveDialogs file(watching, dir.path / "b.wav");
    EXPECT_EQ(file.choose(save), dir.path / "b.wav");
    FixedSaveDialogs cancel(watching, {});
    EXPECT_EQ(cancel.choose(save), std::nullopt);
    watching.answers.push_back(dir.path / "in.wav");
    EXPECT_EQ(cancel.choose(openDialogSpec(std::nullopt)), dir.path / "in.wav"); // open goes to the real one
}

TEST_F(JobRoutes, ASecondJobIsRefusedAndCancelStopsBetweenSteps) {
    loadDemo(4);
    // Takes the single job slot by hand, with no work behind it, so the refusals below don't
    // depend on timing. It must be released with `end`, or the second half of the test would get
    // 409 as well.
    ASSERT_TRUE(desk->jobs().begin("Décodage du fichier…"));
    for (const auto& [path, body] :
         {std::pair{"/api/analyze", ""}, std::pair{"/api/autolevel", R"({"target":-14})"},
          std::pair{"/api/export", R"({"format":"24"})"}}) {
        SCOPED_TRACE(path);
        const Reply r = send("POST", path, body);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(json(r)["error"], "Une tâche est déjà en cours");
    }
    desk->jobs().end();

    // Cancel asked as soon as each job has started: it stops at its next step and changes nothing.
    ctx.spawn = [this](std::function<void()> job) {
        desk->jobs().cancel();
        job();
    };
    const std::string before = send("GET", "/api/settings").body;
    for (const auto& [path, body] :
         {std::pair{"/api/analyze", ""}, std::pair{"/api/autolevel", R"({"target":-8})"},
          std::pair{"/api/export", R"({"format":"24"})"}}) {
        SCOPED_TRACE(path);
        const Json r = json(send("POST", path, body));
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["cancelled"], true);
        EXPECT_FALSE(desk->jobs().running());
    }
    EXPECT_EQ(send("GET", "/api/analysis").body, "null");
    EXPECT_EQ(send("GET", "/api/export/file").status, 404);
    // Back to a plain spawn for one analysis, which the apply needs: without it the request would
    // be refused before any job began, and the cancellation would not be tested.
    ctx.spawn = [](std::function<void()> job) { job(); };
    analyze();
    ctx.spawn = [this](std::function<void()> job) {
        desk->jobs().cancel();
        job();
    };
    EXPECT_EQ(json(send("POST", "/api/assistant/apply"))["cancelled"], true);
    // Compares only from the `settings` key on and leaves out what comes before it. The position
    // is found in `before` and used on both bodies, so the part ahead of the key must have the
    // same length in each.
    EXPECT_EQ(send("GET", "/api/settings").body.substr(before.find(",\"settings\"")),
              before.substr(before.find(",\"settings\"")));
}

// The page starts the next job as soon as a reply is in: by then the job has ended.
TEST_F(JobRoutes, EachJobHasEndedWhenItsReplyLeaves) {
    const std::string wav = demoWav(2);
    // The order matters: the upload provides the track for all the rest, and the analysis has to
    // come before the apply.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/upload?name=a.wav", wav},       {"/api/analyze", ""},
        {"/api/assistant/apply", ""},          {"/api/autolevel", R"({"target":-16})"},
        {"/api/export", R"({"format":"24"})"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path);
        // `running` starts out true and `answered` false, so a request whose reply never comes
        // fails both checks.
        bool running = true, answered = false;
        // The job state is read inside the reply callback, the earliest moment a page could send
        // its next request. Read after `handleRequest` returned, it would also accept a job that
        // ended just behind its reply.
        handleRequest(ctx, Request{"POST", path, {body.begin(), body.end()}}, [&](Reply r) {
            answered = r.status == 200;
            running = desk->jobs().running();
        });
        EXPECT_TRUE(answered);
        EXPECT_FALSE(running);
    }
}

// The job runs on a worker: the frame route answers meanwhile and shows the job's progress.
TEST_F(JobRoutes, TheFrameAnswersWhileAJobRuns) {
    // Longer than the default 12 seconds, since the job has to outlast a few polls for the loop
    // below to see it.
    loadDemo(20);
    std::thread worker;
    // Here the job really leaves the calling thread, so `handleRequest` returns while it is still
    // running. The thread is kept in `worker` because it has to be joined before that variable
    // goes out of scope; destroying a running `std::thread` ends the program.
    ctx.spawn = [&worker](std::function<void()> job) { worker = std::thread(std::move(job)); };
    std::atomic<bool> done{false};
    Json reply;
    const std::string body = R"({"target":-9})";
    handleRequest(ctx, Request{"POST", "/api/autolevel", {body.begin(), body.end()}}, [&](Reply r) {
        reply = Json::parse(r.body);
        // Set last: `reply` is written on the worker, and this atomic store is what lets the test
        // thread read it once it has seen `done`.
        done = true;
    });
    bool sawJob = false, sawLabel = false;
    while (!done) {
        const auto f = desk->frame();
        if (flags(*f) & kFlagJobRunning) sawJob = true;
        // `job` is not an object when no job is running, which can happen on the last turn if the
        // job ends between the loop test and this line. The type is checked before the label is
        // read.
        const Json job = textsValue(*desk)["job"];
        if (job.is_object() && job["label"].get<std::string>().starts_with("Auto-niveau · passe "))
            sawLabel = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The reply leaves from within the worker's function, so `done` can be true while the thread
    // is still finishing. Joining here also keeps the callback from outliving the locals it refers
    // to.
    worker.join();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(sawJob);
    EXPECT_TRUE(sawLabel);
}

} // namespace
} // namespace selvo
