#pragma once
// How an offline pass over the loaded track starts, for the render and the auto-level search: the
// track's channels at the output rate and a fresh chain in offline mode built from the settings.
#include "engine/chain.hpp"
#include "export/render.hpp"

#include <cstddef>
#include <memory>

namespace selvo {

// The rate an offline pass runs at: `rate`, or the track's own when 0.
int offlineRate(const AudioBuffer& track, int rate);

struct OfflineChain {
    SourceAtRate source; // the track at the pass's rate
    std::unique_ptr<Chain> chain;
    std::size_t lat = 0; // chainLatency(*chain): the output is this many frames late
    const AudioBuffer& input(const AudioBuffer& track) const { return source.of(track); }
};

// The source at `sr` and the chain for it. Fails as sourceAtRate does; throws std::bad_alloc when
// memory runs out, which each caller reports in its own words. The caller has checked that there
// is a track.
Outcome<OfflineChain> offlineChain(const AudioBuffer& track, const MasteringSettings& s, int sr);

} // namespace selvo
