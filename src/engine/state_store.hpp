#pragma once
// The stored copy of the settings record: state.json in the data folder, read once at start and
// written 300 ms after the last change. Only a regular file of at most 1 MiB is read, so that a
// link to a device, a FIFO or a huge file cannot hold up the start or fill the memory. A file that
// cannot be used is never written over unseen: it is kept beside as state.json.bad-<time> first.
// Whatever goes wrong is said once on standard error and kept as the store's notice, which the
// status line shows ("Réglages non enregistrés : …" when a write fails).
#include "engine/settings.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace selvo {

inline constexpr const char* kStateFileName = "state.json";
inline constexpr std::chrono::milliseconds kStateSaveDelay{300};
inline constexpr std::uintmax_t kMaxStateBytes = std::uintmax_t(1) << 20; // 1 MiB

// What reading the stored record found.
struct StoredRead {
    MasteringSettings settings; // DEFAULT() merged with the stored record
    // Empty when the file was used or is absent; otherwise why it was not, in French
    // ("contenu illisible (JSON invalide)", "lien symbolique en boucle", …).
    std::string problem;
    // A regular file (or a link to one) whose content is unusable: it is kept aside before the
    // first write. Entries of another kind (folder, device, FIFO, a link that names nothing) are
    // left alone, and writes to them fail.
    bool keepAside = false;
    // The record was read leniently: a value of another type than the record's was left out and
    // every other one kept (the file is still kept aside, since the next write drops what was left out).
    bool partial = false;
};

// Reads `file` without ever waiting or reading more than kMaxStateBytes. A record that is not a
// JSON object, a file cut short, a value of another type than the record's for a known key, or
// nesting deeper than a record's is unusable. Keys the record does not know are ignored (another
// version of the program may have written them).
StoredRead readStoredSettings(const std::filesystem::path& file);
// The settings alone.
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

    // Reads the stored record (readStoredSettings). An unusable regular file is renamed to
    // state.json.bad-<UTC time> at once, so nothing written later can replace it; the notice
    // says where it went.
    MasteringSettings load();
    // Call after every edit of the live record; cheap (serialises the record, wakes the writer).
    void changed(const MasteringSettings& s);
    // Writes a pending change now.
    void flush();
    // Number of writes attempted so far.
    std::size_t writes() const;
    const std::filesystem::path& file() const { return file_; }

    // What the user should know about the stored settings, empty when all is well: why they were
    // not read ("Réglages par défaut : …") or why the last write failed ("Réglages non
    // enregistrés : …"). Each new notice is also printed once on standard error.
    std::string notice() const;
    // Grows each time the notice changes (read without the lock).
    std::uint64_t noticeRevision() const { return noticeRev_.load(std::memory_order_acquire); }

  private:
    std::filesystem::path file_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    SaveDebounce debounce_;
    std::string pending_;
    bool stop_ = false;
    std::size_t writes_ = 0;
    std::string notice_;
    bool blocked_ = false; // an unusable file could not be kept aside: nothing is written over it
    std::atomic<std::uint64_t> noticeRev_{0};
    std::thread worker_;

    void run();
    void writeLocked(std::unique_lock<std::mutex>& lock);
    void setNoticeLocked(std::string text);
};

} // namespace selvo
