#pragma once
// A desk without a sound output (or with one) behind the request handler, with workers run inline.
#include "export/wav.hpp"
#include "fakes.hpp"
#include "shell/desk.hpp"
#include "shell/protocol.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace selvo::test {

using Json = nlohmann::ordered_json;

// A stereo WAV of a 441 Hz tone, `seconds` long at 44100 Hz.
inline std::string toneWav(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 44100);
    std::vector<float> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i)
        l[i] = r[i] = 0.25f * static_cast<float>(std::sin(0.0628 * static_cast<double>(i)));
    auto wav = encodeWav(l.data(), r.data(), n, 44100, 16);
    return {wav.value->begin(), wav.value->end()};
}

struct DeskRoutes : ::testing::Test {
    TempDir dir;
    ShellState state;
    std::unique_ptr<Desk> desk;
    ShellContext ctx;
    Replies replies;

    explicit DeskRoutes(LiveEngine::Output out = LiveEngine::Output::Manual) {
        desk = std::make_unique<Desk>(DeskOptions{dir.path / "state.json", out});
        ctx.state = &state;
        ctx.document = "<!DOCTYPE html>";
        ctx.desk = desk.get();
        ctx.spawn = [](std::function<void()> job) { job(); };
        desk->settle();
    }

    Reply send(std::string method, std::string target, std::string body = {}) {
        Reply r = replies.send(ctx, std::move(method), std::move(target), std::move(body));
        EXPECT_EQ(replies.got.size(), 1u);
        return r;
    }
    Json json(const Reply& r) { return Json::parse(r.body); }

    // Polls the frame route until `pred` holds (the engine thread publishes every few ms).
    std::string frameWhere(const std::function<bool(const std::string&)>& pred) {
        std::string f;
        for (int i = 0; i < 300; ++i) {
            f = send("GET", "/api/frame").bytes();
            if (pred(f)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f;
    }
    static unsigned flags(const std::string& f) { return static_cast<unsigned>(frameSlot(f, kSlotFlags)); }
};

} // namespace selvo::test
