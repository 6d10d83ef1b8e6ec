#pragma once
// The one record the request handler, its workers and the drop handler share.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace selvo {

struct ShellState {
    // Held only to read, take or replace one field: never across a dialog or a file access.
    std::mutex lock;
    std::optional<std::filesystem::path> lastFolder;  // folder of the last track served
    std::optional<std::filesystem::path> droppedPath; // last drop not fetched yet
};

// The event loop's one custom event: a script (UTF-8) for the UI thread to run in the document.
struct ScriptEvent {
    std::string script;
};

inline std::optional<std::filesystem::path> readLastFolder(ShellState& s) {
    std::lock_guard g(s.lock);
    return s.lastFolder;
}

inline void setLastFolder(ShellState& s, std::filesystem::path folder) {
    std::lock_guard g(s.lock);
    s.lastFolder = std::move(folder);
}

inline std::optional<std::filesystem::path> takeDroppedPath(ShellState& s) {
    std::lock_guard g(s.lock);
    auto p = std::move(s.droppedPath);
    s.droppedPath.reset();
    return p;
}

inline void setDroppedPath(ShellState& s, std::filesystem::path path) {
    std::lock_guard g(s.lock);
    s.droppedPath = std::move(path);
}

} // namespace selvo
