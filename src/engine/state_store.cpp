#include "engine/state_store.hpp"

#include "base/atomic_file.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace selvo {

MasteringSettings loadStoredSettings(const std::filesystem::path& file) {
    MasteringSettings s = DEFAULT();
    std::ifstream in(file, std::ios::binary);
    if (!in) return s;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return s;
    const auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || parsed.is_null()) return s;
    assign(s, parsed);
    return s;
}

std::string storedText(const MasteringSettings& s) {
    return toJson(s).dump();
}

StateStore::StateStore(std::filesystem::path file, std::chrono::milliseconds delay) : file_(std::move(file)) {
    debounce_.delay = delay;
    worker_ = std::thread([this] { run(); });
}

StateStore::~StateStore() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void StateStore::changed(const MasteringSettings& s) {
    std::string text = storedText(s);
    {
        std::lock_guard lock(m_);
        pending_ = std::move(text);
        debounce_.changed(SaveDebounce::Clock::now());
    }
    cv_.notify_all();
}

void StateStore::flush() {
    std::unique_lock lock(m_);
    if (debounce_.pending) {
        debounce_.pending = false;
        writeLocked(lock);
    }
}

std::size_t StateStore::writes() const {
    std::lock_guard lock(m_);
    return writes_;
}

void StateStore::writeLocked(std::unique_lock<std::mutex>&) {
    // Written under the lock so that two writes never race on the file; the text is small.
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    (void)writeFileAtomically(file_, pending_); // a failed write is dropped silently
    ++writes_;
}

void StateStore::run() {
    std::unique_lock lock(m_);
    while (true) {
        if (debounce_.fire(SaveDebounce::Clock::now())) writeLocked(lock);
        if (stop_) break;
        if (debounce_.pending)
            cv_.wait_until(lock, debounce_.due);
        else
            cv_.wait(lock);
    }
    if (debounce_.pending) {
        debounce_.pending = false;
        writeLocked(lock);
    }
}

} // namespace selvo
