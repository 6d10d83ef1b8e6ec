#pragma once
// The stored copy of the settings record: state.json in the data folder, read once at start and
// written 300 ms after the last change. Storage problems are silent: reading falls back to the
// defaults, a failed write is dropped.
#include "engine/settings.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace selvo {

inline constexpr const char* kStateFileName = "state.json";
inline constexpr std::chrono::milliseconds kStateSaveDelay{300};

// DEFAULT() merged with the stored record. A missing, unreadable or invalid file gives the
// defaults; a record of another shape contributes only the keys the defaults know.
MasteringSettings loadStoredSettings(const std::filesystem::path& file);

// The record as stored text, in field order.
std::string storedText(const MasteringSettings& s);

// The timing rule of the delayed write: each change moves the due time to change + delay; the
// write happens once, when the due time has passed.
struct SaveDebounce {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds delay = kStateSaveDelay;
    bool pending = false;
    Clock::time_point due{};

    void changed(Clock::time_point now) {
        pending = true;
        due = now + delay;
    }
    // True once per burst of changes, at the first call at or after the due time.
    bool fire(Clock::time_point now) {
        if (!pending || now < due) return false;
        pending = false;
        return true;
    }
};

// Writes the record in the background, debounced. Each write replaces the file whole (temporary
// file, then rename). The destructor writes a change still pending, then stops.
class StateStore {
  public:
    explicit StateStore(std::filesystem::path file, std::chrono::milliseconds delay = kStateSaveDelay);
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Call after every edit of the live record; cheap (serialises the record, wakes the writer).
    void changed(const MasteringSettings& s);
    // Writes a pending change now.
    void flush();
    // Number of writes attempted so far.
    std::size_t writes() const;
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    SaveDebounce debounce_;
    std::string pending_;
    bool stop_ = false;
    std::size_t writes_ = 0;
    std::thread worker_;

    void run();
    void writeLocked(std::unique_lock<std::mutex>& lock);
};

} // namespace selvo
