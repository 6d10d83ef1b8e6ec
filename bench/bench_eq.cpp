// The EQ editor's curve: the engine's computation and GET /api/eq, after a change and cached.
#include "engine/chain.hpp"
#include "shell/desk.hpp"
#include "shell/protocol.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace selvo {
namespace {

// Settings with every band away from 0 dB and the low cut on.
MasteringSettings shaped() {
    MasteringSettings s = DEFAULT();
    s.eq.hpf = 35;
    const double gains[5] = {3, -2.5, 4.5, -6, 2};
    for (std::size_t b = 0; b < 5; ++b) s.eq.bands[b].g = gains[b];
    return s;
}

// eqResponse alone: six filters' responses at 360 frequencies.
void Selvo_EqResponse(benchmark::State& state) {
    MasteringSettings s = shaped();
    EqResponse r;
    int i = 0;
    for (auto _ : state) {
        s.eq.bands[2].g = (++i % 20) - 10; // a new curve every time
        eqResponse(s, 44100, r);
        benchmark::DoNotOptimize(r.total.data());
    }
}
BENCHMARK(Selvo_EqResponse)->Unit(benchmark::kMicrosecond);

// A desk with shaped settings and a request handler on it.
struct EqDesk {
    Desk desk{DeskOptions{{}, LiveEngine::Output::Manual}};
    ShellState shell;
    ShellContext ctx;
    std::size_t size = 0;

    EqDesk() {
        desk.replaceSettings(shaped());
        ctx.state = &shell;
        ctx.desk = &desk;
    }
    void request(const char* method, const char* path, const std::string& body = {}) {
        handleRequest(ctx, Request{method, path, {body.begin(), body.end()}},
                      [&](Reply r) { size = r.body.size(); });
    }
};

// GET /api/eq through handleRequest right after a settings edit (the edit not timed): the
// computation and the JSON text.
void Selvo_EqRouteChanged(benchmark::State& state) {
    EqDesk d;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.request("POST", "/api/settings",
                  R"({"eq":{"bands":[{},{},{"g":)" + std::to_string(++i % 20 - 10) + "}]}}");
        state.ResumeTiming();
        d.request("GET", "/api/eq");
    }
    state.counters["bytes"] = static_cast<double>(d.size);
}
BENCHMARK(Selvo_EqRouteChanged)->Unit(benchmark::kMicrosecond);

// GET /api/eq with nothing changed: the cached text.
void Selvo_EqRouteCached(benchmark::State& state) {
    EqDesk d;
    for (auto _ : state) d.request("GET", "/api/eq");
    state.counters["bytes"] = static_cast<double>(d.size);
}
BENCHMARK(Selvo_EqRouteCached)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace selvo

BENCHMARK_MAIN();
