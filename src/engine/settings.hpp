#pragma once
// The mastering settings record: the single source of truth for every processing parameter.
#include <nlohmann/json_fwd.hpp>

#include "base/outcome.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

struct EqBand {
    std::string type; // "lowshelf", "peaking" or "highshelf"; fixed per position
    double f = 1000;  // Hz
    double g = 0;     // dB
    double q = 1;

    bool operator==(const EqBand&) const = default;
};

struct EqSettings {
    bool on = true;
    double hpf = 20; // Hz
    std::array<EqBand, 5> bands;

    bool operator==(const EqSettings&) const = default;
};

struct CompSettings {
    bool on = true;
    double thr = -14, ratio = 1.6, atk = 30, rel = 250, knee = 8, makeup = 0;

    bool operator==(const CompSettings&) const = default;
};

struct SatSettings {
    bool on = false;
    double drive = 25, mix = 50;

    bool operator==(const SatSettings&) const = default;
};

struct WidthSettings {
    bool on = true;
    double w = 100;

    bool operator==(const WidthSettings&) const = default;
};

// The range of the maximizer's gain (dB), which auto-level also keeps to.
inline constexpr double kLimGainMin = -12, kLimGainMax = 24;

struct LimSettings {
    bool on = true;
    double gain = 0, ceiling = -1, rel = 120;

    bool operator==(const LimSettings&) const = default;
};

// Field order is also the order of the stored JSON text.
struct MasteringSettings {
    double input = 0; // dB
    EqSettings eq;
    CompSettings comp;
    SatSettings sat;
    WidthSettings width;
    LimSettings lim;

    bool operator==(const MasteringSettings&) const = default;
};

MasteringSettings DEFAULT();

struct Preset {
    std::string name;
    void (*edit)(MasteringSettings&); // applied to a fresh DEFAULT()
};
// The eight presets in selector order.
const std::vector<Preset>& PRESETS();
// DEFAULT() with the named preset applied; fails ("préréglage inconnu") when no preset has that name.
Outcome<MasteringSettings> presetSettings(std::string_view name);

// JSON text of the record, in field order.
nlohmann::ordered_json toJson(const MasteringSettings& s);

// The ranges the editing controls offer for each number of the record. Every record the program
// holds lies within them: settings from outside are refused or clamped into them (below).
struct RangeProblem {
    std::string field; // "lim.ceiling", "eq.bands[2].g"
    double value = 0, min = 0, max = 0;
};
// The first number in `src` (a partial record) outside its control's range, or a number that is
// not finite, in the record's field order.
std::optional<RangeProblem> firstOutOfRange(const nlohmann::ordered_json& src);

// How strictly a partial record is read. Each merges known keys only, lists by index.
enum class SettingsRule {
    // The settings route: a key the record does not have, a value of another type, a list longer
    // than the record's or a number outside its range refuses the whole record.
    strict,
    // A settings file named on the command line: keys and values the record cannot take are
    // ignored; a number outside its range refuses the whole file.
    checked,
    // The stored state: what the record cannot take is ignored, numbers are clamped into their
    // ranges (one that is not finite is ignored).
    clamped,
};

// What went wrong in mergeSettings or loadSettings: the command line names the option or file
// from it and tells a usage error (a preset or value that does not exist) from a file it could not
// use.
enum class SettingsFault { none, unknownPreset, notAnObject, badField, outOfRange };
using LoadedSettings = Outcome<MasteringSettings, SettingsFault>;

// The one way settings enter: `partial` merged over `base` by `rule`. Failures are French
// sentences naming the field (« lim.ceiling » vaut −500, hors de la plage −6 … 0); nothing is
// merged then.
LoadedSettings mergeSettings(MasteringSettings base, const nlohmann::ordered_json& partial,
                             SettingsRule rule);
// What the screen draws from the record, from the tables above: {"defaults": the record of
// DEFAULT(), "ranges": {"input":[-12,12], "eq.hpf":[10,300], "eq.bands.f":[20,20000], …},
// "presets": [{"name", "settings"}] in selector order}.
nlohmann::ordered_json settingsSchema();
// Every number of `s` clamped into its range; one that is not finite takes DEFAULT()'s value.
void clampIntoRanges(MasteringSettings& s);
// The lenient merge of the stored state (SettingsRule::clamped), in place.
void assign(MasteringSettings& dst, const nlohmann::ordered_json& src);

// The settings a user chose: DEFAULT(), then the named preset (none when empty), then the text
// of a JSON settings file merged over them (none when absent) by SettingsRule::checked.
LoadedSettings loadSettings(std::string_view preset, std::optional<std::string_view> fileText = {});

} // namespace selvo
