#pragma once
// Parsing of HTTP/1.1 requests as the loopback carrier receives them: the head (request line and
// header fields) on its own, so that a request can be judged before any of its body is read, and
// chunked bodies piece by piece with a size limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvo {

// The one route whose body is a whole audio file, and its limit; every other body is small.
inline constexpr std::string_view kUploadPath = "/api/upload";
inline constexpr std::uint64_t kMaxUploadBody = 2ull << 30;  // 2 GiB
inline constexpr std::uint64_t kMaxRequestBody = 1ull << 20; // 1 MiB

// The largest body accepted for a request.
std::uint64_t bodyLimit(std::string_view method, std::string_view target);

// Longest request head accepted (request line and all header fields).
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;

// One request head. A connection keeps its head from one request to the next: parsing reuses its
// storage, so a connection that has served a request once reads the next ones without allocating.
struct RequestHead {
    std::string method, target;
    int minorVersion = 1; // HTTP/1.x
    std::string text;     // the head as received; the fields are spans of it
    struct Span {
        std::uint32_t at = 0, size = 0;
    };
    std::vector<std::pair<Span, Span>> fields; // name, value
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    bool keepAlive = true;

    std::string_view part(Span s) const { return std::string_view(text).substr(s.at, s.size); }
};

enum class HeadStatus {
    incomplete, // more bytes needed
    complete,
    bad,        // not a request this carrier accepts (400)
    tooLarge,   // the head is longer than kMaxRequestHead (431)
    unsupported // a transfer coding other than chunked (501)
};

// Parses one request head at the start of `bytes`; on complete, `used` is its length including
// the blank line. Leading empty lines (allowed between pipelined requests) are skipped.
HeadStatus parseRequestHead(std::string_view bytes, RequestHead& head, std::size_t& used);

// The value of a header field (name compared without case), the first when repeated.
std::optional<std::string_view> fieldValue(const RequestHead& head, std::string_view name);

// Decodes a chunked body as it arrives. Trailer fields are read and dropped.
class ChunkedDecoder {
  public:
    enum class Status { more, done, bad, tooLarge };
    explicit ChunkedDecoder(std::uint64_t limit) : limit_(limit) {}
    // Consumes from `bytes` (`used` tells how much), appending body bytes to `body`.
    Status feed(std::string_view bytes, std::size_t& used, std::vector<std::uint8_t>& body);

  private:
    enum class State { size, sizeExtension, sizeLf, data, dataCr, dataLf, trailer, trailerLf, done };
    State state_ = State::size;
    std::uint64_t limit_, total_ = 0, left_ = 0;
    int digits_ = 0;
    std::size_t trailerLine_ = 0, trailerBytes_ = 0;
};

} // namespace selvo
