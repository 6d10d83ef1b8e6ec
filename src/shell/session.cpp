/*
 * Keeps what is known about the loaded track under one mutex, using revision numbers to tell
 * whether an entry still applies. Adopting a track raises the revision, so a study or level
 * computed for an earlier one no longer matches when it is stored or read. The EQ curve cache has
 * a separate mutex and checks its entry against the settings revision and sample rate.
 */
#include "shell/session.hpp"

namespace selvo {

std::uint64_t Session::adopt(std::shared_ptr<const LoadedTrack> track, std::string name) {
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // released first, then the old track and master.
    std::shared_ptr<const LoadedTrack> previous; // released after the lock
    std::optional<KeptMaster> previousMaster;
    std::lock_guard g(m_);
    ++trackRev_;
    name_ = std::move(name);
    previous = std::exchange(loaded_, std::move(track));
    study_.reset();
    previousMaster = std::exchange(master_, std::nullopt);
    return trackRev_;
}

Session::Loaded Session::loaded() {
    std::lock_guard g(m_);
    if (!loaded_) return {};
    return {loaded_, trackRev_, name_};
}

std::optional<Session::Study> Session::study() {
    std::lock_guard g(m_);
    if (study_ && study_->trackRev == trackRev_) return study_;
    return std::nullopt;
}

void Session::keepStudy(Study s) {
    std::lock_guard g(m_);
    if (loaded_ && s.trackRev == trackRev_) study_ = std::move(s);
}

// The level is stamped with the current track revision, so adopt need not clear it: keptLevel
// rejects it once trackRev_ has grown.
void Session::keepLevel(ExportLevel level, std::uint64_t settingsRev) {
    std::lock_guard g(m_);
    if (loaded_) level_ = KeptLevel{level, settingsRev, trackRev_};
}

std::optional<ExportLevel> Session::keptLevel(std::uint64_t settingsRev) {
    std::lock_guard g(m_);
    if (level_ && level_->settingsRev == settingsRev && level_->trackRev == trackRev_) return level_->level;
    return std::nullopt;
}

// With a level kept at settings revision 7, levelMoved(7, 8) lets keptLevel(8) find it; a level
// kept at another revision stays as it is.
void Session::levelMoved(std::uint64_t from, std::uint64_t to) {
    std::lock_guard g(m_);
    if (level_ && level_->settingsRev == from && level_->trackRev == trackRev_) level_->settingsRev = to;
}

void Session::keepMaster(KeptMaster m) {
    std::optional<KeptMaster> previous; // released after the lock
    std::lock_guard g(m_);
    previous = std::exchange(master_, std::move(m));
}

std::optional<Session::KeptMaster> Session::takeMaster() {
    std::lock_guard g(m_);
    return std::exchange(master_, std::nullopt);
}

// ---- the EQ curve -------------------------------------------------------------------------------

std::shared_ptr<const EqCurve> EqCurveCache::get(SettingsDoor& settings, double rate) {
    // Held through the computation, so simultaneous callers wait and can reuse the result. The
    // door's own lock is taken inside this one.
    std::lock_guard g(m_);
    const RevisedSettings s = settings.current();
    if (curve_ && curve_->rev == s.rev && curve_->sampleRate == rate) return curve_;
    auto r = std::make_unique<EqResponse>();
    eqResponse(s.settings, rate, *r);
    auto curve = std::make_shared<EqCurve>();
    curve->rev = s.rev;
    curve->sampleRate = rate;
    curve->response = std::move(r);
    curve_ = std::move(curve);
    ++count_;
    return curve_;
}

std::uint64_t EqCurveCache::computations() {
    std::lock_guard g(m_);
    return count_;
}

} // namespace selvo
