#include "master_steps.hpp"

#include "cli_util.hpp"
#include "commands.hpp"
#include "measure_report.hpp"

#include "base/atomic_file.hpp"
#include "base/format.hpp"
#include "base/platform/files.hpp"
#include "dsp/channel_mix.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace selvo::cli {

namespace fs = std::filesystem;

namespace {
constexpr double kLoudnessBlockSeconds = 0.4; // the shortest track a loudness can be measured on
} // namespace

int checkMasterOptions(const MasterOptions& o) {
    if (o.targetGiven && !o.autolevel) {
        printError("--target", "sans effet avec --no-autolevel, qui garde le gain tel quel");
        return kExitUsage;
    }
    if (!(o.target >= kMinTarget && o.target <= kMaxTarget)) {
        char value[64];
        std::snprintf(value, sizeof value, "%g", o.target);
        printError("--target", std::string("cible hors de la plage −40…0 LUFS : ") + value);
        return kExitUsage;
    }
    return kExitOk;
}

namespace {

// The extension of a file name in lower case, with its dot.
std::string lowerExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

} // namespace

int planOutput(const MasterOptions& o, MasterJob& job) {
    const std::string ext = o.output.empty() ? std::string() : lowerExtension(o.output);
    const bool mp3Name = ext == ".mp3", wavName = ext == ".wav" || ext == ".wave";
    const std::string value = !o.formatGiven && mp3Name ? std::string("mp3") : o.format;
    const auto format = exportFormatFromValue(value);
    if (!format) {
        printError("--format", "format inconnu « " + o.format + " » (24, 16 ou mp3)");
        return kExitUsage;
    }
    if ((mp3Name || wavName) && mp3Name != (*format == ExportFormat::Mp3)) {
        printError("-o", "le nom « " + o.output + " » ne correspond pas à --format " + o.format);
        return kExitUsage;
    }
    job.format = *format;
    if (!o.input.empty()) job.input = platform::pathFromUtf8(o.input);
    if (!o.output.empty()) {
        job.output = platform::pathFromUtf8(o.output);
    } else {
        job.output =
            job.input.parent_path() / exportName(trackName(job.input.filename().string()), job.format);
    }

    std::error_code ec;
    const auto status = fs::status(job.output, ec);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) {
            printError(job.output.string(), "est un dossier, pas un fichier");
            return kExitFailed;
        }
        if (!job.input.empty() && fs::equivalent(job.input, job.output, ec)) {
            printError(job.output.string(), "c’est le fichier d’entrée : il ne sera pas remplacé");
            return kExitFailed;
        }
        if (!o.force) {
            printError(job.output.string(), "le fichier existe déjà (--force pour le remplacer)");
            return kExitFailed;
        }
    }
    const fs::path folder = job.output.has_parent_path() ? job.output.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        printError(folder.string(), "dossier introuvable");
        return kExitFailed;
    }
    // Refused now rather than after decoding and levelling: an unwritable folder, or a device,
    // FIFO or socket at the output name (only a regular file is ever replaced).
    if (const Status writable = checkWritableTarget(job.output); !writable.ok()) {
        printError(job.output.string(), withReason(writable));
        return kExitFailed;
    }
    return kExitOk;
}

int loadInput(MasterJob& job) {
    const std::string name = job.input.string();
    // The source's figures come from measureSource below, not from the track's own readings.
    Outcome<AudioBuffer> audio = decodeForCommand(name, "Chargement " + name, kDecodeRate);
    if (!audio.ok()) return kExitFailed;
    job.track = LoadedTrack{std::move(*audio.value), trackName(job.input.filename().string()), {}, {}};
    job.downmix = downmixText(job.track.buffer.numberOfChannels());
    if (!job.downmix.empty()) printError(name, job.downmix);
    measureSource(job);
    return kExitOk;
}

std::string downmixText(int channels) {
    const std::string count = std::to_string(channels) + " canaux";
    if (channels == 6)
        return "6 canaux (5.1) mixés en stéréo pour le master : L + 0.707 (C + Ls), R + 0.707 (C + Rs), LFE "
               "laissé de côté";
    if (channels == 4) return "4 canaux mixés en stéréo pour le master : 0.5 (L + Ls), 0.5 (R + Rs)";
    if (channels > 2)
        return count + " : seuls les deux premiers sont masterisés, les autres sont laissés de côté";
    return {};
}

void measureSource(MasterJob& job) {
    ProgressLine status;
    status.show("Mesure de la source…");
    const AudioBuffer& b = job.track.buffer;
    if (b.numberOfChannels() <= 2) {
        job.source = measureAudio(b);
        return;
    }
    // What the chain is given: the stereo mix, measured block by block.
    constexpr std::size_t kBlock = 1 << 16;
    TrackMeter meter(b.sampleRate, 2);
    std::vector<float> l(kBlock), r(kBlock);
    for (std::size_t at = 0; at < b.frames(); at += kBlock) {
        const std::size_t n = std::min(kBlock, b.frames() - at);
        mixToStereo(b, at, n, l.data(), r.data());
        const float* planes[] = {l.data(), r.data()};
        meter.process(planes, n);
    }
    job.source = meter.result();
    job.source.channels = b.numberOfChannels();
    job.source.measuredChannels = {"mixL", "mixR"};
}

