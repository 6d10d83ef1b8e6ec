#include "master_many.hpp"

#include "cli_util.hpp"
#include "commands.hpp"
#include "measure_report.hpp"

#include "base/format.hpp"
#include "intake/decode.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace selvo::cli {

namespace fs = std::filesystem;

namespace {

struct TrackRun {
    std::string file;
    MasterJob job;
    bool ok = false;
    std::string error;   // why it failed, for the summary
    std::string warning; // a cut WAV read as far as it goes
};

// The lines on a terminal while the tracks are mastered: one per track and an overall bar, drawn
// again at most ten times a second. Nothing is drawn when standard error is not a terminal.
class Board {
  public:
    explicit Board(const std::vector<TrackRun>& runs) : enabled_(::isatty(STDERR_FILENO) != 0) {
        for (const auto& r : runs) {
            names_.push_back(visibleText(fs::path(r.file).filename().string()));
            lines_.emplace_back("en attente");
        }
        parts_.assign(runs.size(), 0);
    }
    ~Board() { finish(); }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Track i's line and the part of its work done (0 .. 1).
    void set(std::size_t i, std::string text, double part) {
        std::lock_guard lock(m_);
        lines_[i] = std::move(text);
        parts_[i] = std::max(parts_[i], std::clamp(part, 0.0, 1.0));
        draw(false);
    }
    void finish() {
        std::lock_guard lock(m_);
        if (!enabled_ || drawn_ == 0) return;
        std::fprintf(stderr, "\033[%zuA", drawn_);
        for (std::size_t k = 0; k < drawn_; ++k) std::fprintf(stderr, "\r\033[K\n");
        std::fprintf(stderr, "\033[%zuA", drawn_);
        std::fflush(stderr);
        drawn_ = 0;
    }

  private:
    void draw(bool force) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ > 0 && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        if (drawn_ > 0) std::fprintf(stderr, "\033[%zuA", drawn_);
        double done = 0;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            std::fprintf(stderr, "\r\033[K%s — %s\n", names_[i].c_str(), visibleText(lines_[i]).c_str());
            done += parts_[i];
        }
        const double all = lines_.empty() ? 1 : done / static_cast<double>(lines_.size());
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(std::lround(all * kWidth));
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '.');
        std::fprintf(stderr, "\r\033[K[%s] %ld %%\n", bar.c_str(), std::lround(all * 100));
        std::fflush(stderr);
        drawn_ = lines_.size() + 1;
    }

    bool enabled_;
    std::mutex m_;
    std::vector<std::string> names_, lines_;
    std::vector<double> parts_;
    std::size_t drawn_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// Runs work(i) for every track, one worker per core, each taking the next track not yet taken.
template <class Work> void onEveryCore(std::size_t count, Work work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < std::min(cores, count); ++k) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break; // fewer workers: the others take the rest
        }
    }
    worker();
    for (auto& t : threads) t.join();
}

// The share of a track's work each step ends at, for the overall bar.
constexpr double kLoaded = 0.15, kLevelled = 0.45;

// Decodes and measures the track, then levels it (unless told not to): the first half of a track's
// work, which an album does for every track before choosing its gain.
void loadAndLevel(TrackRun& t, const MasterOptions& o, const MasteringSettings& settings, Board& board,
                  std::size_t i) {
    board.set(i, "Chargement…", 0);
    auto decoded =
        decodeFile(t.file, kDecodeRate, [&](double f) { board.set(i, "Chargement…", f * kLoaded); });
    if (!decoded.ok()) {
        t.error = decodeFailureLine(decoded);
        return;
    }
    if (!decoded.value->shortfall.empty()) t.warning = cutWavWarning(decoded.value->shortfall);
    t.job.track =
        LoadedTrack{std::move(decoded.value->audio), trackName(fs::path(t.file).filename().string()), {}, {}};
    board.set(i, "Mesure de la source…", kLoaded);
    t.job.source = measureAudio(t.job.track.buffer);
    t.job.settings = settings;
    if (o.autolevel) {
        AutoLevelHooks hooks;
        hooks.onPass = [&](int pass) {
            board.set(i, autoLevelPassTitle(pass) + " — " + autoLevelPassDetail(o.target),
                      kLoaded + (kLevelled - kLoaded) * pass / (kAutoLevelPasses + 1));
        };
        board.set(i, "Rendu de la chaîne…", kLoaded);
        if (const Status levelled = levelTrack(o, t.job, hooks); !levelled.ok()) {
            t.error = "auto-niveau : " + levelled.error;
            return;
        }
    }
    t.ok = true;
}

// Renders, encodes and writes the track's master: the second half of its work.
void deliver(TrackRun& t, const MasterOptions& o, bool levelled, Board& board, std::size_t i) {
    std::string title;
    ExportHooks hooks;
    hooks.step = [&](const std::string& s) { board.set(i, title = s, kLevelled); };
    hooks.progress = [&](double p) {
        board.set(i, title + " " + std::to_string(std::lround(p * 100)) + " %",
                  kLevelled + (1 - kLevelled) * p);
    };
    if (const Status written = exportTrack(o, t.job, hooks, levelled); !written.ok()) {
        t.ok = false;
        t.error = written.error;
        return;
    }
    board.set(i, "terminé · " + t.job.exported.summary, 1);
}

