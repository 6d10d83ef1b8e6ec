/*
 * Drives the request handler in-process, without a socket: a request goes in through the fixture,
 * fake dialogs and a fake decoder answer it, and the tests examine the reply, the adopted tracks
 * and the shell state. Dialog answers and dropped paths must be set up before the request that
 * uses them. The status phrases and the JSON builders are tested directly, without the fixture.
 */
#include "base/platform/files.hpp"
#include "fakes.hpp"
#include "shell/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace selvo {
namespace {

using test::FakeDialogs;
using test::header;
using test::Replies;
using test::TempDir;

constexpr std::string_view kDoc = "<!DOCTYPE html><title>Selvo Master</title>";

// Decodes "RIFF…" as a one-second stereo track at 44100 Hz and refuses anything else.
Outcome<LoadedTrack> fakeDecode(std::span<const std::uint8_t> bytes, std::string_view name) {
    // The size test comes first because begin() + 4 is only valid when at least four bytes exist.
    if (bytes.size() < 4 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF")
        return Outcome<LoadedTrack>::failure("Format non pris en charge");
    LoadedTrack t;
    t.buffer.sampleRate = 44100;
    t.buffer.channels.assign(2, std::vector<float>(44100, 0.0f));
    // Drops the last extension, so fileName is "Piste 01 [mix]" while the reply's name keeps
    // ".wav". Without a dot, rfind gives npos and the whole name stays.
    t.fileName = std::string(name.substr(0, name.rfind('.')));
    // Both values are exact binary fractions, so they print in JSON as written here, with no
    // rounding digits.
    t.srcInfo.lufs = -14.25;
    t.srcInfo.peak = -1.5;
    return Outcome<LoadedTrack>::success(std::move(t));
}

// GoogleTest builds a new fixture for each test, so state, queued answers, replies and the
// temporary folder start afresh. The context points at the fixture's own members.
struct Handler : ::testing::Test {
    ShellState state;
    FakeDialogs dialogs;
    std::vector<std::string> adopted;
    ShellContext ctx;
    Replies replies;
    TempDir dir;

    Handler() {
        ctx.state = &state;
        ctx.document = kDoc;
        ctx.dialogs = &dialogs;
        ctx.decodeTrack = fakeDecode;
        ctx.adoptTrack = [this](LoadedTrack&& t) { adopted.push_back(t.fileName); };
        // Runs the job at once on the calling thread, so its reply has been recorded by the time
        // handleRequest returns. send() depends on this.
        ctx.spawn = [](std::function<void()> job) { job(); };
    }

    // The result refers to an element of replies.got, so finish with it before the next send()
    // adds another reply.
    const Reply& send(std::string method, std::string target, std::string body = {}) {
        handleRequest(ctx, Request{std::move(method), std::move(target), {body.begin(), body.end()}},
                      replies.responder());
        EXPECT_FALSE(replies.got.empty());
        return replies.got.back();
    }
};

TEST(ReasonPhrase, EveryStatusTheCarrierSendsHasItsStandardPhrase) {
    const std::pair<int, std::string_view> cases[] = {
        {200, "OK"},
        {303, "See Other"},
        {403, "Forbidden"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reasonPhrase(status), phrase) << status;
}

// Routes match on exact method and path, case included: "post", "/Open" and "/open/" all fall
// through to the document, and none of them opens a dialog.
TEST_F(Handler, AnswersTheDocumentOutsideTheWorkerRoutes) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET", "/"},     {"POST", "/"},           {"GET", "/open"},        {"GET", "/save?name=x.wav"},
        {"PUT", "/save"}, {"GET", "/favicon.ico"}, {"GET", "/lame.min.js"}, {"post", "/open"},
        {"GET", "/Open"}, {"GET", "/open/"},
    };
    for (const auto& [method, target] : cases) {
        const Reply& r = send(method, target);
        EXPECT_EQ(r.status, 200) << method << " " << target;
        EXPECT_TRUE(r.headers.empty());
        EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(r.body, kDoc);
    }
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(Handler, OpenServesTheChosenTrackAndRemembersItsFolder) {
    const auto file = dir.write("Piste 01 [mix].wav", "RIFF-data");
    dialogs.answers.push_back(file);
    const Reply& r = send("POST", "/open?x=1");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    // Stops the test here if the count differs, because the next line indexes the first header.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"X-Name", "Piste%2001%20%5Bmix%5D.wav"}));
    EXPECT_EQ(r.body,
              R"({"ok":true,"name":"Piste 01 [mix].wav","fileName":"Piste 01 [mix]","sampleRate":44100,)"
              R"("channels":2,"frames":44100,"duration":1.0,"srcInfo":{"lufs":-14.25,"peak":-1.5}})");
    EXPECT_EQ(adopted, std::vector<std::string>{"Piste 01 [mix]"});
    EXPECT_EQ(state.lastFolder, dir.path);

    // The next dialogs start there.
    send("POST", "/open");
    // The only queued answer was used by the first request, so this dialog counts as cancelled and
    // the reply is 204.
    EXPECT_EQ(replies.got.back().status, 204);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].startFolder, dir.path);
    EXPECT_EQ(dialogs.shown[1].title, "Ouvrir un morceau");
    EXPECT_EQ(dialogs.shown[1].patternList(), "*.wav;*.mp3;*.flac;*.aif;*.aiff;*.ogg;*.m4a");
}

// A file that was read but not decoded still gets status 200 and its X-Name; the failure shows
// only in the JSON, and adoptTrack is not called.
TEST_F(Handler, UndecodableTrackKeepsThePreviousOne) {
    dialogs.answers.push_back(dir.write("notes.txt", "hello"));
    const Reply& r = send("POST", "/open");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-Name"), "notes.txt");
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Format non pris en charge"})");
    EXPECT_TRUE(adopted.empty());
}

