#pragma once
// What the desk keeps about the loaded track, each entry keyed by the track's revision and, where
// it depends on them, the settings' revision: the track and its name, its study, the level
// the last auto-level left, a master kept for download. One short lock; the EQ editor's curve
// has its own small cache beside it.
#include "engine/chain.hpp"
#include "engine/settings.hpp"
#include "export/export.hpp"
#include "intake/analysis.hpp"
#include "intake/genre.hpp"
#include "intake/track.hpp"
#include "shell/settings_door.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvo {

class Session {
  public:
    // The loaded track (null before the first load) and its revision.
    struct Loaded {
        std::shared_ptr<const LoadedTrack> track;
        std::uint64_t rev = 0;
        std::string name; // as it was given: the file's name with its extension
    };
    // The analysis of a track and its style ranking, kept until the next load.
    struct Study {
        std::uint64_t trackRev = 0;
        TrackAnalysis analysis;
        Ranking ranking;
    };
    // A master kept for the browser's download (no save dialog there), taken once.
    struct KeptMaster {
        std::string name;
        std::string_view type; // static text
        std::vector<std::uint8_t> bytes;
    };

    // Makes `track` (named `name`) the loaded track; the study and the kept master of the
    // previous track go. Returns its revision.
    std::uint64_t adopt(std::shared_ptr<const LoadedTrack> track, std::string name);
    Loaded loaded();

    // The kept study of the loaded track, if any.
    std::optional<Study> study();
    // Kept only while track `s.trackRev` is still the loaded one.
    void keepStudy(Study s);

    // The level the last auto-level left the master at, for settings revision `settingsRev` of
    // the loaded track; it stands while neither the track nor the settings change.
    void keepLevel(ExportLevel level, std::uint64_t settingsRev);
    std::optional<ExportLevel> keptLevel(std::uint64_t settingsRev);
    // The settings moved from revision `from` to `to` by a change that keeps the level (the gain
    // a levelled export settled on).
    void levelMoved(std::uint64_t from, std::uint64_t to);

    void keepMaster(KeptMaster m);
    std::optional<KeptMaster> takeMaster();

  private:
    struct KeptLevel {
        ExportLevel level;
        std::uint64_t settingsRev = 0, trackRev = 0;
    };

    std::mutex m_;
    std::uint64_t trackRev_ = 0;
    std::string name_;
    std::shared_ptr<const LoadedTrack> loaded_;
    std::optional<Study> study_;
    std::optional<KeptMaster> master_;
    std::optional<KeptLevel> level_;
};

// The EQ editor's curve for one settings revision and sample rate, computed again only when
// either changes.
struct EqCurve {
    std::uint64_t rev = 0;
    double sampleRate = 0;
    std::unique_ptr<const EqResponse> response;
};

class EqCurveCache {
  public:
    // The curve of the door's settings now at `rate`.
    std::shared_ptr<const EqCurve> get(SettingsDoor& settings, double rate);
    std::uint64_t computations(); // how many times it was computed (tests)

  private:
    std::mutex m_;
    std::shared_ptr<const EqCurve> curve_;
    std::uint64_t count_ = 0;
};

} // namespace selvo
