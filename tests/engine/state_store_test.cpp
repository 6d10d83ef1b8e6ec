#include "engine/state_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.hpp"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace selvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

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

} // namespace
} // namespace selvo
