#pragma once
// The desk's settings: the live record, its revision and its store (state.json), behind one short
// lock. Every change to the settings goes through here: the page's edits, presets and reset,
// and the engine's own (auto-level, the assistant).
#include "base/outcome.hpp"
#include "engine/settings.hpp"
#include "engine/state_store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace selvo {

// The settings with the revision they carry (it grows with each change).
struct RevisedSettings {
    std::uint64_t rev = 0;
    MasteringSettings settings;
};

class SettingsDoor {
  public:
    // Reads the settings stored in `stateFile` (empty: the defaults, and nothing is stored).
    // `changed` is called after each change, outside the lock.
    SettingsDoor(const std::filesystem::path& stateFile, std::function<void()> changed);
    SettingsDoor(const SettingsDoor&) = delete;
    SettingsDoor& operator=(const SettingsDoor&) = delete;

    RevisedSettings current();
    MasteringSettings settings();
    std::uint64_t rev();

    // A partial record merged in (strict: unknown keys, wrong types and values outside their
    // ranges fail, and nothing changes then).
    Status edit(const nlohmann::ordered_json& partial);
    // One of the presets by its name.
    Status choosePreset(std::string_view name);
    void reset();
    void replace(const MasteringSettings& s);
    // The maximizer's switch and gain alone, the gain clamped into its range.
    void setLimiter(bool on, double gain);
    // The maximizer's switch and gain, only while the settings are still at revision `rev` and
    // differ there: the revision before and after the change, or nothing when nothing changed.
    struct Moved {
        std::uint64_t from = 0, to = 0;
    };
    std::optional<Moved> setLimiterAt(std::uint64_t rev, bool on, double gain);

    // What the store has to say ("" or why the settings are not stored), and a revision that
    // grows with each new notice.
    std::string notice() const;
    std::uint64_t noticeRevision() const;
    // Writes a pending change now.
    void flush();

  private:
    // Under m_: a new revision and the store told; the caller calls changed_ after the lock.
    void changedLocked();

    std::unique_ptr<StateStore> store_;
    std::function<void()> changed_;
    std::mutex m_;
    MasteringSettings settings_;
    std::uint64_t rev_ = 1;
};

} // namespace selvo
