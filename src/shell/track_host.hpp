#pragma once
// The loaded track between the routes that open it and the engine that plays it, and the
// request-handler context both programs build.
#include "intake/track.hpp"
#include "shell/protocol.hpp"

#include <memory>
#include <mutex>

namespace selvo {

class TrackHost {
  public:
    // The newest successful load replaces the previous track.
    void adopt(LoadedTrack&& track);
    std::shared_ptr<const LoadedTrack> current() const;

  private:
    mutable std::mutex lock_;
    std::shared_ptr<const LoadedTrack> track_;
};

// The engine's owner the contexts made from now on use (the programs install theirs at start).
void installDesk(Desk* desk);

// A context that decodes with the engine's loader, keeps the track in `host` and serves the
// embedded document. `dialogs` is null for a host without a window.
ShellContext makeShellContext(ShellState& state, TrackHost& host, Dialogs* dialogs);

} // namespace selvo
