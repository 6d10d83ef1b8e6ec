// selvo-cli demo [DIR]: masters the built-in demo track (20 s of drums, bass and chords) into DIR,
// a new temporary folder by default, and prints the report. The unmastered track is written
// beside the master for comparison.
#include "cli_util.hpp"
#include "commands.hpp"
#include "master_steps.hpp"

#include "base/atomic_file.hpp"
#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"
#include "export/demo_track.hpp"
#include "export/wav.hpp"

#include <cstdlib>
#include <filesystem>

namespace selvo::cli {
namespace {

namespace fs = std::filesystem;

struct DemoOptions {
    MasterOptions master;
    std::string folder; // empty: a new temporary folder
};

int makeFolder(DemoOptions& d) {
    if (d.folder.empty()) {
        const fs::path made = platform::makeTemporaryFolder("selvo-demo-");
        if (made.empty()) {
            printError("selvo-demo-XXXXXX", "création du dossier impossible");
            return kExitFailed;
        }
        d.folder = made.string();
    }
    return kExitOk;
}

// The unmastered demo as a 24-bit WAV beside the master.
int writeSource(const DemoOptions& d, const MasterJob& job) {
    const fs::path path = platform::pathFromUtf8(d.folder) / (std::string(kDemoName) + ".wav");
    if (fs::exists(path) && !d.master.force) return kExitOk; // already there from an earlier run
    AtomicFile file(path);
    ByteSink sink;
    sink.write = [&](std::span<const std::uint8_t> b) {
        if (file.write(b).ok()) return true;
        sink.error = withReason(file.status()); // the system's reason, not only that it failed
        return false;
    };
    DitherSource dither;
    const AudioBuffer& a = job.track.buffer;
    auto r = encodeWav(a.left().data(), a.right().data(), a.frames(), a.sampleRate, 24, sink, dither);
    if (!r.ok() || !file.commit().ok()) {
        printError(path.string(), r.ok() ? withReason(file.status()) : r.error);
        return kExitFailed;
    }
    return kExitOk;
}

int runDemo(DemoOptions d) {
    MasterOptions& o = d.master;
    MasterJob job;
    if (int rc = checkMasterOptions(o); rc != kExitOk) return rc;
    if (int rc = chooseSettings(o, job); rc != kExitOk) return rc;
    if (!exportFormatFromValue(o.format)) return planOutput(o, job); // says which values are valid
    if (int rc = makeFolder(d); rc != kExitOk) return rc;
    o.output =
        (platform::pathFromUtf8(d.folder) / exportName(kDemoName, *exportFormatFromValue(o.format))).string();
    if (int rc = planOutput(o, job); rc != kExitOk) return rc;
    job.track = demoTrack();
    measureSource(job);
    if (int rc = writeSource(d, job); rc != kExitOk) return rc;
    if (int rc = levelMaster(o, job); rc != kExitOk) return rc;
    if (int rc = writeMaster(o, job); rc != kExitOk) return rc;
    printReport(o, job, std::string(kDemoName) + " (piste de démonstration intégrée)");
    return targetStatus(job);
}

CommandRegistration reg{{
    "demo",
    "Masterise la piste de démonstration intégrée (batterie, basse, accords) et affiche le rapport",
    [](CLI::App& sub) -> std::function<int()> {
        auto d = std::make_shared<DemoOptions>();
        sub.add_option("DIR", d->folder,
                       "Dossier de la démo et de son master (par défaut : un nouveau dossier temporaire)");
        auto* target = addSettingsOptions(sub, d->master, false);
        sub.add_option("--format", d->master.format, "24, 16 ou mp3")->default_val("24");
        sub.add_flag("--force", d->master.force, "Remplace les fichiers d’une démo précédente dans DIR");
        sub.add_flag("--json", d->master.json, "Affiche le rapport en un objet JSON");
        return [d, target] {
            d->master.targetGiven = target->count() > 0;
            return runDemo(*d);
        };
    },
}};

} // namespace
} // namespace selvo::cli
