/*
 * Joins the settings door, the job runner, the session and the engine thread behind one object,
 * mostly by forwarding calls. A settings change reaches the engine through the callback given to
 * the door, and a new track goes through the session first, which gives it its revision. The
 * settings revision ties a kept export level to the settings it was measured with.
 */
#include "shell/desk.hpp"

#include "engine/state_store.hpp"
#include "shell/file_exchange.hpp"

#include <system_error>
#include <utility>

namespace selvo {

// ---- the owner --------------------------------------------------------------------------------

std::filesystem::path deskStateFile() {
    const auto folder = dataFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // a failure only means nothing is stored
    return folder / kStateFileName;
}

// The callback uses engine_, which is built after settings_, so it must not run while the settings
// door is still being constructed.
Desk::Desk(DeskOptions options)
    : settings_(options.stateFile, [this] { engine_.settingsChanged(); }),
      engine_(settings_, frames_, options.output) {}

// The engine thread is joined first, so it no longer reads the settings when the pending change is
// written.
Desk::~Desk() {
    engine_.stop();
    flush();
}

void Desk::flush() {
    settings_.flush();
}

RevisedSettings Desk::revisedSettings() {
    return settings_.current();
}

Status Desk::editSettings(const nlohmann::ordered_json& partial) {
    return settings_.edit(partial);
}

Status Desk::choosePreset(std::string_view name) {
    return settings_.choosePreset(name);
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

Status Desk::transport(const nlohmann::ordered_json& request) {
    return engine_.transport(request);
}

// polled() does more than return a revision: it records that somebody is drawing, which keeps the
// engine thread publishing frames. The counters are stamped into the copy just taken, so they are
// current even when the frame itself is older.
std::shared_ptr<const std::string> Desk::frame() {
    // Each revision only grows, so their sum moves whenever one of them does.
    const std::uint64_t textsRev = engine_.polled() + jobs_.generation() + settings_.noticeRevision();
    std::shared_ptr<std::string> out = frames_.take();
    stampFrame(*out, {jobs_.running(), jobs_.progressValue(), settings_.rev(), textsRev});
    return out;
}

Desk::Texts Desk::texts() {
    EngineThread::Texts t = engine_.texts();
    return {t.bypass, std::move(t.matchText), std::move(t.engineText), settings_.notice(), jobs_.view()};
}

std::shared_ptr<const EqCurve> Desk::eqCurve() {
    double rate = frames_.rate();
    // Written as a negation so that NaN falls back to the start rate too, along with zero and
    // negative rates.
    if (!(rate > 0)) rate = LiveEngine::kStartRate;
    return eq_.get(settings_, rate);
}

std::uint64_t Desk::eqComputations() {
    return eq_.computations();
}

Outcome<LoadedTrack> Desk::decode(std::span<const std::uint8_t> bytes, std::string_view name) {
    return loadTrack(bytes, name, LiveEngine::kStartRate, [this](double p) { jobs_.progress(p); });
}

// The session and the engine share one immutable track under the same revision. The result is
// built before the pointer is moved into the engine's wish; the other order would return a null
// track.
Session::Loaded Desk::adopt(LoadedTrack&& track, std::string_view name) {
    auto shared = std::make_shared<const LoadedTrack>(std::move(track));
    const std::uint64_t rev = session_.adopt(shared, std::string(name));
    Session::Loaded loaded{shared, rev, std::string(name)};
    engine_.loadTrack(std::move(shared), rev);
    return loaded;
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
    // Looked up under the current settings revision, the counterpart of the one keepLevel()
    // stored.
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
