/*
 * Supplies the mastering presets, converts settings to and from JSON and holds their numbers
 * inside the ranges of the controls. Constant tables tie number keys to members and limits, and
 * forEachModule() walks them for writing, merging, checking and clamping alike. A load starts from
 * the defaults, lets a preset edit them, then merges a partial record into the result. The merge
 * clamps as it goes and keeps a note of the first thing it could not place. Range errors are
 * therefore looked for in the raw input, because the merged values no longer show them.
 */
#include "engine/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <type_traits>

namespace selvo {

// Only the bands are filled here; the other fields keep the initial values of their types. The
// order is part of the contract, since presets and JSON records address bands by position: 0 is
// the low shelf, 4 the high shelf. All gains are 0, so the frequencies only matter once a gain is
// given.
MasteringSettings DEFAULT() {
    MasteringSettings s;
    s.eq.bands = {{
        {"lowshelf", 90, 0, 0.7},
        {"peaking", 250, 0, 1},
        {"peaking", 1200, 0, 1},
        {"peaking", 4500, 0, 1},
        {"highshelf", 11000, 0, 0.7},
    }};
    return s;
}

namespace {

// Leaves the record untouched, so this preset equals the defaults.
void neutre(MasteringSettings&) {}

// Like the other edits, this one expects a record fresh from DEFAULT() and writes only what
// differs, so a changed default also changes the presets that do not set that field. Nothing
// clamps the values on the way out of presetSettings(); they have to lie within the key tables'
// ranges as written.
void streamingEquilibre(MasteringSettings& s) {
    s.eq.hpf = 28;
    s.eq.bands[0].g = 0.8;
    s.eq.bands[1].g = -0.8;
    s.eq.bands[4].g = 1.2;
    s.comp.thr = -16;
    s.comp.ratio = 1.8;
    s.comp.makeup = 1;
    s.lim.gain = 4;
    s.lim.ceiling = -1;
}

void chaleurAnalogique(MasteringSettings& s) {
    s.eq.hpf = 25;
    s.eq.bands[0].f = 110;
    s.eq.bands[0].g = 1.5;
    s.eq.bands[3].g = -0.8;
    s.eq.bands[4].g = -0.6;
    s.comp.thr = -18;
    s.comp.ratio = 2;
    s.comp.atk = 40;
    s.sat.on = true;
    s.sat.drive = 40;
    s.sat.mix = 45;
    s.lim.gain = 3.5;
}

void brillanceAir(MasteringSettings& s) {
    s.eq.bands[1].f = 300;
    s.eq.bands[1].g = -1.2;
    s.eq.bands[3].g = 0.8;
    s.eq.bands[4].f = 12000;
    s.eq.bands[4].g = 2.5;
    s.width.w = 110;
    s.lim.gain = 3.5;
}

void rapTrap(MasteringSettings& s) {
    s.eq.hpf = 22;
    s.eq.bands[0].f = 60;
    s.eq.bands[0].g = 2;
    s.eq.bands[1].f = 320;
    s.eq.bands[1].g = -1.5;
    s.eq.bands[3].f = 3500;
    s.eq.bands[3].g = 1;
    s.comp.thr = -18;
    s.comp.ratio = 2.5;
    s.comp.atk = 15;
    s.comp.rel = 150;
    s.sat.on = true;
    s.sat.drive = 30;
    s.sat.mix = 35;
    s.lim.gain = 7;
    s.lim.ceiling = -0.8;
}

void clubEdm(MasteringSettings& s) {
    s.eq.hpf = 30;
    s.eq.bands[0].f = 70;
    s.eq.bands[0].g = 1.5;
    s.eq.bands[4].g = 1.5;
    s.comp.thr = -20;
    s.comp.ratio = 3;
    s.comp.atk = 10;
    s.comp.rel = 120;
    s.comp.makeup = 2;
    s.sat.on = true;
    s.sat.drive = 35;
    s.sat.mix = 40;
    s.width.w = 115;
    s.lim.gain = 8;
    s.lim.ceiling = -0.3;
    s.lim.rel = 60;
}

void sunoSpotify(MasteringSettings& s) {
    s.eq.hpf = 30;
    s.eq.bands[1].f = 300;
    s.eq.bands[1].g = -1;
    s.eq.bands[1].q = 1;
    s.eq.bands[3].f = 3500;
    s.eq.bands[3].g = -2;
    s.eq.bands[3].q = 1.2;
    s.eq.bands[4].f = 12000;
    s.eq.bands[4].g = -1;
    s.comp.thr = -16;
    s.comp.ratio = 1.8;
    s.comp.atk = 40;
    s.comp.rel = 200;
    s.width.w = 95;
    s.lim.gain = 4;
    s.lim.ceiling = -1;
}

void acoustiqueDouce(MasteringSettings& s) {
    s.eq.hpf = 35;
    s.eq.bands[1].g = -0.6;
    s.eq.bands[4].g = 1;
    s.comp.thr = -12;
    s.comp.ratio = 1.4;
    s.comp.atk = 50;
    s.comp.rel = 400;
    s.lim.gain = 2;
    s.lim.rel = 250;
}

// Numbers are written the way a script would print them: integral values without a fraction.
nlohmann::ordered_json num(double v) {
    // Gives -16 for -16.0 but 1.8 for 1.8. The 1e15 limit keeps the cast well inside the 64-bit
    // range, where a double still holds whole numbers exactly; larger or non-finite values stay
    // doubles.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
    return v;
}

// Every key of the record is spelled here once, with the member it names and the range its
// control offers; the JSON text, the merge and the range check all read these tables.
template <class Part> struct NumberKey {
    std::string_view key;
    // A pointer to member lets one loop read or write the field in whichever record it is handed.
    double Part::*member;
    // Both limits are inclusive.
    double min, max;
};

constexpr std::string_view kOn = "on", kBands = "bands", kType = "type";
// Taken from the array type, so the loops and index checks follow if the number of bands changes.
constexpr std::size_t kBandCount = std::tuple_size_v<decltype(EqSettings::bands)>;

constexpr NumberKey<MasteringSettings> kRecordNumbers[] = {{"input", &MasteringSettings::input, -12, 12}};
constexpr NumberKey<EqBand> kBandNumbers[] = {
    {"f", &EqBand::f, 20, 20000}, {"g", &EqBand::g, -15, 15}, {"q", &EqBand::q, 0.2, 10}};
constexpr NumberKey<EqSettings> kEqNumbers[] = {{"hpf", &EqSettings::hpf, 10, 300}};
constexpr NumberKey<CompSettings> kCompNumbers[] = {
    {"thr", &CompSettings::thr, -40, 0},  {"ratio", &CompSettings::ratio, 1, 10},
    {"atk", &CompSettings::atk, 1, 200},  {"rel", &CompSettings::rel, 20, 1000},
    {"knee", &CompSettings::knee, 0, 24}, {"makeup", &CompSettings::makeup, 0, 12}};
constexpr NumberKey<SatSettings> kSatNumbers[] = {{"drive", &SatSettings::drive, 0, 100},
                                                  {"mix", &SatSettings::mix, 0, 100}};
constexpr NumberKey<WidthSettings> kWidthNumbers[] = {{"w", &WidthSettings::w, 0, 200}};
constexpr NumberKey<LimSettings> kLimNumbers[] = {{"gain", &LimSettings::gain, kLimGainMin, kLimGainMax},
                                                  {"ceiling", &LimSettings::ceiling, -6, 0},
                                                  {"rel", &LimSettings::rel, 10, 1000}};

// Turns tables of different lengths into one span type. The templates below deduce Part from that
// type, which they could not do from a bare array. The span owns nothing; it is meant for the
// constant tables above.
template <class Part, std::size_t N>
constexpr std::span<const NumberKey<Part>> keys(const NumberKey<Part> (&table)[N]) {
    return table;
}

// Calls f(key, member, numbers) for each module of the record, in field order. Each module has
// its switch ("on") and its numbers; the equaliser has its bands after them.
template <class F> void forEachModule(F&& f) {
    // The member and table types differ from call to call, so f has to be generic. A module added
    // here reaches the JSON text, the merge, the range check, the clamping and the schema
    // together; the order also sets the order of the JSON keys.
    f("eq", &MasteringSettings::eq, keys(kEqNumbers));
    f("comp", &MasteringSettings::comp, keys(kCompNumbers));
    f("sat", &MasteringSettings::sat, keys(kSatNumbers));
    f("width", &MasteringSettings::width, keys(kWidthNumbers));
    f("lim", &MasteringSettings::lim, keys(kLimNumbers));
}

template <class Part>
void numbersJson(nlohmann::ordered_json& j, const Part& p, std::span<const NumberKey<Part>> numbers) {
    for (const auto& n : numbers) j[std::string(n.key)] = num(p.*n.member);
}

nlohmann::ordered_json bandJson(const EqBand& b) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j[std::string(kType)] = b.type;
    numbersJson(j, b, keys(kBandNumbers));
    return j;
}

// What a merge met that the record has no place for: a key it does not know, a value of another
// type, a list longer than the record's. The lenient rules ignore it; the strict one refuses the
// whole record with the first one met.
struct Ignored {
    std::string message; // empty: nothing ignored yet
    void note(std::string m) {
        // Later notes are dropped, so the message names the first problem in the order of the
        // input.
        if (message.empty()) message = std::move(m);
    }
};

// Builds the path used in messages: "eq" and "hpf" give "eq.hpf", while an empty where, meaning
// the top level, gives just "input".
std::string joined(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

void wrongType(Ignored& ignored, const std::string& where) {
    ignored.note("type inattendu pour " + (where.empty() ? std::string("les réglages") : where));
}

// No conversion is tried: 1 or "true" leaves the switch as it was and is noted as a wrong type.
void mergeBool(bool& dst, const nlohmann::ordered_json& v, Ignored& ignored, const std::string& where) {
    if (v.is_boolean())
        dst = v.get<bool>();
    else
        wrongType(ignored, where);
}

// Merges `v` into the number named `key`, clamped into its range (a number that is not finite is
// ignored); false when `numbers` has no such key.
template <class Part>
bool mergeNumber(Part& p, std::span<const NumberKey<Part>> numbers, std::string_view key,
                 const nlohmann::ordered_json& v, Ignored& ignored, const std::string& where) {
    for (const auto& n : numbers) {
        if (n.key != key) continue;
        // NaN stands in for a value that is not a number, so the finite test below sends it away
        // from the assignment. For comp.thr, -55 is stored as -40, and "-20" as a string is noted
        // and changes nothing.
        const double x = v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
        if (std::isfinite(x))
            p.*n.member = std::clamp(x, n.min, n.max);
        else if (!v.is_number())
            wrongType(ignored, joined(where, key));
        // True even when the value was refused: the key is known, and the caller would otherwise
        // report it as unknown too.
        return true;
    }
    return false;
}

void mergeBandType(std::string& dst, const nlohmann::ordered_json& v, Ignored& ignored,
                   const std::string& where) {
    // Only the three filter kinds the chain knows; anything else keeps the band working.
    const std::string* t = v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
    // The match is exact, including case; a refused type leaves the previous one in place.
    if (t && (*t == "lowshelf" || *t == "peaking" || *t == "highshelf"))
        dst = *t;
    else
        wrongType(ignored, where);
}

// Merges key by key, so a bad entry does not stop the others and keys left out keep their current
// values.
void mergeBand(EqBand& b, const nlohmann::ordered_json& src, Ignored& ignored, const std::string& where) {
    if (!src.is_object()) return wrongType(ignored, where);
    for (const auto& [k, v] : src.items()) {
        if (k == kType)
            mergeBandType(b.type, v, ignored, joined(where, k));
        else if (!mergeNumber(b, keys(kBandNumbers), k, v, ignored, where))
            ignored.note("réglage inconnu : " + joined(where, k));
    }
}

// The bands a partial record reaches, as (index, band object): a list by position, or a record
// keyed by index ("0" … "4"). Indexes past the last band are left out.
template <class F> void forEachGivenBand(const nlohmann::ordered_json& src, F&& f) {
    if (src.is_array()) {
        // Entries past the last band are skipped here without a note; mergeBands() reports the
        // excess length itself.
        for (std::size_t i = 0; i < src.size() && i < kBandCount; ++i) f(i, src[i]);
    } else if (src.is_object()) {
        for (const auto& [k, v] : src.items()) {
            std::size_t i = 0;
            auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), i);
            // The whole key must be digits: "4" passes, while "4x", "-1" and an empty key fail.
            // Without the end check "4x" would be read as band 4.
            if (ec == std::errc() && p == k.data() + k.size() && i < kBandCount) f(i, v);
        }
    }
}

