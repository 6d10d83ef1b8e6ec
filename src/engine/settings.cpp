#include "engine/settings.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <type_traits>

namespace selvo {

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

void neutre(MasteringSettings&) {}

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
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
    return v;
}

// Every key of the record is spelled here once, with the member it names and the range its
// control offers; the JSON text, the merge and the range check all read these tables.
template <class Part> struct NumberKey {
    std::string_view key;
    double Part::*member;
    double min, max;
};

constexpr std::string_view kOn = "on", kBands = "bands", kType = "type";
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
constexpr NumberKey<LimSettings> kLimNumbers[] = {{"gain", &LimSettings::gain, -12, 24},
                                                  {"ceiling", &LimSettings::ceiling, -6, 0},
                                                  {"rel", &LimSettings::rel, 10, 1000}};

template <class Part, std::size_t N>
constexpr std::span<const NumberKey<Part>> keys(const NumberKey<Part> (&table)[N]) {
    return table;
}

// Calls f(key, member, numbers) for each module of the record, in field order. Each module has
// its switch ("on") and its numbers; the equaliser has its bands after them.
template <class F> void forEachModule(F&& f) {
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

// Merge helpers: a value of the wrong type leaves the current one in place.
void mergeBool(bool& dst, const nlohmann::ordered_json& v) {
    if (v.is_boolean()) dst = v.get<bool>();
}

// Merges `v` into the number named `key`; false when `numbers` has no such key.
template <class Part>
bool mergeNumber(Part& p, std::span<const NumberKey<Part>> numbers, std::string_view key,
                 const nlohmann::ordered_json& v) {
    for (const auto& n : numbers) {
        if (n.key != key) continue;
        if (v.is_number()) p.*n.member = v.get<double>();
        return true;
    }
    return false;
}

void mergeBandType(std::string& dst, const nlohmann::ordered_json& v) {
    if (!v.is_string()) return;
    const auto& t = v.get_ref<const std::string&>();
    // Only the three filter kinds the chain knows; anything else keeps the band working.
    if (t == "lowshelf" || t == "peaking" || t == "highshelf") dst = t;
}

void mergeBand(EqBand& b, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == kType)
            mergeBandType(b.type, v);
        else
            mergeNumber(b, keys(kBandNumbers), k, v);
    }
}

// The bands a partial record reaches, as (index, band object): a list by position, or a record
// keyed by index ("0" … "4"). Indexes past the last band are left out.
template <class F> void forEachGivenBand(const nlohmann::ordered_json& src, F&& f) {
    if (src.is_array()) {
        for (std::size_t i = 0; i < src.size() && i < kBandCount; ++i) f(i, src[i]);
    } else if (src.is_object()) {
        for (const auto& [k, v] : src.items()) {
            std::size_t i = 0;
            auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), i);
            if (ec == std::errc() && p == k.data() + k.size() && i < kBandCount) f(i, v);
        }
    }
}

template <class Module>
void mergeModule(Module& m, std::span<const NumberKey<Module>> numbers, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == kOn) {
            mergeBool(m.on, v);
        } else if (!mergeNumber(m, numbers, k, v)) {
            if constexpr (std::is_same_v<Module, EqSettings>) {
                if (k == kBands)
                    forEachGivenBand(
                        v, [&](std::size_t i, const nlohmann::ordered_json& b) { mergeBand(m.bands[i], b); });
            }
        }
    }
}

// Range check of the numbers a partial record gives for one part; wrong types are left to the
// merge, which ignores them.
template <class Part>
std::optional<RangeProblem> numbersOutOfRange(const nlohmann::ordered_json& src,
                                              std::span<const NumberKey<Part>> numbers,
                                              const std::string& prefix) {
    for (const auto& n : numbers) {
        const auto v = src.find(std::string(n.key));
        if (v == src.end() || !v->is_number()) continue;
        const double x = v->get<double>();
        if (!(std::isfinite(x) && x >= n.min && x <= n.max))
            return RangeProblem{prefix + std::string(n.key), x, n.min, n.max};
    }
    return std::nullopt;
}

} // namespace

const std::vector<Preset>& PRESETS() {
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

bool presetSettings(std::string_view name, MasteringSettings& out) {
    for (const auto& p : PRESETS()) {
        if (p.name == name) {
            out = DEFAULT();
            p.edit(out);
            return true;
        }
    }
    return false;
}

namespace {

// A number as the user reads it: shortest form, with a true minus sign.
std::string shownNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::fabs(v));
    return (v < 0 ? "\u2212" : "") + std::string(text);
}

std::string presetList() {
    std::string names;
    for (const auto& p : PRESETS()) names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
    return names;
}

} // namespace

nlohmann::ordered_json toJson(const MasteringSettings& s) {
    using J = nlohmann::ordered_json;
    J j = J::object();
    numbersJson(j, s, keys(kRecordNumbers));
    forEachModule([&](std::string_view key, auto member, auto numbers) {
        const auto& m = s.*member;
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

void assign(MasteringSettings& dst, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& item : src.items()) {
        const std::string& k = item.key();
        const nlohmann::ordered_json& v = item.value();
        if (mergeNumber(dst, keys(kRecordNumbers), k, v)) continue;
        forEachModule([&](std::string_view key, auto member, auto numbers) {
            if (k == key) mergeModule(dst.*member, numbers, v);
        });
    }
}

std::optional<RangeProblem> firstOutOfRange(const nlohmann::ordered_json& src) {
    if (!src.is_object()) return std::nullopt;
    std::optional<RangeProblem> found = numbersOutOfRange(src, keys(kRecordNumbers), "");
    forEachModule([&](std::string_view key, auto, auto numbers) {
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

LoadedSettings loadSettings(std::string_view preset, std::optional<std::string_view> fileText) {
    MasteringSettings s = DEFAULT();
    if (!preset.empty() && !presetSettings(preset, s))
        return LoadedSettings::failure(SettingsFault::unknownPreset, "preset inconnu « " +
                                                                         std::string(preset) +
                                                                         " » ; presets : " + presetList());
    if (fileText) {
        const auto parsed = nlohmann::ordered_json::parse(fileText->begin(), fileText->end(), nullptr,
                                                          /*allow_exceptions=*/false);
        if (parsed.is_discarded() || !parsed.is_object())
            return LoadedSettings::failure(SettingsFault::notAnObject,
                                           "le fichier de réglages doit contenir un objet JSON");
        if (const auto bad = firstOutOfRange(parsed))
            return LoadedSettings::failure(SettingsFault::outOfRange,
                                           "« " + bad->field + " » vaut " + shownNumber(bad->value) +
                                               ", hors de la plage " + shownNumber(bad->min) + " … " +
                                               shownNumber(bad->max));
        assign(s, parsed);
    }
    return LoadedSettings::success(std::move(s));
}

} // namespace selvo
