#include "engine/settings.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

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

// Merge helpers: a value of the wrong type leaves the current one in place.
void mergeNumber(double& dst, const nlohmann::ordered_json& v) {
    if (v.is_number()) dst = v.get<double>();
}

void mergeBool(bool& dst, const nlohmann::ordered_json& v) {
    if (v.is_boolean()) dst = v.get<bool>();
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
        if (k == "type")
            mergeBandType(b.type, v);
        else if (k == "f")
            mergeNumber(b.f, v);
        else if (k == "g")
            mergeNumber(b.g, v);
        else if (k == "q")
            mergeNumber(b.q, v);
    }
}

void mergeBands(std::array<EqBand, 5>& bands, const nlohmann::ordered_json& src) {
    if (src.is_array()) {
        for (std::size_t i = 0; i < src.size() && i < bands.size(); ++i) mergeBand(bands[i], src[i]);
    } else if (src.is_object()) {
        // A record keyed by index ("0" … "4") reaches the same bands as a list would.
        for (const auto& [k, v] : src.items()) {
            std::size_t i = 0;
            auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), i);
            if (ec == std::errc() && p == k.data() + k.size() && i < bands.size()) mergeBand(bands[i], v);
        }
    }
}

void mergeEq(EqSettings& e, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == "on")
            mergeBool(e.on, v);
        else if (k == "hpf")
            mergeNumber(e.hpf, v);
        else if (k == "bands")
            mergeBands(e.bands, v);
    }
}

void mergeComp(CompSettings& c, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == "on")
            mergeBool(c.on, v);
        else if (k == "thr")
            mergeNumber(c.thr, v);
        else if (k == "ratio")
            mergeNumber(c.ratio, v);
        else if (k == "atk")
            mergeNumber(c.atk, v);
        else if (k == "rel")
            mergeNumber(c.rel, v);
        else if (k == "knee")
            mergeNumber(c.knee, v);
        else if (k == "makeup")
            mergeNumber(c.makeup, v);
    }
}

void mergeSat(SatSettings& s, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == "on")
            mergeBool(s.on, v);
        else if (k == "drive")
            mergeNumber(s.drive, v);
        else if (k == "mix")
            mergeNumber(s.mix, v);
    }
}

void mergeWidth(WidthSettings& w, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == "on")
            mergeBool(w.on, v);
        else if (k == "w")
            mergeNumber(w.w, v);
    }
}

void mergeLim(LimSettings& l, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == "on")
            mergeBool(l.on, v);
        else if (k == "gain")
            mergeNumber(l.gain, v);
        else if (k == "ceiling")
            mergeNumber(l.ceiling, v);
        else if (k == "rel")
            mergeNumber(l.rel, v);
    }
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

nlohmann::ordered_json toJson(const MasteringSettings& s) {
    using J = nlohmann::ordered_json;
    J bands = J::array();
    for (const auto& b : s.eq.bands) {
        J jb = J::object();
        jb["type"] = b.type;
        jb["f"] = num(b.f);
        jb["g"] = num(b.g);
        jb["q"] = num(b.q);
        bands.push_back(std::move(jb));
    }
    J j = J::object();
    j["input"] = num(s.input);
    j["eq"] = J::object();
    j["eq"]["on"] = s.eq.on;
    j["eq"]["hpf"] = num(s.eq.hpf);
    j["eq"]["bands"] = std::move(bands);
    j["comp"] = J::object();
    j["comp"]["on"] = s.comp.on;
    j["comp"]["thr"] = num(s.comp.thr);
    j["comp"]["ratio"] = num(s.comp.ratio);
    j["comp"]["atk"] = num(s.comp.atk);
    j["comp"]["rel"] = num(s.comp.rel);
    j["comp"]["knee"] = num(s.comp.knee);
    j["comp"]["makeup"] = num(s.comp.makeup);
    j["sat"] = J::object();
    j["sat"]["on"] = s.sat.on;
    j["sat"]["drive"] = num(s.sat.drive);
    j["sat"]["mix"] = num(s.sat.mix);
    j["width"] = J::object();
    j["width"]["on"] = s.width.on;
    j["width"]["w"] = num(s.width.w);
    j["lim"] = J::object();
    j["lim"]["on"] = s.lim.on;
    j["lim"]["gain"] = num(s.lim.gain);
    j["lim"]["ceiling"] = num(s.lim.ceiling);
    j["lim"]["rel"] = num(s.lim.rel);
    return j;
}

void assign(MasteringSettings& dst, const nlohmann::ordered_json& src) {
    if (!src.is_object()) return;
    for (const auto& [k, v] : src.items()) {
        if (k == "input")
            mergeNumber(dst.input, v);
        else if (k == "eq")
            mergeEq(dst.eq, v);
        else if (k == "comp")
            mergeComp(dst.comp, v);
        else if (k == "sat")
            mergeSat(dst.sat, v);
        else if (k == "width")
            mergeWidth(dst.width, v);
        else if (k == "lim")
            mergeLim(dst.lim, v);
    }
}

} // namespace selvo
