/*
 * Drives the desk through its request handler as the page would: JSON requests change settings,
 * transport and track, and the answers, the texts and the binary frame show the result. The
 * fixture runs workers inline, so an upload has finished when its reply arrives. The engine
 * publishes its state on its own thread, so tests wait for a frame with frameWhere before judging
 * it. Settings go to state.json in a temporary folder and are written after the reply, which the
 * restart and failed-write tests allow for. Further fixtures use SDL's dummy output or none.
 */
#include "base/platform/process.hpp"
#include "desk_fixture.hpp"
#include "shell/desk.hpp"
#include "shell/protocol.hpp"
#include "shell/resources.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace selvo {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call, even behind a
// defined() check on the same line.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using Json = nlohmann::ordered_json;
using test::DeskRoutes;
using test::Replies;
using test::TempDir;
using test::toneWav;

// Resident memory from the second field of statm, counted in pages and taken as 4 KiB each: 2560
// pages give 10240. Returns 0 when the file is missing or does not parse, so two such readings
// show no growth.
long residentKiB() {
    long pages = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * 4;
}

TEST_F(DeskRoutes, SettingsAreReadEditedAndStored) {
    const Json first = json(send("GET", "/api/settings"));
    EXPECT_EQ(first["settings"], Json(toJson(DEFAULT())));
    // The ordered JSON type keeps fields as they were inserted. The default nlohmann type would
    // sort them by name and this check would fail.
    EXPECT_EQ(first["settings"].begin().key(), "input"); // stored field order

    // The body names just the fields to change, at three depths. The rest must keep its value,
    // including the other fields of the first band and the other bands.
    const Reply r =
        send("POST", "/api/settings", R"({"input":1.5,"eq":{"bands":[{"g":2.5}]},"lim":{"on":false}})");
    ASSERT_EQ(r.status, 200);
    const Json after = json(r);
    EXPECT_GT(after["rev"].get<int>(), first["rev"].get<int>());
    MasteringSettings want = DEFAULT();
    want.input = 1.5;
    want.eq.bands[0].g = 2.5;
    want.lim.on = false;
    EXPECT_EQ(after["settings"], Json(toJson(want)));
    EXPECT_EQ(desk->settings(), want);

    // Survives a restart of the program.
    desk.reset(); // writes the pending change
    // The first desk has to be gone before this one reads the file. The context still points at
    // the destroyed desk, so the check asks the new one directly instead of using send().
    Desk again(DeskOptions{dir.path / "state.json", LiveEngine::Output::Manual});
    EXPECT_EQ(again.settings(), want);
}

// What the settings store has to say reaches the page: in /api/texts, with the frame's textsRev
// moved so that the page reads the texts again.
TEST_F(DeskRoutes, AFailedSettingsWriteIsInTheTexts) {
    EXPECT_EQ(json(send("GET", "/api/texts"))["store"], "");
    const double before = frameSlot(send("GET", "/api/frame").bytes(), kSlotTextsRev);
    // A folder with the file's name cannot be replaced by a file, which makes the write fail
    // whatever rights the test runs with.
    std::filesystem::create_directory(dir.path / "state.json"); // in the way of the next write
    // The edit itself succeeds: storing happens later, so its failure cannot show in this reply.
    ASSERT_EQ(send("POST", "/api/settings", R"({"input":1})").status, 200);
    Json texts = {{"store", ""}};
    // Waits up to 400 * 10 ms = 4 seconds for the delayed write to fail, and stops at the first
    // message.
    for (int i = 0; i < 400 && texts["store"] == ""; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        texts = json(send("GET", "/api/texts"));
    }
    EXPECT_EQ(texts["store"], "Réglages non enregistrés : state.json : c’est un dossier");
    EXPECT_GT(frameSlot(send("GET", "/api/frame").bytes(), kSlotTextsRev), before);
}

// A preset is not merged like an edit: the result must equal the preset's complete record, and the
// reset must leave no trace of it.
TEST_F(DeskRoutes, PresetAndResetReplaceTheWholeRecord) {
    Json j = json(send("POST", "/api/preset", R"({"name":"Rap / Trap"})"));
    const auto rap = presetSettings("Rap / Trap");
    ASSERT_TRUE(rap.ok());
    EXPECT_EQ(j["settings"], Json(toJson(*rap.value)));
    j = json(send("POST", "/api/reset"));
    EXPECT_EQ(j["settings"], Json(toJson(DEFAULT())));
    EXPECT_EQ(j["rev"].get<std::uint64_t>(), desk->settingsRev());
}

