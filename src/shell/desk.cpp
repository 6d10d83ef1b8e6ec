#include "shell/desk.hpp"

#include "base/json.hpp"
#include "engine/audio_device.hpp"
#include "engine/chain.hpp"
#include "shell/file_exchange.hpp"
#include "shell/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace selvo {

namespace {

using Json = nlohmann::ordered_json;
double finiteOr(double v, double fallback) {
    return std::isfinite(v) ? v : fallback;
}

// `v` to five significant digits: the waveform needs no more, and its text stays compact.
double fiveDigits(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", v);
    return std::strtod(text, nullptr);
}

} // namespace

// ---- the owner --------------------------------------------------------------------------------

std::filesystem::path deskStateFile() {
    const auto folder = dataFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // a failure only means nothing is stored
    return folder / kStateFileName;
}

Desk::Desk(DeskOptions options)
    : settings_(options.stateFile, [this] { engine_.settingsChanged(); }),
      engine_(settings_, frames_, options.output) {}

Desk::~Desk() {
    engine_.stop();
    flush();
}

void Desk::flush() {
    settings_.flush();
}

nlohmann::ordered_json Desk::settingsValue() {
    const RevisedSettings s = settings_.current();
    return Json{{"rev", s.rev}, {"settings", toJson(s.settings)}};
}

std::string Desk::settingsJson() {
    return dumpJson(settingsValue());
}

Status Desk::editSettings(std::string_view body) {
    const Outcome<Json> edit = objectBody(body, false);
    if (!edit.ok()) return edit.as<Done>();
    return settings_.edit(*edit.value);
}

Status Desk::choosePreset(std::string_view body) {
    const Outcome<Json> req = objectBody(body, false);
    if (!req.ok()) return req.as<Done>();
    const auto name = req.value->find("name");
    return settings_.choosePreset(name != req.value->end() && name->is_string() ? name->get<std::string>()
                                                                                : "");
}

void Desk::resetSettings() {
    settings_.reset();
}

void Desk::replaceSettings(const MasteringSettings& s) {
    settings_.replace(s);
}

void Desk::setLimiter(bool on, double gain) {
    settings_.setLimiter(on, gain);
}

MasteringSettings Desk::settings() {
    return settings_.settings();
}

std::uint64_t Desk::settingsRev() {
    return settings_.rev();
}

Status Desk::transport(std::string_view body) {
    const Outcome<Json> parsed = objectBody(body, false);
    if (!parsed.ok()) return parsed.as<Done>();
    return engine_.transport(*parsed.value);
}

std::shared_ptr<const std::string> Desk::frame() {
    // Each revision only grows, so their sum moves whenever one of them does.
    const std::uint64_t textsRev = engine_.polled() + jobs_.generation() + settings_.noticeRevision();
    std::shared_ptr<std::string> out = frames_.take();
    stampFrame(*out, {jobs_.running(), jobs_.progressValue(), settings_.rev(), textsRev});
    return out;
}

std::string Desk::textsJson() {
    const EngineThread::Texts t = engine_.texts();
    Json j = Json::object();
    j["abText"] = abText(t.bypass);
    j["matchText"] = t.matchText;
    j["engine"] = t.engineText;
    j["store"] = settings_.notice();
    j["job"] = jobs_.json();
    return dumpJson(j);
}

std::string Desk::eqJson() {
    double rate = frames_.rate();
    if (!(rate > 0)) rate = LiveEngine::kStartRate;
    const auto c = eq_.get(settings_, rate);
    // Hundredths of a dB are far below what a pixel shows; the text stays compact.
    const auto curve = [](const std::array<double, kEqPoints>& db) {
        Json a = Json::array();
        for (double v : db) a.push_back(std::round(v * 100) / 100 + 0.0);
        return a;
    };
    Json j = Json::object();
    j["rev"] = c->rev;
    j["sampleRate"] = c->sampleRate;
    j["total"] = curve(c->response->total);
    Json bands = Json::array();
    for (const auto& b : c->response->bands) bands.push_back(curve(b));
    j["bands"] = std::move(bands);
    return dumpJson(j);
}

std::uint64_t Desk::eqComputations() {
    return eq_.computations();
}

Outcome<LoadedTrack> Desk::decode(std::span<const std::uint8_t> bytes, std::string_view name) {
    return loadTrack(bytes, name, LiveEngine::kStartRate, [this](double p) { jobs_.progress(p); });
}

std::string Desk::adopt(LoadedTrack&& track, std::string_view name) {
    auto shared = std::make_shared<const LoadedTrack>(std::move(track));
    Json j = trackValue(*shared, name);
    Json peaks = Json::array();
    for (const float p : shared->wavePeaks) peaks.push_back(fiveDigits(finiteOr(p, 0)));
    j["wavePeaks"] = std::move(peaks);
    std::string body;
    const std::uint64_t rev = session_.adopt(shared, [&](std::uint64_t r) {
        j["trackRev"] = r;
        body = dumpJson(j);
        return body;
    });
    engine_.loadTrack(std::move(shared), rev);
    return body;
}

std::string Desk::trackJson() {
    return session_.description();
}

Desk::Loaded Desk::loaded() {
    return session_.loaded();
}

std::optional<Desk::Study> Desk::study() {
    return session_.study();
}

void Desk::keepStudy(Study s) {
    session_.keepStudy(std::move(s));
}

void Desk::keepLevel(ExportLevel level) {
    session_.keepLevel(level, settings_.rev());
}

std::optional<ExportLevel> Desk::keptLevel() {
    return session_.keptLevel(settings_.rev());
}

void Desk::adoptExportGain(std::uint64_t settingsRev, bool limOn, double limGain) {
    // A level kept for the settings the export started from stands for the gain it settled on.
    if (const auto moved = settings_.setLimiterAt(settingsRev, limOn, limGain))
        session_.levelMoved(moved->from, moved->to);
}

void Desk::keepMaster(KeptMaster m) {
    session_.keepMaster(std::move(m));
}

std::optional<Desk::KeptMaster> Desk::takeMaster() {
    return session_.takeMaster();
}

void Desk::resetMeter() {
    engine_.resetMeter();
}

void Desk::settle() {
    engine_.settle();
}

std::string Desk::engineText() {
    return engine_.engineText();
}

} // namespace selvo
