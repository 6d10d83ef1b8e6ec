/*
 * Exercises the settings file on disk with real files in a temporary folder: what a read accepts,
 * what is moved aside, what the user is told, and when writes happen. readStoredSettings() reports
 * a problem and a flag without acting on it; StateStore acts on that in load(), then takes edits
 * through changed() and writes them after a short delay, on flush() or when it is destroyed. Its
 * notice and notice revision carry the messages. The debounce is also tested alone, on made-up
 * times, so that check doesn't depend on the speed of the machine.
 */
#include "engine/state_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "temp_dir.hpp"
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace selvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller reads it. Binary mode keeps them exactly as given.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StateStore, ReadsOnlyAWholeRecordFromASmallRegularFile) {
    TempDir dir;
    const fs::path file = dir.path / "state.json";
    std::string utf16 = "\xff\xfe";
    // Builds little-endian UTF-16: after the byte order mark, each ASCII character is followed by
    // a zero byte, so "{" becomes 7B 00. The braces matter: with parentheses, std::string(c, '\0')
    // would mean c copies of the zero byte.
    for (char c : std::string(R"({"input": 2})")) utf16 += std::string{c, '\0'};
    struct Case {
        const char* name;
        std::string text; // "-": no file
        std::string problem;
        bool keepAside;
        // Rows that omit these expect plain defaults, since both fields are 0 in DEFAULT().
        double input = 0, limGain = 0;
    };
    // The random bytes are given with their length, 6, because they hold a zero byte that would
    // otherwise end the string. The oversized text is valid JSON with input 1, yet defaults are
    // expected: its size alone rules it out.
    const Case cases[] = {
        {"no file", "-", "", false},
        {"a partial record", R"({"input": 2.5, "lim": {"gain": 6}})", "", false, 2.5, 6},
        {"another version's keys", R"({"input": 1, "volume": 11})", "", false, 1},
        {"empty", "", "fichier vide", true},
        {"cut short", R"({"input": 3,)", "contenu illisible (pas du JSON, ou coupé)", true},
        {"random bytes", std::string("\x9c\x01\xfe{\x00\x7f", 6), "contenu illisible (pas du JSON, ou coupé)",
         true},
        {"NaN", R"({"input": NaN})", "contenu illisible (pas du JSON, ou coupé)", true},
        {"a number past double", R"({"input": 1e999})", "contenu illisible (pas du JSON, ou coupé)", true},
        {"UTF-16", utf16, "contenu illisible (pas du JSON, ou coupé)", true},
        {"null", "null", "contenu illisible (pas un objet JSON)", true},
        {"a list", "[1,2]", "contenu illisible (pas un objet JSON)", true},
        // Read leniently: what fits is kept, the file still kept aside.
        {"a wrong type", R"({"input": 1, "lim": "loud"})",
         "une valeur n’a pas le type du réglage, laissée de côté", true, 1},
        {"a wrong type deeper", R"({"input": 2, "eq": {"bands": [{"g": true}]}})",
         "une valeur n’a pas le type du réglage, laissée de côté", true, 2},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'),
         "contenu illisible (imbrication trop profonde)", true},
        {"over 1 MiB", R"({"input": 1, "pad": ")" + std::string(kMaxStateBytes, ' ') + R"("})",
         "fichier de plus de 1 Mio", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one path, so this keeps the row without a file independent of its place
        // in the table.
        fs::remove(file);
        if (c.text != "-") writeText(file, c.text);
        const StoredRead r = readStoredSettings(file);
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(r.keepAside, c.keepAside);
        auto expected = DEFAULT();
        expected.input = c.input;
        expected.lim.gain = c.limGain;
        // Compares the whole record, so a value taken from a refused file would show: the text cut
        // after input 3 must still give 0.
        EXPECT_EQ(r.settings, expected);
    }
}

// None of these may wait, read without end or be replaced: the defaults, and why.
TEST(StateStore, EntriesThatAreNotRegularFilesAreNeitherReadNorWaitedOn) {
    TempDir dir;
    const fs::path file = dir.path / "state.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* problem;
    };
    const Case cases[] = {
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
         "pas un fichier ordinaire (périphérique, tube ou socket)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "pas un fichier ordinaire (périphérique, tube ou socket)"},
        {"a folder", [&] { fs::create_directory(file); }, "c’est un dossier"},
        {"a dangling link", [&] { fs::create_symlink(dir.path / "gone.json", file); },
         "lien symbolique vers un fichier qui n’existe pas"},
        {"a link loop", [&] { fs::create_symlink(file, file); }, "lien symbolique en boucle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the entry whatever its kind. A symbolic link is removed itself and not followed,
        // so /dev/zero is not touched.
        fs::remove_all(file);
        c.make();
        const auto t0 = std::chrono::steady_clock::now();
        const StoredRead r = readStoredSettings(file);
        // Opening a FIFO that has no writer normally blocks, and /dev/zero never reaches an end,
        // so a prompt return shows that the kind of entry was settled before any ordinary read.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_FALSE(r.keepAside);
        EXPECT_EQ(r.settings, DEFAULT());

        // The store starts on the defaults and says so; an edit is then refused aloud, and what
        // was there stays.
        StateStore store(file, std::chrono::milliseconds(1));
        EXPECT_EQ(store.load(), DEFAULT());
        EXPECT_EQ(store.notice(),
                  std::string("Réglages par défaut : state.json inutilisable (") + c.problem + ")");
        auto s = DEFAULT();
        s.input = 4;
        store.changed(s);
        // Makes the store try the write now, so the notice checked next doesn't depend on the
        // delay.
        store.flush();
        EXPECT_EQ(store.notice(), std::string("Réglages non enregistrés : state.json : ") + c.problem);
        // Counts entries without following links. One entry means no temporary file, no copy set
        // aside, and, for the dangling link, no gone.json created through it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);
    }
}