TEST_F(DeskRoutes, BadBodiesGet400AndChangeNothing) {
    // Moves the settings off their defaults first, so a bad body that reset them would show up as
    // well as one that changed them.
    send("POST", "/api/settings", R"({"input":3})");
    const std::string before = send("GET", "/api/settings").body;
    const std::pair<const char*, const char*> cases[] = {
        {"/api/settings", "not json"},
        {"/api/settings", "[1,2]"},
        {"/api/settings", R"({"nope":1})"},
        {"/api/settings", R"({"input":"loud"})"},
        {"/api/settings", R"({"input":1,"comp":{"on":1}})"}, // valid part first: still nothing
        {"/api/settings", R"({"eq":{"bands":[{},{},{},{},{},{}]}})"},
        {"/api/settings", R"({"eq":{"bands":[{"type":3}]}})"},
        // Numbers outside their controls' ranges: the chain would go silent.
        {"/api/settings", R"({"input":1e308})"},
        {"/api/settings", R"({"lim":{"ceiling":-500}})"},
        {"/api/settings", R"({"eq":{"hpf":-5}})"},
        {"/api/settings", R"({"comp":{"ratio":0}})"},
        {"/api/settings", R"({"eq":{"bands":[{"g":1e308}]}})"},
        {"/api/preset", R"({"name":"Nope"})"},
        {"/api/preset", R"({"name":7})"},
        {"/api/preset", ""},
        {"/api/transport", R"({"op":"fly"})"},
        {"/api/transport", R"({"op":"seek"})"},
        {"/api/transport", R"({"op":"seek","t":"1"})"},
        {"/api/transport", R"({"op":"loop"})"},
        {"/api/transport", R"({"op":"ab","on":1})"},
        {"/api/transport", R"({"t":1})"},
        {"/api/transport", "{"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(std::string(path) + " " + body);
        const Reply r = send("POST", path, body);
        EXPECT_EQ(r.status, 400);
        const Json j = json(r);
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(j["error"].is_string());
    }
    // The whole body is compared, revision included, so a refused edit may not even count as a
    // change.
    EXPECT_EQ(send("GET", "/api/settings").body, before);
    const Json texts = json(send("GET", "/api/texts"));
    // The ordinary letter case shows that the refused "ab" request left the comparison off;
    // switched on, the word is in capitals.
    EXPECT_EQ(texts["abText"], "A/B · Original");
    EXPECT_EQ(texts["matchText"], "Volume égal");
}

TEST_F(DeskRoutes, OutOfRangeSettingsAreNamedInFrench) {
    // The messages use the typographic minus sign U+2212 in place of the ASCII hyphen. In the
    // second row the empty object skips band 0, so the index in the name has to be 1.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"lim":{"ceiling":-500}})", "« lim.ceiling » vaut \u2212500, hors de la plage \u22126 … 0"},
        {R"({"eq":{"bands":[{},{"g":1e308}]}})",
         "« eq.bands[1].g » vaut 1e+308, hors de la plage \u221215 … 15"},
    };
    for (const auto& [body, says] : cases) {
        SCOPED_TRACE(body);
        const Reply r = send("POST", "/api/settings", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json(r)["error"], says);
    }
    // The curve stays made of numbers.
    const Json eq = json(send("GET", "/api/eq"));
    // JSON cannot hold NaN or infinity and nlohmann writes them as null, so a curve gone bad would
    // show here as a value that is not a number.
    for (const auto& v : eq["total"]) EXPECT_TRUE(v.is_number());
}

// A stored state keeps its lenient reading, but a value outside its range comes back inside it.
TEST(DeskStore, StoredValuesAreClampedOnLoad) {
    test::TempDir dir;
    {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the desk opens it.
        std::ofstream(dir.path / "state.json")
            << R"({"input":1e308,"lim":{"ceiling":-500,"x":1},"eq":{"hpf":"y"}})";
    }
    Desk desk(DeskOptions{dir.path / "state.json", LiveEngine::Output::Manual});
    const MasteringSettings s = desk.settings();
    // The three fields take different routes: 1e308 comes down to the upper limit 12, -500 comes
    // up to the lower limit -6, and text in place of a number falls back to the default. The
    // unknown field "x" does no harm.
    EXPECT_EQ(s.input, 12);
    EXPECT_EQ(s.lim.ceiling, -6);
    EXPECT_EQ(s.eq.hpf, DEFAULT().eq.hpf);
}

