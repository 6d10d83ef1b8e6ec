// The display frame's cost and the path of an edit from the request handler to the audio thread.
#include "shell/desk.hpp"
#include "shell/protocol.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <string>

namespace selvo {
namespace {

std::shared_ptr<const LoadedTrack> toneTrack(double seconds) {
    auto t = std::make_shared<LoadedTrack>();
    t->buffer.sampleRate = 44100;
    const auto n = static_cast<std::size_t>(seconds * 44100);
    t->buffer.channels.assign(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i)
        t->buffer.channels[0][i] = t->buffer.channels[1][i] =
            0.3f * static_cast<float>(std::sin(0.0628 * double(i)));
    return t;
}

// The engine's share of one display frame: LiveFrame filled (spectrum, scopes, meters) and
// encoded, as the engine thread does it once per display frame while a track plays.
void Selvo_EngineFrame(benchmark::State& state) {
    auto created = LiveEngine::create(DEFAULT(), LiveEngine::Output::Manual);
    const auto track = toneTrack(10);
    if (!created.ok() || !(*created.value)->loadTrack({track, &track->buffer}).ok()) {
        state.SkipWithError("no engine");
        return;
    }
    const auto& engine = *created.value;
    engine->play();
    LiveFrame f;
    std::vector<std::uint8_t> out(kFrameBytes);
    for (auto _ : state) {
        state.PauseTiming();
        engine->renderQuanta(nullptr, nullptr, 6); // one 60 Hz frame of audio
        state.ResumeTiming();
        engine->frame(f);
        encodeFrame(f, true, f.limGR, 1, 1, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(kFrameBytes);
}
BENCHMARK(Selvo_EngineFrame)->Unit(benchmark::kMicrosecond);

// GET /api/frame through the request handler: what the route costs the thread that serves it.
void Selvo_FrameRoute(benchmark::State& state) {
    Desk desk(DeskOptions{{}, LiveEngine::Output::Manual});
    ShellState shell;
    ShellContext ctx;
    ctx.state = &shell;
    ctx.desk = &desk;
    std::size_t size = 0;
    for (auto _ : state) {
        handleRequest(ctx, Request{"GET", "/api/frame", {}}, [&](Reply r) { size = r.bytes().size(); });
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(Selvo_FrameRoute)->Unit(benchmark::kMicrosecond);

// POST /api/settings until the audio thread has taken the new record: the handler, the engine
// thread's wake-up and the next 128-frame quantum (the benchmark thread renders quanta as the
// audio thread would, back to back). The sound output's own buffer comes on top.
void Selvo_EditToAudio(benchmark::State& state) {
    Desk desk(DeskOptions{{}, LiveEngine::Output::Manual});
    desk.settle();
    LiveEngine& engine = *desk.engine();
    ShellState shell;
    ShellContext ctx;
    ctx.state = &shell;
    ctx.desk = &desk;
    int i = 0;
    for (auto _ : state) {
        const auto before = engine.paramsTaken();
        const std::string body = "{\"input\":" + std::to_string(++i % 10) + "}";
        const auto start = std::chrono::steady_clock::now();
        handleRequest(ctx, Request{"POST", "/api/settings", {body.begin(), body.end()}}, [](Reply) {});
        while (engine.paramsTaken() == before) engine.renderQuanta(nullptr, nullptr, 1);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(Selvo_EditToAudio)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace selvo

BENCHMARK_MAIN();