std::string bandPath(std::size_t i) {
    return "eq.bands[" + std::to_string(i) + "]";
}

void mergeBands(std::array<EqBand, kBandCount>& bands, const nlohmann::ordered_json& src, Ignored& ignored) {
    // The record's own form is a list; a record keyed by index is read too, but is not the form
    // the strict rule accepts.
    if (!src.is_array())
        wrongType(ignored, "eq.bands");
    else if (src.size() > kBandCount)
        ignored.note("trop d'éléments dans eq.bands");
    // Runs even after a note was made, so that the lenient rules still apply the bands that can be
    // reached. A value that is neither list nor object visits nothing.
    forEachGivenBand(src, [&](std::size_t i, const nlohmann::ordered_json& b) {
        mergeBand(bands[i], b, ignored, bandPath(i));
    });
}

template <class Module>
void mergeModule(Module& m, std::span<const NumberKey<Module>> numbers, const nlohmann::ordered_json& src,
                 Ignored& ignored, const std::string& where) {
    if (!src.is_object()) return wrongType(ignored, where);
    for (const auto& [k, v] : src.items()) {
        if (k == kOn) {
            mergeBool(m.on, v, ignored, joined(where, k));
        } else if (!mergeNumber(m, numbers, k, v, ignored, where)) {
            // Only the equaliser has a bands member, so the access must be compiled out for the
            // other modules. The continue keeps the key from being noted as unknown below.
            if constexpr (std::is_same_v<Module, EqSettings>) {
                if (k == kBands) {
                    mergeBands(m.bands, v, ignored);
                    continue;
                }
            }
            ignored.note("réglage inconnu : " + joined(where, k));
        }
    }
}