TEST_F(DeskRoutes, UploadLoadsTheTrackAndTheFrameShowsIt) {
    EXPECT_EQ(send("GET", "/api/track").body, "null");
    // The name arrives percent-encoded. The reply keeps the decoded name in full, while fileName
    // drops the extension.
    const Reply up = send("POST", "/api/upload?name=tone%20A.wav", toneWav(1.0));
    ASSERT_EQ(up.status, 200);
    const Json t = json(up);
    EXPECT_EQ(t["ok"], true);
    EXPECT_EQ(t["name"], "tone A.wav");
    EXPECT_EQ(t["fileName"], "tone A");
    EXPECT_EQ(t["sampleRate"], 44100);
    EXPECT_EQ(t["wavePeaks"].size(), 4800u);
    EXPECT_EQ(t["trackRev"], 1);
    EXPECT_EQ(send("GET", "/api/track").body, up.body);

    // The track is already loaded at this point, but the engine's frame may still describe the
    // state before it, so the test polls for the new revision.
    const std::string f = frameWhere([](const std::string& g) { return frameSlot(g, kSlotTrackRev) == 1; });
    ASSERT_EQ(f.size(), kFrameBytes);
    EXPECT_EQ(frameSlot(f, kSlotVersion), 1);
    EXPECT_EQ(frameSlot(f, kSlotBins), 4096);
    EXPECT_EQ(frameSlot(f, kSlotScopeLen), 1024);
    EXPECT_TRUE(flags(f) & kFlagHasTrack);
    EXPECT_TRUE(flags(f) & kFlagAudioOk);
    EXPECT_EQ(frameSlot(f, kSlotRate), 44100);
    EXPECT_NEAR(frameSlot(f, kSlotDuration), 1.0, 1e-9);
    // Minus one stands for no job, which keeps it apart from a job at 0 percent.
    EXPECT_EQ(frameSlot(f, kSlotJobProgress), -1);

    // A file that is not audio: the previous track stays.
    const Json bad = json(send("POST", "/api/upload?name=x.wav", "plain text, not audio"));
    // The full comparison also shows that the decoder's detail is not part of the reply.
    EXPECT_EQ(bad, Json::parse(R"({"ok":false,"error":"Format non pris en charge"})"));
    EXPECT_EQ(send("GET", "/api/track").body, up.body);
    EXPECT_EQ(send("POST", "/api/upload?name=x.wav").status, 400);
}