CLI::Option* addSettingsOptions(CLI::App& sub, MasterOptions& o, bool settingsFile) {
    sub.add_option("--preset", o.preset, "Part d’un preset au lieu des réglages par défaut");
    if (settingsFile)
        sub.add_option("--settings", o.settingsFile,
                       "Réglages JSON fusionnés par-dessus le preset (clés connues seulement)");
    auto* target =
        sub.add_option("--target", o.target, "Cible de volume de l’auto-niveau, en LUFS")->default_val(-14);
    sub.add_flag(
        "--no-autolevel", [&o](std::int64_t) { o.autolevel = false; }, "Garde le gain du maximizer tel quel");
    return target;
}

int chooseSettings(const MasterOptions& o, MasterJob& job) {
    return settingsForCommand(o.preset, o.settingsFile, job.settings);
}

Status levelTrack(const MasterOptions& o, MasterJob& job, const AutoLevelHooks& hooks) {
    // Measured at the rate the master is delivered at. The chain up to the maximizer is rendered
    // once, kept for the export, and the track's samples are no longer needed.
    auto pre = renderLimiterInput(job.track.buffer, job.settings,
                                  exportSampleRate(job.format, job.track.buffer.sampleRate));
    if (!pre.ok()) return Status::failure(pre.error);
    job.pre = std::move(*pre.value);
    job.track.buffer.channels = {};
    auto r = autoLevel(*job.pre, job.settings, o.target, hooks);
    if (!r.ok()) return Status::failure(r.error);
    job.autolevel = std::move(*r.value);
    return succeeded();
}

int levelMaster(const MasterOptions& o, MasterJob& job) {
    if (!o.autolevel) return kExitOk;
    if (!std::isfinite(o.target)) {
        printError("--target", "cible de volume invalide");
        return kExitUsage;
    }
    ProgressLine status;
    AutoLevelHooks hooks;
    hooks.onPass = [&](int pass) {
        status.show(autoLevelPassTitle(pass) + " — " + autoLevelPassDetail(o.target));
    };
    status.show(autoLevelPassTitle(1) + " — " + autoLevelPassDetail(o.target));
    const Status levelled = levelTrack(o, job, hooks);
    status.finish();
    if (!levelled.ok()) {
        printError("auto-niveau", levelled.error);
        return kExitFailed;
    }
    return kExitOk;
}

Status exportTrack(const MasterOptions& o, MasterJob& job, const ExportHooks& hooks, bool levelled) {
    const std::string name = job.output.string();
    AtomicFile file(job.output, o.force ? Existing::replace : Existing::keep);
    if (!file.status().ok()) return Status::failure(withReason(file.status()));
    ByteSink sink;
    sink.write = [&](std::span<const std::uint8_t> bytes) {
        if (file.write(bytes).ok()) return true;
        sink.error = withReason(file.status());
        return false;
    };
    // A levelled master lands on its target as delivered: the export corrects the gain when the
    // ceiling's hold or the encoding moved the loudness.
    DitherSource dither;
    std::optional<ExportLevel> level;
    if (job.autolevel && levelled) level = ExportLevel{job.autolevel->target, job.autolevel->slope};
    auto r = job.pre ? exportMaster(job.track.fileName, *job.pre, job.settings, job.format, sink, hooks,
                                    dither, level)
                     : exportMaster(job.track, job.settings, job.format, sink, hooks, dither, level);
    job.pre.reset();
    if (!r.ok()) return Status::failure("Échec de l’export : " + r.error); // the temporary file goes away
    if (!file.commit().ok())
        return Status::failure("Échec de l’enregistrement : " + withReason(file.status()));
    job.exported = std::move(*r.value);
    job.settings.lim.on = job.exported.limOn;
    job.settings.lim.gain = job.exported.limGain;
    if (job.autolevel) {
        // The level said is the delivered file's.
        AutoLevelResult& a = *job.autolevel;
        a.I = job.exported.lufs;
        a.reached = std::fabs(a.target - a.I) <= kAutoLevelReached;
        a.text = autoLevelText(a.I, a.target, a.reached);
        // No loudness to be near to: say what stands in the way instead of "— LUFS au plus près".
        if (unreachedReason(job) == Unreached::unmeasurable)
            a.text =
                "Auto-niveau : cible " + plainNumber(a.target) + " hors d’atteinte, volume non mesurable";
    }
    return succeeded();
}

int writeMaster(const MasterOptions& o, MasterJob& job) {
    ProgressLine status;
    status.show(exportDetail(job.format, exportSampleRate(job.format, job.track.buffer.sampleRate)));
    std::string title;
    long percent = -1;
    ExportHooks hooks;
    hooks.step = [&](const std::string& t) { status.show(title = t); };
    hooks.progress = [&](double p) {
        if (std::lround(p * 100) == percent) return;
        percent = std::lround(p * 100);
        status.show(title + " " + std::to_string(percent) + " %");
    };
    const Status written = exportTrack(o, job, hooks, true);
    status.finish();
    if (!written.ok()) {
        printError(job.output.string(), written.error);
        return kExitFailed;
    }
    noteWrittenOutput(job.output.string());
    return kExitOk;
}