// The one merge of a partial record into a whole one.
void mergeRecord(MasteringSettings& dst, const nlohmann::ordered_json& src, Ignored& ignored) {
    // The empty path makes the message speak of the settings as a whole.
    if (!src.is_object()) return wrongType(ignored, {});
    for (const auto& item : src.items()) {
        const std::string& k = item.key();
        const nlohmann::ordered_json& v = item.value();
        // Top-level numbers are tried first; what remains must be the name of a module.
        if (mergeNumber(dst, keys(kRecordNumbers), k, v, ignored, {})) continue;
        bool known = false;
        forEachModule([&](std::string_view key, auto member, auto numbers) {
            // Leaves only this call of the lambda; the walk goes on, but no other module has the
            // same key.
            if (k != key) return;
            known = true;
            mergeModule(dst.*member, numbers, v, ignored, k);
        });
        if (!known) ignored.note("réglage inconnu : " + k);
    }
}

// Range check of the numbers a partial record gives for one part; wrong types are left to the
// merge, which ignores them.
template <class Part>
std::optional<RangeProblem> numbersOutOfRange(const nlohmann::ordered_json& src,
                                              std::span<const NumberKey<Part>> numbers,
                                              const std::string& prefix) {
    // Follows the table, not the input: if both ratio and thr are out of range, thr is reported,
    // wherever it stands in the record.
    for (const auto& n : numbers) {
        const auto v = src.find(std::string(n.key));
        if (v == src.end() || !v->is_number()) continue;
        const double x = v->get<double>();
        // With prefix "comp.", a thr of -55 gives the problem "comp.thr", -55, -40, 0. The limits
        // themselves pass.
        if (!(std::isfinite(x) && x >= n.min && x <= n.max))
            return RangeProblem{prefix + std::string(n.key), x, n.min, n.max};
    }
    return std::nullopt;
}

} // namespace