TEST_F(DeskRoutes, TransportAndMonitoringReachTheEngine) {
    send("POST", "/api/upload?name=t.wav", toneWav(2.0));
    struct Case {
        const char* body;
        std::function<bool(const std::string&)> shows;
    };
    // The rows run in order on one desk and build on each other: home has a position to leave
    // because of the seek, and toggle stops playback because play came before it.
    const Case cases[] = {
        {R"({"op":"seek","t":1.25})", [](auto& f) { return std::abs(frameSlot(f, kSlotPos) - 1.25) < 1e-9; }},
        {R"({"op":"home"})", [](auto& f) { return frameSlot(f, kSlotPos) == 0; }},
        {R"({"op":"loop","on":true})", [](auto& f) { return flags(f) & kFlagLoop; }},
        {R"({"op":"ab","on":true})", [](auto& f) { return flags(f) & kFlagBypass; }},
        {R"({"op":"match","on":true})", [](auto& f) { return flags(f) & kFlagMatchOn; }},
        {R"({"op":"play"})", [](auto& f) { return flags(f) & kFlagPlaying; }},
        {R"({"op":"toggle"})", [](auto& f) { return !(flags(f) & kFlagPlaying); }},
        {R"({"op":"meterReset"})", [](auto& f) { return std::isinf(frameSlot(f, kSlotI)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(send("POST", "/api/transport", c.body).status, 204);
        // frameWhere returns its last frame even when it gives up after 300 tries, so the
        // predicate is applied again to turn a timeout into a failure.
        EXPECT_TRUE(c.shows(frameWhere(c.shows)));
    }
    const Json texts = json(send("GET", "/api/texts"));
    EXPECT_EQ(texts["abText"], "A/B · ORIGINAL");
    EXPECT_EQ(texts["matchText"], "Volume égal · …");
    EXPECT_EQ(texts["engine"], "Prêt");
    EXPECT_TRUE(texts["job"].is_null());
}

TEST_F(DeskRoutes, ASecondJobIsRefused) {
    // Takes the job runner directly. With workers run inline, an upload would be finished before a
    // second request could meet it.
    ASSERT_TRUE(desk->jobs().begin("Analyse"));
    const std::string before = send("GET", "/api/track").body;
    const Reply r = send("POST", "/api/upload?name=t.wav", toneWav(0.5));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json(r), Json::parse(R"({"ok":false,"error":"Une tâche est déjà en cours"})"));
    EXPECT_EQ(send("GET", "/api/track").body, before);

    desk->jobs().progress(0.25);
    const std::string f(send("GET", "/api/frame").bytes());
    EXPECT_TRUE(flags(f) & kFlagJobRunning);
    EXPECT_EQ(frameSlot(f, kSlotJobProgress), 0.25);
    EXPECT_EQ(json(send("GET", "/api/texts"))["job"],
              Json::parse(R"({"label":"Analyse","detail":"","progress":0.25})"));

    // Cancel is a request the job reads; ending it frees the runner.
    EXPECT_EQ(send("POST", "/api/job/cancel").status, 204);
    // Cancelling just raises a flag. The runner stays taken until end() is called, as the job
    // needs time to notice.
    EXPECT_TRUE(desk->jobs().cancelled());
    desk->jobs().end();
    const double textsRev = frameSlot(f, kSlotTextsRev);
    const std::string g(send("GET", "/api/frame").bytes());
    EXPECT_FALSE(flags(g) & kFlagJobRunning);
    // Compared with the frame taken while the job ran: its end must move the revision, or the page
    // would go on showing the old job text.
    EXPECT_GT(frameSlot(g, kSlotTextsRev), textsRev);
    EXPECT_EQ(send("POST", "/api/upload?name=t.wav", toneWav(0.5)).status, 200);
}

// The context is given no desk, so the desk's routes must answer 404 rather than reach through an
// empty pointer. The handler is called directly because the fixture would supply a desk.
TEST(DeskRoutesWithoutOwner, AnswerNotFound) {
    ShellState state;
    ShellContext ctx;
    ctx.state = &state;
    Replies replies;
    for (const char* path : {"/api/settings", "/api/frame", "/api/upload"}) {
        handleRequest(ctx, Request{"POST", path, {}}, replies.responder());
        EXPECT_EQ(replies.got.back().status, 404) << path;
    }
}

TEST(DocumentFiles, ServedWithTheirContentType) {
    const auto icon = documentFile("/icon-256.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->contentType, std::string("image/png"));
    // A PNG file starts with one non-text byte followed by these three letters, so the check skips
    // the first byte.
    EXPECT_EQ(icon->bytes.substr(1, 3), "PNG");
    EXPECT_FALSE(documentFile("/"));
    EXPECT_FALSE(documentFile("/nothing.js"));
    // The path is looked up as written: "/ui/../index.html" is not reduced to a shorter path
    // first.
    EXPECT_FALSE(documentFile("/ui/../index.html"));
    // The style sheet and the script are checked when present, so the test also passes where they
    // were not built in.
    if (const auto css = documentFile("/style.css")) {
        EXPECT_EQ(css->contentType, std::string("text/css; charset=utf-8"));
    }
    if (const auto js = documentFile("/ui/main.js")) {
        EXPECT_EQ(js->contentType, std::string("text/javascript; charset=utf-8"));
    }
}

// Thousands of edits a second through the handler, with frames polled alongside, on SDL's dummy
// output while a track plays: memory stays flat and the audio thread never misses its deadline.
// SDL's output driver for the fixture's lifetime (set before the desk opens its output).
struct SdlDriver {
    explicit SdlDriver(const char* name) { platform::setEnvironment("SDL_AUDIODRIVER", name); }
    ~SdlDriver() { platform::setEnvironment("SDL_AUDIODRIVER", nullptr); }
};
// Base classes are built in the order listed and destroyed in reverse. The driver must come first,
// so that the variable is set before the desk opens its output and stays set until the desk has
// closed it.
struct DeskStorm : SdlDriver, DeskRoutes {
    DeskStorm() : SdlDriver("dummy"), DeskRoutes(LiveEngine::Output::Device) {}
};

TEST_F(DeskStorm, EditsNeitherGrowMemoryNorDisturbTheAudioThread) {
    ASSERT_NE(desk->engine(), nullptr) << desk->engineText();
    send("POST", "/api/upload?name=t.wav", toneWav(4.0));
    // The track lasts 4 seconds and the storm may take longer. Looping keeps it playing, which the
    // final flag check relies on.
    send("POST", "/api/transport", R"({"op":"loop","on":true})");
    send("POST", "/api/transport", R"({"op":"play"})");
    frameWhere([](const std::string& f) { return flags(f) & kFlagPlaying; });

    // The values cycle so that neighbouring edits differ and cannot be dropped as unchanged: edit
    // 137 sends input 1.85 and threshold -17. A frame is fetched on every 50th edit.
    auto storm = [&](int edits) {
        char body[96];
        for (int i = 0; i < edits; ++i) {
            std::snprintf(body, sizeof body, R"({"input":%.2f,"comp":{"thr":%d}})", (i % 100) * 0.05,
                          -(i % 30));
            send("POST", "/api/settings", body);
            if (i % 50 == 0) send("GET", "/api/frame");
        }
    };
    // The baselines below are taken after this round, so memory claimed once at the start does not
    // count as growth.
    storm(2000); // warm-up: every buffer reaches its size
    const double meterSeq = frameSlot(send("GET", "/api/frame").bytes(), kSlotMeterSeq);
    const long rss = residentKiB();
    const auto taken = desk->engine()->paramsTaken();
    const auto start = std::chrono::steady_clock::now();
    storm(20000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Settling, then a short pause, gives the audio thread time to take the last settings before
    // its counters are read.
    desk->settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::printf("storm: %.0f edits/s\n", 20000 / seconds);
    // Under AddressSanitizer freed blocks wait in its quarantine, so the resident size only means
    // something in the normal build.
    if (!kAddressSanitizer) {
        // 4096 KiB over 20000 edits is about 210 bytes each, so even a small block leaked per edit
        // would break the limit, while allocator noise fits within it.
        EXPECT_LT(residentKiB() - rss, 4096) << "KiB grown";
    }
    // The count must rise but need not reach 20000, since edits may arrive faster than the audio
    // thread takes them.
    EXPECT_GT(desk->engine()->paramsTaken(), taken);
    const auto stats = desk->engine()->deviceStats();
    // Shows that the device really ran; without callbacks, zero underruns would prove nothing.
    EXPECT_GT(stats.callbacks, 0u);
    EXPECT_EQ(stats.underruns, 0u);
    const std::string f(send("GET", "/api/frame").bytes());
    EXPECT_TRUE(flags(f) & kFlagPlaying);
    EXPECT_GT(frameSlot(f, kSlotMeterSeq), meterSeq); // the meters kept moving
}

// Without a sound output the desk still works: settings, tracks and the frame, with the reason.
struct DeskWithoutSound : SdlDriver, DeskRoutes {
    // SDL knows no driver of this name, so opening the output fails on any machine, with or
    // without a sound card.
    DeskWithoutSound() : SdlDriver("no-such-driver"), DeskRoutes(LiveEngine::Output::Device) {}
};

TEST_F(DeskWithoutSound, ShowsWhyAndStillLoadsTracks) {
    EXPECT_EQ(desk->engine(), nullptr);
    // Just the prefix is compared, because the reason after it comes from outside the desk and may
    // vary.
    EXPECT_TRUE(
        json(send("GET", "/api/texts"))["engine"].get<std::string>().starts_with("Audio indisponible : "));
    EXPECT_EQ(send("POST", "/api/settings", R"({"input":2})").status, 200);
    // Play is accepted although nothing can sound. The frame below must still show neither playing
    // nor working audio, so the page is not misled by the 204.
    EXPECT_EQ(send("POST", "/api/transport", R"({"op":"play"})").status, 204);
    EXPECT_EQ(json(send("POST", "/api/upload?name=t.wav", toneWav(0.5)))["trackRev"], 1);
    const std::string f = frameWhere([](const std::string& g) { return frameSlot(g, kSlotTrackRev) == 1; });
    EXPECT_EQ(frameSlot(f, kSlotTrackRev), 1);
    EXPECT_TRUE(flags(f) & kFlagHasTrack);
    EXPECT_FALSE(flags(f) & (kFlagAudioOk | kFlagPlaying));
    // The duration comes from the loaded track: 22050 frames at 44100 Hz make half a second, with
    // no engine involved.
    EXPECT_NEAR(frameSlot(f, kSlotDuration), 0.5, 1e-9);
}

} // namespace
} // namespace selvo