TEST_F(Handler, UnreadableChoiceIs404AndCancelIs204) {
    dialogs.answers.push_back(dir.path / "missing.wav");
    EXPECT_EQ(send("POST", "/open").status, 404);
    dialogs.answers.push_back(std::nullopt);
    const Reply& r = send("POST", "/open");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
    // Neither a cancelled dialog nor a file that could not be read sets the folder; only the
    // successful open above does.
    EXPECT_FALSE(state.lastFolder.has_value());
}

TEST_F(Handler, DroppedPathIsConsumedByTheFirstFetch) {
    const auto first = dir.write("a.wav", "RIFF1");
    const auto second = dir.write("b.wav", "RIFF2");
    EXPECT_EQ(send("GET", "/dropped").status, 204);

    handleDrop(state, DropEvent::drop, {first});
    handleDrop(state, DropEvent::drop, {second, first}); // replaces the one not fetched; extra paths ignored
    const Reply& r = send("GET", "/dropped");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-Name"), "b.wav");
    // The fetch of b.wav emptied the slot, so nothing is left, and a.wav does not come back.
    EXPECT_EQ(send("POST", "/dropped").status, 204);
}

TEST_F(Handler, DroppedFolderIs404AndLeavesLastFolder) {
    state.lastFolder = "/earlier";
    handleDrop(state, DropEvent::drop, {dir.path});
    const Reply& r = send("GET", "/dropped");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(state.lastFolder, std::filesystem::path("/earlier"));
}

TEST_F(Handler, SaveWritesTheBodyAndRepliesWithThePath) {
    const auto target = dir.path / "Song - Master.wav";
    dialogs.answers.push_back(target);
    const Reply& r = send("POST", "/save?name=Song%20-%20Master.wav", "WAVEBYTES");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.contentType, "application/json");
    // The expected text is built with the library because a temporary path may hold characters
    // that JSON escapes, such as Windows backslashes. Its objects sort their keys, and "ok" sorts
    // before "path", which matches the reply's order.
    EXPECT_EQ(r.body, nlohmann::json({{"ok", true}, {"path", platform::pathText(target)}}).dump());
    EXPECT_EQ(test::readFile(target), "WAVEBYTES");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].proposedName, "Song - Master.wav");
    EXPECT_EQ(dialogs.shown[0].filterName, "Audio WAV");
}

TEST_F(Handler, SaveOffersTheSanitisedOrDefaultName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/save?name=", "Master.wav"},
        {"/save", "Master.wav"},
        {"/save?name=%20%20", "Master.wav"},
        {"/save?name=a%2Fb%3Fc.wav", "a_b_c.wav"},
        {"/save?name=Ma%20chanson%20-%20Master.MP3", "Ma chanson - Master.MP3"},
    };
    for (const auto& [target, offered] : cases) {
        // Leaves only this round's dialog in the list, so index 0 belongs to the current case. No
        // answers are queued, hence the cancelled reply each time.
        dialogs.shown.clear();
        const Reply& r = send("POST", target, "x");
        EXPECT_EQ(r.body, R"({"ok":false,"cancelled":true})");
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].proposedName, offered);
    }
    // Looks at the dialog left by the last row, so the .MP3 case must stay last. It also shows
    // that the extension's case does not matter when the filter is chosen.
    EXPECT_EQ(dialogs.shown[0].filterName, "Audio MP3");
}

TEST_F(Handler, WithoutDialogsTheDialogRoutesAre404) {
    ctx.dialogs = nullptr;
    // A path is waiting, so the 404 for /dropped comes from the absent dialogs and not from an
    // empty slot, which would give 204.
    setDroppedPath(state, dir.write("a.wav", "RIFF"));
    for (const char* target : {"/open", "/save?name=a.wav", "/dropped"}) {
        const Reply& r = send("POST", target, "x");
        EXPECT_EQ(r.status, 404) << target;
    }
    EXPECT_EQ(send("GET", "/open").status, 200);
}

TEST(TrackJson, NonFiniteLoudnessIsNull) {
    LoadedTrack t;
    t.buffer.sampleRate = 48000;
    // 24000 frames at 48000 Hz give the duration of 0.5 expected below. srcInfo keeps its
    // defaults: JSON has no infinity or NaN, so the loudness becomes null, while the peak is a
    // finite -240.
    t.buffer.channels.assign(1, std::vector<float>(24000, 0.0f));
    t.fileName = "silence";
    const auto j = nlohmann::json::parse(trackJson(t, "silence.flac"));
    EXPECT_TRUE(j["srcInfo"]["lufs"].is_null());
    EXPECT_EQ(j["srcInfo"]["peak"], -240.0);
    EXPECT_EQ(j["channels"], 1);
    EXPECT_DOUBLE_EQ(j["duration"].get<double>(), 0.5);
}

TEST(ErrorReply, CarriesAnyTextAsValidJson) {
    // Quotes, backslashes and control characters are escaped; bytes that are not UTF-8 (a file
    // name from the disk, a decoder's message) become U+FFFD rather than failing the reply.
    const Reply r = errorReply(409, "a\"b\\c\nd\x1f \xff\xfe é");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.contentType, "application/json");
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "a\"b\\c\nd\x1f \uFFFD\uFFFD é");
    // Parsing loses the order of the keys, so the raw text is compared too. Its first 22
    // characters end at the a, just before the first escaped quote.
    EXPECT_EQ(r.body.substr(0, 22), R"({"ok":false,"error":"a)");
}

} // namespace
} // namespace selvo
