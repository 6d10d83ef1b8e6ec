#pragma once
// The request handler over loopback HTTP, for a plain browser.
#include "shell/serve/http_parse.hpp"

#include <ostream>

namespace selvo {

class Desk;

inline constexpr int kDefaultServePort = 41234;

// Serves `desk` (which outlives the workers): binds 127.0.0.1 on `port` (0: a free one), prints the tokened
// address on `out` and serves until SIGINT or SIGTERM. Returns the exit status.
int runServe(Desk& desk, int port, std::ostream& out, std::ostream& err);

} // namespace selvo
