// selvo-cli measure FILE… [--json]: loudness and peak figures of each file.
#include "cli_util.hpp"
#include "commands.hpp"
#include "measure_report.hpp"

#include "intake/decode_stream.hpp"
#include "intake/track.hpp"

#include "base/platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace selvo::cli {

nlohmann::ordered_json measurementJson(std::string_view file, const TrackMeasurement& m) {
    nlohmann::ordered_json j;
    j["file"] = std::string(file);
    j["sampleRate"] = m.sampleRate;
    j["channels"] = m.channels;
    j["measuredChannels"] = m.measuredChannels;
    j["frames"] = m.frames;
    j["duration"] = m.duration;
    j["integrated"] = jsonNumber(m.integrated);
    j["truePeak"] = jsonNumber(m.truePeak);
    j["samplePeak"] = jsonNumber(m.samplePeak);
    j["momentaryMax"] = jsonNumber(m.momentaryMax);
    j["shortTermMax"] = jsonNumber(m.shortTermMax);
    j["lra"] = jsonNumber(m.lra);
    return j;
}

namespace {

// "FL FR FC BL BR (LFE left out)"; a mono track "FC (counted on both sides)".
std::string measuredText(const TrackMeasurement& m) {
    std::string names;
    for (const auto& n : m.measuredChannels) names += (names.empty() ? "" : " ") + n;
    if (m.channels == 1) return names + " (counted on both sides)";
    const auto left = static_cast<std::size_t>(std::max(m.channels, 0)) - m.measuredChannels.size();
    if (left > 0)
        names += " (" + std::string(left == 1 ? "LFE" : std::to_string(left) + " LFE") + " left out)";
    return names;
}

} // namespace

std::string measurementText(std::string_view file, const TrackMeasurement& m) {
    std::string out(file);
    out += '\n';
    auto line = [&](const char* label, const std::string& value, const char* unit) {
        char text[128];
        std::snprintf(text, sizeof text, "  %-16s %s%s%s\n", label, value.c_str(), *unit ? " " : "", unit);
        out += text;
    };
    line("sample rate", std::to_string(m.sampleRate), "Hz");
    line("channels", std::to_string(m.channels), "");
    line("measured", measuredText(m), "");
    line("frames", std::to_string(m.frames), "");
    line("duration", fixed(m.duration, 3), "s");
    line("integrated", fixed(m.integrated, 2), "LUFS");
    line("true peak", fixed(m.truePeak, 2), "dBTP");
    line("sample peak", fixed(m.samplePeak, 2), "dBFS");
    line("momentary max", fixed(m.momentaryMax, 2), "LUFS");
    line("short-term max", fixed(m.shortTermMax, 2), "LUFS");
    line("loudness range", fixed(m.lra, 2), "LU");
    return out;
}

namespace {

// A measured file; a failure's error is the line printed for it.
struct Measured {
    TrackMeasurement figures;
    std::string warning; // a line printed before the figures
};
using FileResult = Outcome<Measured>;

// Decodes the file as a stream and measures it on the way: the memory held does not grow with
// the file's length. `peakThread`: the peaks on a second thread.
FileResult measureFile(const std::string& file, bool peakThread, const DecodeProgress& progress) {
    std::optional<TrackMeter> meter;
    Outcome<StreamEnd> outcome = Outcome<StreamEnd>::failure(kUnsupportedFormat);
    try {
        outcome = decodeStream(
            platform::pathFromUtf8(file), kDecodeRate,
            [&](const StreamFormat& f) {
                meter.emplace(f.sampleRate, f.channels, peakThread, f.channelMask);
            },
            [&](const float* const* ch, std::size_t n) { meter->process(ch, n); }, progress, kCommandRates);
    } catch (const std::bad_alloc&) {
        outcome = Outcome<StreamEnd>::failure(kUnsupportedFormat, "not enough memory to decode the file");
    } catch (const std::exception& e) {
        outcome = Outcome<StreamEnd>::failure(kUnsupportedFormat, e.what());
    }
    if (!outcome.ok()) return FileResult::failure(decodeFailureLine(outcome));
    Measured m;
    if (!outcome.value->shortfall.empty()) m.warning = cutWavWarning(outcome.value->shortfall);
    m.figures = meter->result();
    return FileResult::success(std::move(m));
}

// Measures the files on every core, one file per worker, and hands the results over in the order
// given, each as soon as it and every file before it are done.
int runMeasure(const std::vector<std::string>& files, bool json) {
    const std::size_t count = files.size();
    std::vector<FileResult> results(count);
    std::vector<char> done(count, 0);
    std::vector<std::atomic<double>> progress(count);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<std::size_t> next{0};

    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Fewer files than cores: each file's peaks get a core of their own.
    const bool peakThread = count < cores;
    const auto work = [&] {
        for (std::size_t i; (i = next++) < count;) {
            FileResult r = measureFile(files[i], peakThread, [&, i](double f) { progress[i] = f; });
            const std::lock_guard<std::mutex> hold(lock);
            results[i] = std::move(r);
            done[i] = 1;
            changed.notify_one();
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t k = 0; k < std::min(cores, count); ++k) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // measure with the workers there are
        }
    }
    if (workers.empty()) work();

    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    int status = kExitOk;
    bool first = true;
    ProgressLine line;
    for (std::size_t i = 0; i < count; ++i) {
        FileResult r;
        {
            std::unique_lock<std::mutex> hold(lock);
            while (!done[i]) {
                changed.wait_for(hold, std::chrono::milliseconds(100));
                if (!done[i]) {
                    hold.unlock();
                    line.show(files[i] + " " + std::to_string(static_cast<int>(progress[i] * 100)) + " %");
                    hold.lock();
                }
            }
            r = std::move(results[i]);
        }
        line.finish();
        if (!r.ok()) {
            printError(files[i], r.error);
            status = kExitFailed;
            continue;
        }
        if (!r.value->warning.empty()) printError(files[i], r.value->warning);
        if (json) {
            all.push_back(measurementJson(files[i], r.value->figures));
        } else {
            std::cout << (first ? "" : "\n") << measurementText(visibleText(files[i]), r.value->figures)
                      << std::flush;
            first = false;
        }
    }
    for (auto& w : workers) w.join();
    if (json) printJsonResults(all, count);
    return status;
}

CommandRegistration reg{{
    "measure",
    "Mesure le volume et les crêtes de fichiers audio (EBU R128 / BS.1770)",
    [](CLI::App& sub) { return filesCommand(sub, runMeasure); },
}};

} // namespace
} // namespace selvo::cli
