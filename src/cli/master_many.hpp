#pragma once
// `selvo-cli master A.wav B.flac …`: several tracks mastered with the same settings, one worker
// per core, each with its own chain; with --album one maximizer gain for all.
#include "master_steps.hpp"

#include <string>
#include <vector>

namespace selvo::cli {

// Masters each file with `o`'s settings, into `o.output` (a folder) or beside each input, and
// prints one summary (a table, or a JSON array with --json) listing every track in the order
// given. With `album` every track gets the same settings and the maximizer gain that brings the
// loudest to the target. kExitOk when every track was mastered, kExitFailed when any failed,
// kExitUsage for a usage error (before any work).
int masterMany(const std::vector<std::string>& files, const MasterOptions& o, bool album);

} // namespace selvo::cli