const std::vector<Preset>& PRESETS() {
    // Built on the first call and kept until the program ends, so references to it and its entries
    // stay valid. The names double as lookup keys.
    static const std::vector<Preset> table = {
        {"Neutre", neutre},
        {"Streaming équilibré", streamingEquilibre},
        {"Chaleur analogique", chaleurAnalogique},
        {"Brillance & air", brillanceAir},
        {"Rap / Trap", rapTrap},
        {"Club / EDM fort", clubEdm},
        {"Suno → Spotify", sunoSpotify},
        {"Acoustique / douce", acoustiqueDouce},
    };
    return table;
}

// The name must match exactly, accents and punctuation included. Each call edits its own copy of
// the defaults, so one preset cannot leak into the next.
Outcome<MasteringSettings> presetSettings(std::string_view name) {
    for (const auto& p : PRESETS()) {
        if (p.name == name) {
            MasteringSettings s = DEFAULT();
            p.edit(s);
            return Outcome<MasteringSettings>::success(std::move(s));
        }
    }
    return Outcome<MasteringSettings>::failure("préréglage inconnu");
}

namespace {

// A number as the user reads it: shortest form, with a true minus sign.
std::string shownNumber(double v) {
    char text[32];
    // The sign is dropped here and put back by hand: -14.5 reads "−14.5", and 12.0 reads "12". %g
    // keeps six significant digits, enough for the ranges used here.
    std::snprintf(text, sizeof text, "%g", std::fabs(v));
    return (v < 0 ? "\u2212" : "") + std::string(text);
}

std::string presetList() {
    std::string names;
    for (const auto& p : PRESETS()) names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
    return names;
}

} // namespace

