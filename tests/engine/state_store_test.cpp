#include "engine/atomic_file.hpp"
#include "engine/state_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace selvo {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/selvo-state-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
    }
};

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StateStore, LoadFallsBackSilently) {
    TempDir dir;
    const fs::path file = dir.path / "state.json";
    struct Case {
        const char* name;
        const char* text; // nullptr: no file
        double input, limGain;
    };
    const Case cases[] = {
        {"no file", nullptr, 0, 0},
        {"not JSON", "{\"input\": 3,", 0, 0},
        {"null", "null", 0, 0},
        {"a list", "[1,2]", 0, 0},
        {"another program's record", R"({"volume": 11, "lim": "loud"})", 0, 0},
        {"a partial record", R"({"input": 2.5, "lim": {"gain": 6}})", 2.5, 6},
        {"empty file", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.text) writeText(file, c.text);
        const auto s = loadStoredSettings(file);
        auto expected = DEFAULT();
        expected.input = c.input;
        expected.lim.gain = c.limGain;
        EXPECT_EQ(s, expected);
    }
    // A folder where the file should be.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(loadStoredSettings(file), DEFAULT());
}

TEST(StateStore, TenMovesApartGiveOneWriteAfterTheLast) {
    using namespace std::chrono_literals;
    SaveDebounce d;
    const auto t0 = SaveDebounce::Clock::time_point{};
    std::vector<std::chrono::milliseconds> fired;
    for (auto t = 0ms; t <= 3000ms; t += 10ms) {
        if (t <= 900ms && t.count() % 100 == 0) d.changed(t0 + t);
        if (d.fire(t0 + t)) fired.push_back(t);
    }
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
        for (int i = 0; i < 500 && store.writes() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(store.writes(), 1u);
        EXPECT_EQ(loadStoredSettings(file), s);
        EXPECT_EQ(readText(file), storedText(s));

        // A change still pending when the store closes is written then.
        s.width.w = 50;
        store.changed(s);
    }
    EXPECT_EQ(loadStoredSettings(file), s);
    EXPECT_EQ(fs::directory_iterator(file.parent_path())->path().filename(), "state.json");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

TEST(AtomicFile, AppearsWholeOrNotAtAll) {
    TempDir dir;
    const fs::path target = dir.path / "out.bin";
    const std::uint8_t bytes[] = {1, 2, 3};

    { // abandoned: nothing left behind
        AtomicFile f(target);
        ASSERT_TRUE(f.error().empty());
        ASSERT_TRUE(f.write(bytes));
        // Unnamed where the file system allows it, else one hidden name.
        EXPECT_EQ(dir.entries(), f.temporaryPath().empty() ? 0u : 1u);
    }
    EXPECT_EQ(dir.entries(), 0u);

    writeText(target, "old");
    { // no overwrite without leave
        AtomicFile f(target);
        ASSERT_TRUE(f.write(bytes));
        EXPECT_FALSE(f.commit(false));
        EXPECT_FALSE(f.error().empty());
    }
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(dir.entries(), 1u);

    { // replace
        AtomicFile f(target);
        ASSERT_TRUE(f.write(bytes));
        EXPECT_TRUE(f.commit(true));
    }
    EXPECT_EQ(readText(target), std::string("\1\2\3"));
    EXPECT_EQ(dir.entries(), 1u);

    // Only a regular file is replaced, keeping its mode.
    std::string error;
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(writeFileAtomically(target, "new"));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(writeFileAtomically(dir.path / "fifo", "x", &error));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path / "fifo")));
    EXPECT_FALSE(checkWritableTarget(dir.path / "fifo").empty());
    EXPECT_EQ(checkWritableTarget(target), "");

    // A folder that does not exist: a clear error, no crash.
    EXPECT_FALSE(writeFileAtomically(dir.path / "missing" / "x.json", "{}", &error));
    EXPECT_NE(error.find("temporaire"), std::string::npos);
}

} // namespace
} // namespace selvo