// The maximizer gain of an album: the least gain among the tracks' own searches, the one that
// brings the loudest track to the target (a louder gain would push it over).
std::optional<double> albumGain(const std::vector<TrackRun>& runs) {
    std::optional<double> gain;
    for (const auto& t : runs) {
        if (!t.ok || !t.job.autolevel) continue;
        const double g = t.job.settings.lim.gain;
        if (!gain || g < *gain) gain = g;
    }
    return gain;
}

std::string lufsCell(double v) {
    return std::isfinite(v) ? fmtL(v) : std::string("—");
}

void printSummary(const std::vector<TrackRun>& runs, std::optional<double> album) {
    std::string out;
    out +=
        padded("Morceau", 28) + padded("Source", 10) + padded("Livré", 10) + padded("Crête", 10) + "État\n";
    for (const auto& t : runs) {
        std::string name = visibleText(fs::path(t.file).filename().string());
        out += padded(name, 28);
        if (t.job.source.sampleRate > 0)
            out += padded(lufsCell(t.job.source.integrated), 10);
        else
            out += padded("—", 10);
        if (t.ok) {
            out += padded(lufsCell(t.job.exported.lufs), 10) +
                   padded(toFixed(t.job.exported.truePeak, 1), 10) + "ok · " +
                   visibleText(t.job.output.string()) + "\n";
        } else {
            out += padded("—", 10) + padded("—", 10) + "échec : " + visibleText(t.error) + "\n";
        }
    }
    if (album)
        out += "Album : un gain de maximizer pour tous, " + fDb(*album) +
               ", le morceau le plus fort sur la cible\n";
    out += "Volumes en LUFS, crêtes en dBTP\n";
    std::cout << out;
}

nlohmann::ordered_json summaryJson(const std::vector<TrackRun>& runs, std::optional<double> album) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& t : runs) {
        nlohmann::ordered_json j;
        if (t.ok) {
            j = masterReportJson(t.job, t.file);
        } else {
            j["source"] = t.job.source.sampleRate > 0
                              ? nlohmann::ordered_json(measurementJson(t.file, t.job.source))
                              : nlohmann::ordered_json(nullptr);
        }
        j["file"] = t.file;
        j["ok"] = t.ok;
        if (!t.ok) j["error"] = t.error;
        if (album) j["album"] = {{"gain", *album}};
        all.push_back(std::move(j));
    }
    return all;
}

} // namespace

int masterMany(const std::vector<std::string>& files, const MasterOptions& options, bool album) {
    if (album && !options.autolevel) {
        printError("--album", "incompatible avec --no-autolevel : l’album se règle sur la cible");
        return kExitUsage;
    }
    if (int rc = checkMasterOptions(options); rc != kExitOk) return rc;
    MasterJob base;
    if (int rc = chooseSettings(options, base); rc != kExitOk) return rc;
    if (!options.output.empty()) {
        std::error_code ec;
        if (!fs::is_directory(options.output, ec)) {
            printError("-o", "avec plusieurs fichiers, un dossier existant : « " + options.output + " »");
            return kExitUsage;
        }
    }
    if (!exportFormatFromValue(options.format)) {
        printError("--format", "format inconnu « " + options.format + " » (24, 16 ou mp3)");
        return kExitUsage;
    }

    // Each track's output, checked before any work; a track whose output is refused, or names the
    // same file as an earlier one, fails alone.
    std::vector<TrackRun> runs(files.size());
    std::set<fs::path> outputs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        TrackRun& t = runs[i];
        t.file = files[i];
        MasterOptions o = options;
        o.input = t.file;
        o.output.clear();
        const auto format = *exportFormatFromValue(options.format);
        if (!options.output.empty())
            o.output = (fs::path(options.output) /
                        exportName(trackName(fs::path(t.file).filename().string()), format))
                           .string();
        t.job.input = t.file;
        if (planOutput(o, t.job) != kExitOk) {
            t.error = "sortie refusée (voir plus haut)";
            continue;
        }
        const fs::path out = fs::weakly_canonical(t.job.output);
        if (!outputs.insert(out).second) {
            t.error = "même sortie qu’un morceau précédent : " + t.job.output.string();
            continue;
        }
        t.ok = true;
    }

    std::optional<double> gain;
    {
        Board board(runs);
        std::vector<bool> planned(runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) planned[i] = runs[i].ok;
        auto first = [&](std::size_t i) {
            if (!planned[i]) {
                board.set(i, "échec", 1);
                return;
            }
            runs[i].ok = false;
            loadAndLevel(runs[i], options, base.settings, board, i);
            if (!runs[i].ok) {
                board.set(i, "échec", 1);
                return;
            }
            if (!album) deliver(runs[i], options, true, board, i);
        };
        onEveryCore(runs.size(), first);
        if (album) {
            gain = albumGain(runs);
            onEveryCore(runs.size(), [&](std::size_t i) {
                TrackRun& t = runs[i];
                if (!t.ok) return;
                t.job.settings.lim.on = true;
                t.job.settings.lim.gain = *gain;
                deliver(t, options, false, board, i);
            });
        }
        board.finish();
    }

    for (const auto& t : runs)
        if (!t.warning.empty()) printError(t.file, t.warning);
    for (const auto& t : runs)
        if (!t.ok) printError(t.file, t.error);
    if (options.json)
        std::cout << summaryJson(runs, gain).dump(2) << '\n';
    else
        printSummary(runs, gain);
    std::cout.flush();
    if (!std::cout) return kExitFailed;
    const bool all = std::all_of(runs.begin(), runs.end(), [](const TrackRun& t) { return t.ok; });
    return all ? kExitOk : kExitFailed;
}

} // namespace selvo::cli
