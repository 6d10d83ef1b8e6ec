// The whole journey of the screen for a 4-minute track, through the request handler as the page
// drives it (upload, analysis, the assistant's apply with auto-level, MP3 export and its download),
// against the same steps in selvo-cli (analyze, then master --assistant --format mp3), as whole
// processes. Wall time; the track is the built-in demo's mix repeated, written once outside the
// timing.
#include "bench_process.hpp"

#include "export/demo_track.hpp"
#include "export/wav.hpp"
#include "shell/desk.hpp"
#include "shell/protocol.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using selvo::bench::cliPath;
using selvo::bench::run;

constexpr double kSeconds = 240;

struct Track {
    fs::path dir, file;
    std::string bytes;
    Track() {
        std::string tmpl = (fs::temp_directory_path() / "selvo-bench-journey-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir = tmpl;
        file = dir / "Journey.wav";
        const selvo::AudioBuffer a = selvo::demoAudio(kSeconds);
        auto wav = selvo::encodeWav(a.channels[0].data(), a.channels[1].data(), a.frames(), a.sampleRate, 24);
        if (!wav.ok()) return;
        bytes.assign(wav.value->begin(), wav.value->end());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    ~Track() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

const Track& track() {
    static const Track t;
    return t;
}

// One request answered inline (the job's worker runs on this thread).
selvo::Reply ask(selvo::ShellContext& ctx, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    selvo::Reply out;
    selvo::handleRequest(ctx, selvo::Request{method, target, {body.begin(), body.end()}},
                         [&out](selvo::Reply r) { out = std::move(r); });
    return out;
}

void BM_Journey_Desk(benchmark::State& state) {
    if (track().bytes.empty()) return state.SkipWithError("could not make the track");
    selvo::Desk desk(selvo::DeskOptions{{}, selvo::LiveEngine::Output::Manual});
    selvo::ShellState shell;
    selvo::ShellContext ctx;
    ctx.state = &shell;
    ctx.desk = &desk;
    ctx.spawn = [](std::function<void()> job) { job(); };
    std::size_t mp3 = 0;
    for (auto _ : state) {
        const bool ok =
            ask(ctx, "POST", "/api/upload?name=Journey.wav", track().bytes).status == 200 &&
            ask(ctx, "POST", "/api/analyze").body.starts_with("{\"ok\":true") &&
            ask(ctx, "POST", "/api/assistant/apply", "{}").body.starts_with("{\"ok\":true") &&
            ask(ctx, "POST", "/api/export", R"({"format":"mp3"})").body.starts_with("{\"ok\":true");
        const selvo::Reply file = ask(ctx, "GET", "/api/export/file");
        if (!ok || file.status != 200) return state.SkipWithError("a step of the journey failed");
        mp3 = file.body.size();
    }
    state.counters["mp3_MB"] = static_cast<double>(mp3) / 1e6;
}

void BM_Journey_Cli(benchmark::State& state) {
    if (track().bytes.empty()) return state.SkipWithError("could not make the track");
    const std::string cli = cliPath().string(), in = track().file.string();
    const std::string out = (track().dir / "Journey - Master.mp3").string();
    double peak = 0;
    for (auto _ : state) {
        for (const auto& c : {std::vector<std::string>{cli, "analyze", in, "--json"},
                              std::vector<std::string>{cli, "master", in, "--assistant", "--format", "mp3",
                                                       "-o", out, "--force"}}) {
            const auto [rc, mb] = run(c);
            if (rc != 0) return state.SkipWithError(("selvo-cli " + c[1] + " failed").c_str());
            peak = std::max(peak, mb);
        }
    }
    state.counters["peak_MB"] = peak;
}

BENCHMARK(BM_Journey_Desk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Journey_Cli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