Unreached unreachedReason(const MasterJob& job) {
    if (!job.autolevel || job.autolevel->reached) return Unreached::no;
    const AutoLevelResult& a = *job.autolevel;
    if (!std::isfinite(a.I)) return Unreached::unmeasurable;
    const double gain = job.settings.lim.gain;
    if ((a.I < a.target && gain >= kAutoLevelMaxGain) || (a.I > a.target && gain <= kAutoLevelMinGain))
        return Unreached::gainBound;
    return Unreached::passes;
}

int targetStatus(const MasterJob& job) {
    const Unreached why = unreachedReason(job);
    if (why == Unreached::no) return kExitOk;
    const AutoLevelResult& a = *job.autolevel;
    std::string text = "cible " + plainNumber(a.target) + " LUFS hors d’atteinte : ";
    switch (why) {
    case Unreached::unmeasurable:
        // The source's own figures: its samples may already be let go once the chain is rendered.
        text += job.source.duration < kLoudnessBlockSeconds
                    ? "la piste est trop courte pour être mesurée (" + toFixed(job.source.duration, 2) +
                          " s, il faut au moins 0.4 s)"
                    : std::string("la piste est trop faible pour être mesurée (aucun passage au-dessus de "
                                  "−70 LUFS)");
        break;
    case Unreached::gainBound:
        text += fmtL(a.I) + " LUFS au plus près, le gain du maximizer est à sa borne (" +
                fDb(job.settings.lim.gain) + ")";
        break;
    default:
        text += fmtL(a.I) + " LUFS au plus près après " + std::to_string(a.passes.size()) + " passes";
        break;
    }
    printError("auto-niveau", text);
    printError(job.output.string(), "le master est écrit quand même, à ce niveau");
    return kExitUnreached;
}

namespace {

nlohmann::ordered_json unreachedKey(Unreached why) {
    switch (why) {
    case Unreached::unmeasurable:
        return "unmeasurable";
    case Unreached::gainBound:
        return "gainBound";
    case Unreached::passes:
        return "passes";
    default:
        return nullptr;
    }
}

} // namespace

nlohmann::ordered_json masterReportJson(const MasterJob& job, std::string_view sourceName) {
    nlohmann::ordered_json j;
    j["source"] = measurementJson(sourceName, job.source);
    j["downmix"] =
        job.downmix.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(job.downmix);
    j["settings"] = toJson(job.settings);
    if (job.autolevel) {
        nlohmann::ordered_json passes = nlohmann::ordered_json::array();
        for (const auto& p : job.autolevel->passes)
            passes.push_back(nlohmann::ordered_json{{"gain", p.gain}, {"I", jsonNumber(p.I)}});
        j["autolevel"] = {{"passes", std::move(passes)},
                          {"I", jsonNumber(job.autolevel->I)},
                          {"target", job.autolevel->target},
                          {"reached", job.autolevel->reached},
                          {"unreached", unreachedKey(unreachedReason(job))},
                          {"text", job.autolevel->text}};
    } else {
        j["autolevel"] = nullptr;
    }
    const auto& e = job.exported;
    j["export"] = {{"path", job.output.string()}, {"format", std::string(exportFormatValue(e.format))},
                   {"sampleRate", e.sampleRate},  {"frames", e.frames},
                   {"lufs", jsonNumber(e.lufs)},  {"truePeak", jsonNumber(e.truePeak)},
                   {"summary", e.summary}};
    return j;
}

std::string masterReportText(const MasterJob& job, std::string_view sourceName) {
    std::string out;
    auto line = [&](const char* label, const std::string& text) {
        char head[32];
        std::snprintf(head, sizeof head, "%-12s ", label);
        out += head + text + "\n";
    };
    line("Source",
         std::string(sourceName) + " — " + exportSummary(job.source.integrated, job.source.truePeak));
    if (!job.downmix.empty()) line("Mixage", job.downmix);
    line("Niveau", job.autolevel
                       ? job.autolevel->text + " en " + std::to_string(job.autolevel->passes.size()) +
                             " passe" + (job.autolevel->passes.size() > 1 ? "s" : "")
                       : std::string("non"));
    line("Maximizer", std::string(job.settings.lim.on ? "gain " : "éteint, gain ") +
                          fDb(job.settings.lim.gain) + " · plafond " + toFixed(job.settings.lim.ceiling, 1) +
                          " dBTP");
    line("Master", job.output.string());
    line("", exportDetail(job.format, job.exported.sampleRate) + " · " + job.exported.summary);
    return out;
}

void printReport(const MasterOptions& o, const MasterJob& job, std::string_view sourceName) {
    if (o.json)
        std::cout << jsonText(masterReportJson(job, sourceName)) << '\n';
    else
        std::cout << masterReportText(job, sourceName);
}

} // namespace selvo::cli
