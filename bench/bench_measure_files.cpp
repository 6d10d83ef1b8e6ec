// `selvo-cli measure` against `ffmpeg -af ebur128=peak=true`, as whole processes, on WAV files
// made here by the ffmpeg program (no audio is stored):
// - one 5-minute stereo 44.1 kHz 24-bit track: wall time and the process's peak memory;
// - a folder of eight 1-minute tracks: selvo-cli given all of them at once, selvo-cli run once per
//   file, and ffmpeg run once per file.
// Wall time is what counts here (the command uses every core), so each case uses real time;
// `cpu_ms` gives the processes' CPU time per iteration beside it.
#include "bench_process.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using selvo::bench::cliPath;
using selvo::bench::run;

// Music-like material: beating chords, a pulsing bass, a noise layer and slow level changes.
bool makeTrack(const fs::path& file, int seconds, int variant) {
    const std::string f = std::to_string(220 + variant);
    const std::string expr = "aevalsrc='(0.25*sin(2*PI*" + f +
                             "*t)+0.12*sin(2*PI*277.2*t)+0.1*sin(2*PI*329.6*t))*(0.6+0.4*sin(2*PI*0.05*t))"
                             "+0.3*sin(2*PI*55*t)*exp(-mod(t,0.5)*6)+0.04*(random(0)-0.5)|(0.25*sin(2*PI*220."
                             "5*t)+0.12*sin(2*PI*330*t)"
                             "+0.1*sin(2*PI*440*t))*(0.6+0.4*sin(2*PI*0.07*t))+0.3*sin(2*PI*55*t)*exp(-mod(t,"
                             "0.5)*6)+0.04*(random(1)-0.5)'"
                             ":s=44100:d=" +
                             std::to_string(seconds);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"" + expr + "\" -c:a pcm_s24le '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

struct Files {
    fs::path dir;
    fs::path track;               // 5 minutes
    std::vector<fs::path> folder; // 8 x 1 minute
    bool ok = false;
    Files() {
        std::string tmpl = (fs::temp_directory_path() / "selvo-bench-measure-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir = tmpl;
        track = dir / "track.wav";
        ok = makeTrack(track, 300, 0);
        for (int k = 0; k < 8 && ok; ++k) {
            folder.push_back(dir / ("song" + std::to_string(k) + ".wav"));
            ok = makeTrack(folder.back(), 60, k);
        }
    }
    ~Files() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

std::vector<std::string> ffmpegEbur128(const fs::path& file) {
    return {"ffmpeg", "-nostdin",          "-nostats", "-hide_banner", "-i", file.string(),
            "-af",    "ebur128=peak=true", "-f",       "null",         "-"};
}

void runCase(benchmark::State& state, const std::vector<std::vector<std::string>>& commands) {
    if (!files().ok) {
        state.SkipWithError("could not make the test files (ffmpeg program missing?)");
        return;
    }
    double peak = 0;
    // CPU time of the processes (user + system, from the children's usage): on a shared machine
    // it is steadier than the wall time, which follows the other work.
    const auto childCpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_CHILDREN, &u);
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return seconds(u.ru_utime) + seconds(u.ru_stime);
    };
    const double cpuBefore = childCpu();
    for (auto _ : state) {
        for (const auto& c : commands) {
            const auto [rc, mb] = run(c);
            if (rc != 0) {
                state.SkipWithError(("command failed: " + c[0]).c_str());
                return;
            }
            peak = std::max(peak, mb);
        }
    }
    state.counters["peak_MB"] = peak;
    state.counters["cpu_ms"] = state.iterations() > 0
                                   ? (childCpu() - cpuBefore) * 1000 / static_cast<double>(state.iterations())
                                   : 0;
}

void BM_OneTrack_SelvoMeasure(benchmark::State& state) {
    runCase(state, {{cliPath().string(), "measure", files().track.string()}});
}
void BM_OneTrack_FfmpegEbur128(benchmark::State& state) {
    runCase(state, {ffmpegEbur128(files().track)});
}

void BM_Folder_SelvoMeasureAll(benchmark::State& state) {
    std::vector<std::string> c{cliPath().string(), "measure"};
    for (const auto& f : files().folder) c.push_back(f.string());
    runCase(state, {c});
}
void BM_Folder_SelvoMeasureOneByOne(benchmark::State& state) {
    std::vector<std::vector<std::string>> cs;
    for (const auto& f : files().folder) cs.push_back({cliPath().string(), "measure", f.string()});
    runCase(state, cs);
}
void BM_Folder_FfmpegEbur128OneByOne(benchmark::State& state) {
    std::vector<std::vector<std::string>> cs;
    for (const auto& f : files().folder) cs.push_back(ffmpegEbur128(f));
    runCase(state, cs);
}

BENCHMARK(BM_OneTrack_SelvoMeasure)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OneTrack_FfmpegEbur128)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Folder_SelvoMeasureAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Folder_SelvoMeasureOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Folder_FfmpegEbur128OneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

} // namespace

BENCHMARK_MAIN();
