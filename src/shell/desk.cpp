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
using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "Prêt";
constexpr auto kFramePeriod = std::chrono::milliseconds(15); // while the document polls
constexpr auto kPlayPeriod = std::chrono::milliseconds(100); // playing, nobody polling
constexpr auto kPollingFor = std::chrono::seconds(1);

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

// ---- jobs -------------------------------------------------------------------------------------

bool JobRunner::begin(std::string label, std::string detail) {
    std::lock_guard g(m_);
    if (running_.load(std::memory_order_relaxed)) return false;
    label_ = std::move(label);
    detail_ = std::move(detail);
    cancel_.store(false, std::memory_order_release);
    progress_.store(0, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void JobRunner::end() {
    std::lock_guard g(m_);
    running_.store(false, std::memory_order_release);
    progress_.store(-1, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void JobRunner::texts(std::string label, std::string detail) {
    std::lock_guard g(m_);
    if (!running_.load(std::memory_order_relaxed)) return;
    label_ = std::move(label);
    detail_ = std::move(detail);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void JobRunner::progress(double p) {
    if (running()) progress_.store(std::clamp(finiteOr(p, 0), 0.0, 1.0), std::memory_order_release);
}

void JobRunner::cancel() {
    if (running()) cancel_.store(true, std::memory_order_release);
}

double JobRunner::progressValue() const {
    return progress_.load(std::memory_order_acquire);
}

nlohmann::ordered_json JobRunner::json() const {
    std::lock_guard g(m_);
    if (!running_.load(std::memory_order_relaxed)) return nullptr;
    return Json{{"label", label_},
                {"detail", detail_},
                {"progress", std::max(0.0, progress_.load(std::memory_order_acquire))}};
}

// ---- the owner --------------------------------------------------------------------------------

std::filesystem::path deskStateFile() {
    const auto folder = dataFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // a failure only means nothing is stored
    return folder / kStateFileName;
}

Desk::Desk(DeskOptions options) : options_(std::move(options)) {
    if (!options_.stateFile.empty()) {
        store_ = std::make_unique<StateStore>(options_.stateFile);
        settings_ = store_->load();
    } else {
        settings_ = DEFAULT();
    }
    matchText_ = live_.matchText = matchText(false, false, 0);
    engineText_ = kReady;
    live_.spectrum.reserve(kFrameBins);
    live_.scopeL.reserve(kFrameScope);
    live_.scopeR.reserve(kFrameScope);
    wishSeq_ = 1; // opening the output counts as the first wish (settle() waits for it)
    thread_ = std::thread([this] { run(); });
}

Desk::~Desk() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    flush();
}

void Desk::flush() {
    if (store_) store_->flush();
}

void Desk::wakeLocked() {
    ++wishSeq_;
    cv_.notify_one();
}

void Desk::changedLocked() {
    ++settingsRev_;
    if (store_) store_->changed(settings_);
    wishes_.settings = true;
    wakeLocked();
}

nlohmann::ordered_json Desk::settingsValue() {
    std::lock_guard g(m_);
    return Json{{"rev", settingsRev_}, {"settings", toJson(settings_)}};
}

std::string Desk::settingsJson() {
    return dumpJson(settingsValue());
}

Status Desk::editSettings(std::string_view body) {
    const Outcome<Json> edit = objectBody(body, false);
    if (!edit.ok()) return edit.as<Done>();
    std::lock_guard g(m_);
    LoadedSettings merged = mergeSettings(settings_, *edit.value, SettingsRule::strict);
    if (!merged.ok()) return merged.as<Done>();
    settings_ = std::move(*merged.value);
    changedLocked();
    return succeeded();
}

Status Desk::choosePreset(std::string_view body) {
    const Outcome<Json> req = objectBody(body, false);
    if (!req.ok()) return req.as<Done>();
    const auto name = req.value->find("name");
    auto chosen =
        presetSettings(name != req.value->end() && name->is_string() ? name->get<std::string>() : "");
    if (!chosen.ok()) return chosen.as<Done>();
    std::lock_guard g(m_);
    settings_ = std::move(*chosen.value);
    changedLocked();
    return succeeded();
}

void Desk::resetSettings() {
    replaceSettings(DEFAULT());
}

void Desk::replaceSettings(const MasteringSettings& s) {
    std::lock_guard g(m_);
    settings_ = s;
    changedLocked();
}

void Desk::setLimiter(bool on, double gain) {
    std::lock_guard g(m_);
    settings_.lim.on = on;
    settings_.lim.gain = gain;
    clampIntoRanges(settings_);
    changedLocked();
}

MasteringSettings Desk::settings() {
    std::lock_guard g(m_);
    return settings_;
}

std::uint64_t Desk::settingsRev() {
    std::lock_guard g(m_);
    return settingsRev_;
}

Status Desk::transport(std::string_view body) {
    const Outcome<Json> parsed = objectBody(body, false);
    if (!parsed.ok()) return parsed.as<Done>();
    const Json& req = *parsed.value;
    const auto op = req.find("op");
    if (op == req.end() || !op->is_string()) return Status::failure("op attendu");
    const std::string name = op->get<std::string>();
    auto flag = [&](std::optional<bool>& slot, bool& shown) {
        const auto on = req.find("on");
        if (on == req.end() || !on->is_boolean()) return Status::failure("on attendu (true ou false)");
        std::lock_guard g(m_);
        slot = shown = on->get<bool>();
        if (&shown == &bypass_) ++textsRev_;
        wakeLocked();
        return succeeded();
    };
    if (name == "loop") return flag(wishes_.loop, loop_);
    if (name == "ab") return flag(wishes_.bypass, bypass_);
    if (name == "match") return flag(wishes_.match, matchOn_);
    if (name == "seek") {
        const auto t = req.find("t");
        if (t == req.end() || !t->is_number() || !std::isfinite(t->get<double>()))
            return Status::failure("t attendu (secondes)");
        std::lock_guard g(m_);
        wishes_.seek = t->get<double>();
        wakeLocked();
        return succeeded();
    }
    std::lock_guard g(m_);
    if (name == "toggle") {
        playing_ = !playing_;
        wishes_.play = playing_ ? 1 : 0;
    } else if (name == "play" || name == "pause") {
        playing_ = name == "play";
        wishes_.play = playing_ ? 1 : 0;
    } else if (name == "home") {
        wishes_.seek = 0.0;
    } else if (name == "meterReset") {
        wishes_.meterReset = true;
    } else {
        return Status::failure("op inconnue : " + name);
    }
    wakeLocked();
    return succeeded();
}

std::shared_ptr<const std::string> Desk::frame() {
    bool kick = false;
    std::uint64_t settingsRev = 0, textsRev = 0;
    {
        std::lock_guard g(m_);
        const auto now = Clock::now();
        kick = now - lastPoll_ > kPollingFor; // the engine thread was not producing frames
        lastPoll_ = now;
        const std::uint64_t gen = jobs_.generation();
        if (gen != jobGen_) {
            jobGen_ = gen;
            ++textsRev_;
        }
        settingsRev = settingsRev_;
        textsRev = textsRev_ + (store_ ? store_->noticeRevision() : 0); // both only grow
        if (kick) cv_.notify_one();
    }
    std::shared_ptr<std::string> out = frames_.take();
    const bool job = jobs_.running();
    stampFrame(*out, {job, jobs_.progressValue(), settingsRev, textsRev});
    return out;
}

std::string Desk::textsJson() {
    Json j = Json::object();
    {
        std::lock_guard g(m_);
        j["abText"] = abText(bypass_);
        j["matchText"] = matchText_;
        j["engine"] = engineText_;
    }
    j["store"] = store_ ? store_->notice() : std::string();
    j["job"] = jobs_.json();
    return dumpJson(j);
}

std::string Desk::eqJson() {
    std::lock_guard e(eqM_);
    double rate = frames_.rate();
    if (!(rate > 0)) rate = LiveEngine::kStartRate;
    MasteringSettings s;
    std::uint64_t rev = 0;
    {
        std::lock_guard g(m_);
        if (settingsRev_ == eqRev_ && rate == eqRate_) return eqJson_;
        s = settings_;
        rev = settingsRev_;
    }
    auto r = std::make_unique<EqResponse>();
    eqResponse(s, rate, *r);
    // Hundredths of a dB are far below what a pixel shows; the text stays compact.
    const auto curve = [](const std::array<double, kEqPoints>& db) {
        Json a = Json::array();
        for (double v : db) a.push_back(std::round(v * 100) / 100 + 0.0);
        return a;
    };
    Json j = Json::object();
    j["rev"] = rev;
    j["sampleRate"] = rate;
    j["total"] = curve(r->total);
    Json bands = Json::array();
    for (const auto& b : r->bands) bands.push_back(curve(b));
    j["bands"] = std::move(bands);
    eqJson_ = dumpJson(j);
    eqRev_ = rev;
    eqRate_ = rate;
    ++eqCount_;
    return eqJson_;
}

std::uint64_t Desk::eqComputations() {
    std::lock_guard e(eqM_);
    return eqCount_;
}

std::string Desk::engineText() {
    std::lock_guard g(m_);
    return engineText_;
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
    std::shared_ptr<const LoadedTrack> previous; // released after the lock
    std::optional<KeptMaster> previousMaster;
    std::lock_guard g(m_);
    ++trackRev_;
    j["trackRev"] = trackRev_;
    std::string body = dumpJson(j);
    trackJson_ = body;
    previous = std::exchange(loaded_, shared);
    study_.reset();
    previousMaster = std::exchange(master_, std::nullopt);
    wishes_.track = std::move(shared);
    wishes_.trackRev = trackRev_;
    wishes_.play = -1; // loading pauses
    playing_ = false;
    wakeLocked();
    return body;
}

std::string Desk::trackJson() {
    std::lock_guard g(m_);
    return trackJson_;
}

Desk::Loaded Desk::loaded() {
    std::lock_guard g(m_);
    return {loaded_, loaded_ ? trackRev_ : 0};
}

std::optional<Desk::Study> Desk::study() {
    std::lock_guard g(m_);
    if (study_ && study_->trackRev == trackRev_) return study_;
    return std::nullopt;
}

void Desk::keepStudy(Study s) {
    std::lock_guard g(m_);
    if (loaded_ && s.trackRev == trackRev_) study_ = std::move(s);
}

void Desk::keepLevel(ExportLevel level) {
    std::lock_guard g(m_);
    if (loaded_) level_ = KeptLevel{level, settingsRev_, trackRev_};
}

bool Desk::levelStandsLocked() const {
    return level_ && level_->settingsRev == settingsRev_ && level_->trackRev == trackRev_;
}

std::optional<ExportLevel> Desk::keptLevel() {
    std::lock_guard g(m_);
    if (levelStandsLocked()) return level_->level;
    return std::nullopt;
}

void Desk::adoptExportGain(std::uint64_t settingsRev, bool limOn, double limGain) {
    std::lock_guard g(m_);
    if (settingsRev != settingsRev_ || (settings_.lim.on == limOn && settings_.lim.gain == limGain)) return;
    const bool levelled = levelStandsLocked();
    settings_.lim.on = limOn;
    settings_.lim.gain = limGain;
    changedLocked();
    if (levelled) level_->settingsRev = settingsRev_;
}

void Desk::keepMaster(KeptMaster m) {
    std::optional<KeptMaster> previous;
    std::lock_guard g(m_);
    previous = std::exchange(master_, std::move(m));
}

std::optional<Desk::KeptMaster> Desk::takeMaster() {
    std::lock_guard g(m_);
    return std::exchange(master_, std::nullopt);
}

void Desk::resetMeter() {
    std::lock_guard g(m_);
    wishes_.meterReset = true;
    wakeLocked();
}

void Desk::settle() {
    std::unique_lock g(m_);
    const std::uint64_t target = wishSeq_;
    cv_.notify_one();
    settled_.wait(g, [&] { return appliedSeq_ >= target || stop_; });
}

// ---- the engine thread ---------------------------------------------------------------------------

void Desk::apply(Wishes& w, const MasteringSettings& s) {
    LiveEngine* e = owned_.get();
    if (w.track) {
        // The engine holds the frames; the alias keeps the whole track alive with them. A lost
        // output shows through deviceError().
        if (e) (void)e->loadTrack({w.track, &w.track->buffer});
        current_ = w.track;
        engineTrackRev_ = w.trackRev;
    }
    if (!e) return;
    if (w.settings) e->setSettings(s);
    if (w.loop) e->setLoop(*w.loop);
    if (w.seek) e->seek(*w.seek);
    if (w.play == 1) e->play();
    if (w.play == 0) e->pause();
    if (w.bypass) e->setBypass(*w.bypass);
    if (w.match) e->setMatch(*w.match);
    if (w.meterReset) e->resetMeter();
}

void Desk::publishFrame() {
    LiveEngine* e = owned_.get();
    std::string lost; // the output's failure, if any (empty: no allocation)
    if (e) {
        e->frame(live_);
        lost = e->deviceError();
        if (live_.meterCount != meterCount_) {
            meterCount_ = live_.meterCount;
            ++meterSeq_;
        }
    } else if (current_) {
        // Without a sound output the track is still loaded and described.
        live_.hasTrack = true;
        live_.duration = current_->buffer.duration();
        live_.sampleRate = current_->buffer.sampleRate;
    }
    const bool audioOk = e && lost.empty();
    frames_.publish(live_, audioOk, meterSeq_, engineTrackRev_);
    // The texts are copied only when they change.
    std::lock_guard g(m_);
    bool changed = false;
    if (live_.matchText != matchText_) {
        matchText_ = live_.matchText;
        changed = true;
    }
    if (e) {
        playing_ = wishes_.play >= 0 ? wishes_.play == 1 : live_.playing;
        if (audioOk && engineText_ != kReady) {
            engineText_ = kReady;
            changed = true;
        } else if (!audioOk && engineText_ != audioUnavailable(lost)) {
            engineText_ = audioUnavailable(lost);
            changed = true;
        }
    }
    if (changed) ++textsRev_;
}

void Desk::run() {
    MasteringSettings s;
    {
        std::lock_guard g(m_);
        s = settings_;
        wishes_.settings = false;
    }
    if (auto created = LiveEngine::create(s, options_.output); created.ok()) {
        owned_ = std::move(*created.value);
        engine_.store(owned_.get(), std::memory_order_release);
    } else {
        std::lock_guard g(m_);
        engineText_ = withReason(created);
        ++textsRev_;
    }
    auto lastFrame = Clock::now() - kFramePeriod;
    std::unique_lock g(m_);
    while (!stop_) {
        if (wishSeq_ == appliedSeq_) {
            if (Clock::now() - lastPoll_ <= kPollingFor)
                cv_.wait_until(g, lastFrame + kFramePeriod);
            else if (playing_)
                cv_.wait_for(g, kPlayPeriod);
            else
                cv_.wait(g);
        }
        if (stop_) break;
        Wishes w = std::exchange(wishes_, Wishes{});
        const std::uint64_t taken = wishSeq_;
        if (w.settings) s = settings_;
        const bool polled = Clock::now() - lastPoll_ <= kPollingFor;
        g.unlock();
        apply(w, s);
        w = Wishes{}; // a replaced track is released here, off the lock
        const auto t = Clock::now();
        if (polled && t - lastFrame >= kFramePeriod) {
            lastFrame = t;
            publishFrame();
            g.lock();
        } else if (owned_ && !polled) {
            // Nobody draws: still notice the end of the track for "toggle".
            const bool p = owned_->playing();
            g.lock();
            if (wishes_.play < 0) playing_ = p;
        } else {
            g.lock();
        }
        appliedSeq_ = taken;
        settled_.notify_all();
    }
    g.unlock();
    engine_.store(nullptr, std::memory_order_release);
    owned_.reset();
    current_.reset();
    releaseThreadAudioState();
}

} // namespace selvo
