/*
 * Holds the current track behind a mutex and builds request contexts that feed newly decoded
 * tracks into it. Readers share ownership, so a replaced track lives until its last holder lets
 * go.
 */
#include "shell/track_host.hpp"

#include "shell/resources.hpp"

#include <atomic>

namespace selvo {

void TrackHost::adopt(LoadedTrack&& track) {
    auto next = std::make_shared<const LoadedTrack>(std::move(track));
    std::shared_ptr<const LoadedTrack> previous;
    {
        std::lock_guard g(lock_);
        previous = std::exchange(track_, std::move(next));
    }
    // `previous` is released outside the lock.
}

std::shared_ptr<const LoadedTrack> TrackHost::current() const {
    std::lock_guard g(lock_);
    return track_;
}

namespace {
std::atomic<Desk*> gDesk{nullptr};
} // namespace

void installDesk(Desk* desk) {
    gDesk.store(desk, std::memory_order_release);
}

ShellContext makeShellContext(ShellState& state, TrackHost& host, Dialogs* dialogs) {
    ShellContext ctx;
    // Read once here: a later installDesk does not alter this context, and the pointer is null if
    // none was installed before.
    ctx.desk = gDesk.load(std::memory_order_acquire);
    ctx.state = &state;
    ctx.document = uiDocument();
    ctx.dialogs = dialogs;
    ctx.decodeTrack = [](std::span<const std::uint8_t> bytes, std::string_view name) {
        return loadTrack(bytes, name);
    };
    // Captures the host by reference, so it must outlive each copy of this callback.
    ctx.adoptTrack = [&host](LoadedTrack&& t) { host.adopt(std::move(t)); };
    ctx.spawn = detachedThreads();
    return ctx;
}

} // namespace selvo