// Writes the full record in the form that mergeSettings() accepts under its strict rule, with the
// bands as a list. Values are written as they are, without clamping.
nlohmann::ordered_json toJson(const MasteringSettings& s) {
    using J = nlohmann::ordered_json;
    J j = J::object();
    numbersJson(j, s, keys(kRecordNumbers));
    forEachModule([&](std::string_view key, auto member, auto numbers) {
        const auto& m = s.*member;
        // ordered_json keeps its members in a vector, so adding a key to j may move them. This
        // reference is therefore used up before the next module is added.
        J& jm = j[std::string(key)] = J::object();
        jm[std::string(kOn)] = m.on;
        numbersJson(jm, m, numbers);
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, EqSettings>) {
            J bands = J::array();
            for (const auto& b : m.bands) bands.push_back(bandJson(b));
            jm[std::string(kBands)] = std::move(bands);
        }
    });
    return j;
}

// The lenient merge, done in place: numbers are clamped, what cannot be placed is skipped, and the
// note about it is discarded.
void assign(MasteringSettings& dst, const nlohmann::ordered_json& src) {
    Ignored ignored;
    mergeRecord(dst, src, ignored);
}

// Returns one problem at most, searching top-level numbers, then the modules in order, then the
// bands. A bad lim.gain is thus reported before a bad band gain. Parts that are missing or of the
// wrong type count as no problem here.
std::optional<RangeProblem> firstOutOfRange(const nlohmann::ordered_json& src) {
    if (!src.is_object()) return std::nullopt;
    std::optional<RangeProblem> found = numbersOutOfRange(src, keys(kRecordNumbers), "");
    forEachModule([&](std::string_view key, auto, auto numbers) {
        // The walk cannot be broken off, so later modules are passed over to keep the first
        // problem.
        if (found) return;
        const auto m = src.find(std::string(key));
        if (m != src.end() && m->is_object()) found = numbersOutOfRange(*m, numbers, std::string(key) + ".");
    });
    if (found) return found;
    const auto eq = src.find("eq");
    if (eq == src.end() || !eq->is_object()) return std::nullopt;
    const auto bands = eq->find(std::string(kBands));
    if (bands == eq->end()) return std::nullopt;
    forEachGivenBand(*bands, [&](std::size_t i, const nlohmann::ordered_json& band) {
        if (found || !band.is_object()) return;
        found = numbersOutOfRange(band, keys(kBandNumbers), "eq.bands[" + std::to_string(i) + "].");
    });
    return found;
}

namespace {

template <class Part>
void clampNumbers(Part& p, const Part& fallback, std::span<const NumberKey<Part>> numbers) {
    for (const auto& n : numbers) {
        double& v = p.*n.member;
        // Finiteness is tested first because clamping would let NaN through. An infinite value
        // also takes the fallback rather than the nearest limit.
        v = std::isfinite(v) ? std::clamp(v, n.min, n.max) : fallback.*n.member;
    }
}

} // namespace

