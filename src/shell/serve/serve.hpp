#pragma once
// The request handler over loopback HTTP, for a plain browser.
#include <cstdint>
#include <ostream>
#include <string_view>

namespace selvo {

inline constexpr int kDefaultServePort = 41234;
// The one route whose body is a whole audio file, and its limit; every other body is small.
inline constexpr std::string_view kUploadPath = "/api/upload";
inline constexpr std::uint64_t kMaxUploadBody = 2ull << 30;  // 2 GiB
inline constexpr std::uint64_t kMaxRequestBody = 1ull << 20; // 1 MiB

// The largest body accepted for a request.
std::uint64_t bodyLimit(std::string_view method, std::string_view target);

// Binds 127.0.0.1 on `port` (0: a free one), prints the tokened address on `out` and serves
// until SIGINT or SIGTERM. Returns the exit status.
int runServe(int port, std::ostream& out, std::ostream& err);

} // namespace selvo