TEST(StateStore, AnUnusableFileIsKeptAsideBeforeAnythingIsWrittenAndTheUserIsTold) {
    TempDir dir;
    const fs::path file = dir.path / "state.json";
    writeText(file, R"({"input": 3,)");
    auto s = DEFAULT();
    s.input = 1;
    {
        // The inner block ends the store's life before the folder is listed; if the edit is still
        // pending at that point, closing the store writes it.
        StateStore store(file, std::chrono::milliseconds(1));
        EXPECT_EQ(store.load(), DEFAULT());
        const std::string notice = store.notice();
        // Only the start is compared, because the end of the name given to the kept file varies.
        // The notice is read before any edit, so the old file has already been moved when the
        // first write comes.
        EXPECT_TRUE(
            notice.starts_with("Réglages par défaut : state.json inutilisable (contenu illisible (pas du "
                               "JSON, ou coupé)), gardé sous state.json.bad-"))
            << notice;
        EXPECT_EQ(store.noticeRevision(), 1u);
        store.changed(s);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting puts "state.json" first, as it is a prefix of the
    // other name.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "state.json");
    EXPECT_TRUE(names[1].starts_with("state.json.bad-")) << names[1];
    // The kept file must hold the original bytes, broken JSON included.
    EXPECT_EQ(readText(dir.path / names[1]), R"({"input": 3,)");
    EXPECT_EQ(loadStoredSettings(file), s);
}

TEST(StateStore, AFailedWriteIsSaidAndASuccessfulOneClearsIt) {
    TempDir dir;
    // A file where the data folder should be: the write fails whoever runs the test.
    const fs::path folder = dir.path / "SelvoMaster", file = folder / "state.json";
    writeText(folder, "");
    StateStore store(file, std::chrono::milliseconds(1));
    EXPECT_EQ(store.load(), DEFAULT());
    EXPECT_EQ(store.notice(),
              "Réglages par défaut : state.json inutilisable (un élément du chemin n’est pas un dossier)");
    auto s = DEFAULT();
    s.input = 2;
    store.changed(s);
    store.flush();
    EXPECT_EQ(store.notice(),
              "Réglages non enregistrés : state.json : un élément du chemin n’est pas un dossier");
    // The revision changes when there is something new to say, so holding it steady is how a
    // repeated failure stays quiet, even though the write is tried again.
    const auto said = store.noticeRevision();
    store.changed(s);
    store.flush();
    EXPECT_EQ(store.noticeRevision(), said); // the same failure is not said again
    // With the blocking file gone, the next write can make the folder. The same record is passed
    // again, which shows that a failed write doesn't count as saved.
    fs::remove(folder);
    store.changed(s);
    store.flush();
    EXPECT_EQ(store.notice(), "");
    EXPECT_EQ(loadStoredSettings(file), s);
}

TEST(StateStore, TenMovesApartGiveOneWriteAfterTheLast) {
    using namespace std::chrono_literals;
    SaveDebounce d;
    // Times are counted from the clock's epoch and passed in by hand, so no real waiting takes
    // place.
    const auto t0 = SaveDebounce::Clock::time_point{};
    std::vector<std::chrono::milliseconds> fired;
    for (auto t = 0ms; t <= 3000ms; t += 10ms) {
        // Ten changes, at 0, 100, up to 900 ms. Each comes before the previous one's delay has run
        // out and pushes the write back.
        if (t <= 900ms && t.count() % 100 == 0) d.changed(t0 + t);
        if (d.fire(t0 + t)) fired.push_back(t);
    }
    // The last change at 900 ms plus a quiet spell of 300 ms gives 1200 ms. Polling on to 3000 ms
    // shows that it fires once and not again.
    EXPECT_EQ(fired, std::vector<std::chrono::milliseconds>{1200ms});
}

TEST(StateStore, WritesTheLastRecordWholeAndReadsItBack) {
    TempDir dir;
    const fs::path file = dir.path / "sub" / "state.json"; // the folder is made on first write
    auto s = DEFAULT();
    {
        StateStore store(file, std::chrono::milliseconds(20));
        s.lim.gain = 1;
        store.changed(s);
        s.lim.gain = 2;
        s.sat.on = true;
        store.changed(s);
        // The write comes on its own once the delay has passed, so the test polls for it, for
        // about 5 seconds at most (500 waits of 10 ms). It doesn't call flush(), which would hide
        // a timer that never fires.
        for (int i = 0; i < 500 && store.writes() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Two changes within the 20 ms delay make a single write, holding the later record.
        EXPECT_EQ(store.writes(), 1u);
        EXPECT_EQ(loadStoredSettings(file), s);
        EXPECT_EQ(readText(file), storedText(s));

        // A change still pending when the store closes is written then.
        s.width.w = 50;
        store.changed(s);
    }
    EXPECT_EQ(loadStoredSettings(file), s);
    // With the count below, this shows that the folder holds the settings file alone, with no
    // temporary left from writing.
    EXPECT_EQ(fs::directory_iterator(file.parent_path())->path().filename(), "state.json");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

} // namespace
} // namespace selvo