nlohmann::ordered_json settingsSchema() {
    using J = nlohmann::ordered_json;
    J ranges = J::object();
    const auto add = [&ranges](const std::string& prefix, auto numbers) {
        for (const auto& n : numbers)
            ranges[prefix + std::string(n.key)] = J::array({num(n.min), num(n.max)});
    };
    add("", keys(kRecordNumbers));
    forEachModule([&](std::string_view key, auto, auto numbers) { add(std::string(key) + ".", numbers); });
    // No index in the prefix: the bands share one set of ranges, so "eq.bands.g" stands for the
    // gain of any of them.
    add("eq.bands.", keys(kBandNumbers));
    J presets = J::array();
    // The names come from the table that presetSettings() searches, so the lookup succeeds and
    // value can be read directly.
    for (const auto& p : PRESETS())
        presets.push_back(J{{"name", p.name}, {"settings", toJson(*presetSettings(p.name).value)}});
    return J{{"defaults", toJson(DEFAULT())}, {"ranges", std::move(ranges)}, {"presets", std::move(presets)}};
}

// Repairs a record already in memory, where mergeSettings() works on JSON. Switches and band types
// are left alone.
void clampIntoRanges(MasteringSettings& s) {
    const MasteringSettings d = DEFAULT();
    clampNumbers(s, d, keys(kRecordNumbers));
    forEachModule(
        [&](std::string_view, auto member, auto numbers) { clampNumbers(s.*member, d.*member, numbers); });
    for (std::size_t i = 0; i < kBandCount; ++i)
        clampNumbers(s.eq.bands[i], d.eq.bands[i], keys(kBandNumbers));
}

// The rule decides what is refused. With clamped, nothing is: unknown keys are skipped and a
// comp.thr of -55 becomes -40. With checked, unknown keys are still skipped, but that -55 is an
// error, as is input that is not an object. With strict, unknown keys, wrong types and overlong
// lists fail as well.
LoadedSettings mergeSettings(MasteringSettings base, const nlohmann::ordered_json& partial,
                             SettingsRule rule) {
    // Under the clamped rule such input goes on to the merge, which ignores it, and base comes
    // back unchanged.
    if (rule != SettingsRule::clamped && !partial.is_object())
        return LoadedSettings::failure(SettingsFault::notAnObject,
                                       rule == SettingsRule::strict
                                           ? "corps JSON attendu : un objet"
                                           : "le fichier de réglages doit contenir un objet JSON");
    Ignored ignored;
    MasteringSettings merged = base;
    mergeRecord(merged, partial, ignored);
    // Tested before the ranges, so a record with both an unknown key and a bad number reports the
    // key.
    if (rule == SettingsRule::strict && !ignored.message.empty())
        return LoadedSettings::failure(SettingsFault::badField, std::move(ignored.message));
    if (rule != SettingsRule::clamped)
        if (const auto bad = firstOutOfRange(partial))
            return LoadedSettings::failure(SettingsFault::outOfRange,
                                           "« " + bad->field + " » vaut " + shownNumber(bad->value) +
                                               ", hors de la plage " + shownNumber(bad->min) + " … " +
                                               shownNumber(bad->max));
    return LoadedSettings::success(std::move(merged));
}

// An empty preset name means the defaults, and no file text means the preset alone. Values from
// the file are merged last, so they win over the preset, which keeps whatever the file does not
// mention.
LoadedSettings loadSettings(std::string_view preset, std::optional<std::string_view> fileText) {
    MasteringSettings s = DEFAULT();
    if (!preset.empty()) {
        if (auto chosen = presetSettings(preset); chosen.ok())
            s = std::move(*chosen.value);
        else
            return LoadedSettings::failure(SettingsFault::unknownPreset,
                                           "preset inconnu « " + std::string(preset) +
                                               " » ; presets : " + presetList());
    }
    if (!fileText) return LoadedSettings::success(std::move(s));
    // Errors come back as a discarded value instead of an exception.
    const auto parsed = nlohmann::ordered_json::parse(fileText->begin(), fileText->end(), nullptr,
                                                      /*allow_exceptions=*/false);
    // Text that could not be parsed is replaced by null, which is not an object, so it fails with
    // the same message as valid JSON of the wrong kind.
    return mergeSettings(std::move(s), parsed.is_discarded() ? nlohmann::ordered_json() : parsed,
                         SettingsRule::checked);
}

} // namespace selvo
