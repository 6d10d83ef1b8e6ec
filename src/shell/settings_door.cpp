/*
 * Guards the live settings and pairs each change with a new revision and a notification to the
 * store, if there is one. Changes are made under the mutex, and the callback runs after it is
 * released, so the callback can read the settings again without deadlocking. The callback must
 * hold a callable, since it is invoked without a check.
 */
#include "shell/settings_door.hpp"

#include <utility>

namespace selvo {

SettingsDoor::SettingsDoor(const std::filesystem::path& stateFile, std::function<void()> changed)
    : changed_(std::move(changed)) {
    if (!stateFile.empty()) {
        store_ = std::make_unique<StateStore>(stateFile);
        settings_ = store_->load();
    } else {
        settings_ = DEFAULT();
    }
}

void SettingsDoor::changedLocked() {
    ++rev_;
    if (store_) store_->changed(settings_);
}

RevisedSettings SettingsDoor::current() {
    std::lock_guard g(m_);
    return {rev_, settings_};
}

MasteringSettings SettingsDoor::settings() {
    std::lock_guard g(m_);
    return settings_;
}

std::uint64_t SettingsDoor::rev() {
    std::lock_guard g(m_);
    return rev_;
}

Status SettingsDoor::edit(const nlohmann::ordered_json& partial) {
    {
        std::lock_guard g(m_);
        // The merge result is separate from settings_, so a failure returns with the record,
        // revision and store untouched and no callback.
        LoadedSettings merged = mergeSettings(settings_, partial, SettingsRule::strict);
        if (!merged.ok()) return merged.as<Done>();
        settings_ = std::move(*merged.value);
        changedLocked();
    }
    changed_();
    return succeeded();
}

Status SettingsDoor::choosePreset(std::string_view name) {
    auto chosen = presetSettings(name);
    if (!chosen.ok()) return chosen.as<Done>();
    replace(*chosen.value);
    return succeeded();
}

void SettingsDoor::reset() {
    replace(DEFAULT());
}

void SettingsDoor::replace(const MasteringSettings& s) {
    {
        std::lock_guard g(m_);
        settings_ = s;
        changedLocked();
    }
    changed_();
}

void SettingsDoor::setLimiter(bool on, double gain) {
    {
        std::lock_guard g(m_);
        settings_.lim.on = on;
        settings_.lim.gain = gain;
        // Clamping comes before changedLocked so that the store receives the values actually kept.
        clampIntoRanges(settings_);
        changedLocked();
    }
    changed_();
}

// A compare-and-set for callers that worked from an earlier snapshot. At revision 7, a call with 7
// and a different gain returns {7, 8}; a call with 6, or with identical values, returns nothing
// and skips the callback.
std::optional<SettingsDoor::Moved> SettingsDoor::setLimiterAt(std::uint64_t rev, bool on, double gain) {
    Moved moved;
    {
        std::lock_guard g(m_);
        if (rev != rev_ || (settings_.lim.on == on && settings_.lim.gain == gain)) return std::nullopt;
        settings_.lim.on = on;
        settings_.lim.gain = gain;
        moved.from = rev_;
        changedLocked();
        moved.to = rev_;
    }
    changed_();
    return moved;
}

// store_ is set only in the constructor, so the pointer is read without m_; without a store there
// is no notice.
std::string SettingsDoor::notice() const {
    return store_ ? store_->notice() : std::string();
}

std::uint64_t SettingsDoor::noticeRevision() const {
    return store_ ? store_->noticeRevision() : 0;
}

void SettingsDoor::flush() {
    if (store_) store_->flush();
}

} // namespace selvo
