// Writes what the page's node tests read from the engine, into the folder named by the one
// argument:
//   schema.js     the module the document server serves at /ui/schema.js;
//   eq-cases.json the engine's EQ curve for a table of settings and sample rates:
//                 [{"name", "rate", "eq": the record's "eq", "total": […], "bands": [[…] × 5]}].
#include "base/json.hpp"
#include "engine/chain.hpp"
#include "engine/settings.hpp"
#include "shell/protocol.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

bool writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (out) return true;
    std::fprintf(stderr, "cannot write %s\n", p.string().c_str());
    return false;
}

// Settings whose curves stretch the formulas: extreme gains and Qs, bands at and above the
// Nyquist frequency of low rates, the low cut at its ends and just above "OFF", the EQ off.
std::vector<std::pair<std::string, selvo::MasteringSettings>> eqSettings() {
    using selvo::MasteringSettings;
    std::vector<std::pair<std::string, MasteringSettings>> out;
    for (const auto& p : selvo::PRESETS()) out.emplace_back(p.name, *selvo::presetSettings(p.name).value);
    const auto edited = [&out](std::string name, const std::function<void(MasteringSettings&)>& edit) {
        MasteringSettings s = selvo::DEFAULT();
        edit(s);
        out.emplace_back(std::move(name), s);
    };
    edited("gains at the ends", [](MasteringSettings& s) {
        const double g[] = {15, -15, 15, -15, 15};
        for (std::size_t i = 0; i < 5; ++i) s.eq.bands[i].g = g[i];
        s.eq.hpf = 300;
    });
    edited("narrow and wide bells", [](MasteringSettings& s) {
        s.eq.bands[1] = {"peaking", 20, 9, 10};
        s.eq.bands[2] = {"peaking", 700, -12, 0.2};
        s.eq.bands[3] = {"peaking", 20000, 6, 10};
        s.eq.hpf = 10.6;
    });
    edited("shelves at the ends", [](MasteringSettings& s) {
        s.eq.bands[0] = {"lowshelf", 20000, -7.5, 0.7};
        s.eq.bands[4] = {"highshelf", 20, 4.2, 0.7};
        s.eq.hpf = 10;
    });
    edited("low cut off at 10.5 Hz", [](MasteringSettings& s) {
        s.eq.hpf = 10.5;
        s.eq.bands[2].g = 6;
    });
    edited("eq off", [](MasteringSettings& s) {
        s.eq.on = false;
        s.eq.hpf = 120;
        s.eq.bands[3].g = 9;
    });
    return out;
}

Json eqCases() {
    const double rates[] = {8000, 22050, 44100, 48000, 96000, 192000};
    Json cases = Json::array();
    selvo::EqResponse r;
    for (const auto& [name, s] : eqSettings())
        for (double rate : rates) {
            selvo::eqResponse(s, rate, r);
            Json bands = Json::array();
            for (const auto& b : r.bands) bands.push_back(b);
            cases.push_back(Json{{"name", name},
                                 {"rate", rate},
                                 {"eq", selvo::toJson(s)["eq"]},
                                 {"total", r.total},
                                 {"bands", std::move(bands)}});
        }
    return cases;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const bool ok = writeFile(dir / "schema.js", selvo::schemaModule()) &&
                    writeFile(dir / "eq-cases.json", selvo::dumpJson(eqCases()));
    return ok ? 0 : 1;
}
