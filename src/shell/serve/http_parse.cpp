/*
 * Parses requests from byte buffers without touching a socket, in two stages. The head is first
 * cut out of the received bytes, copied once and split into spans, so that the reader can look up
 * fields and compare the declared length with the route's limit before a worker is involved. A
 * worker then feeds a chunked body to the decoder, which runs under the same limit and resumes
 * wherever the last piece stopped. Both stages report how many bytes they used, and the caller
 * must drop exactly those, since the rest belongs to the next step or request.
 */
#include "shell/serve/http_parse.hpp"

#include <algorithm>
#include <charconv>

namespace selvo {
namespace {

// Bit 0x20 is the case bit of ASCII letters. The letter test is needed because other pairs differ
// by that bit too: '[' (0x5B) and '{' (0x7B) must not match.
bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20) &&
                      ((x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z') || x == y);
           });
}

bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits off one line ending in CRLF (a bare LF is accepted too).
std::optional<std::string_view> takeLine(std::string_view& rest) {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return line;
}

// Looks for one element of a comma-separated list, ignoring case and blanks around it: "Upgrade,
// Close" holds "close", while "closed" does not.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (sameLetters(trimmed(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

// The query is cut off before comparing, so POST "/api/upload?x=1" gets the upload limit; the same
// path with another method gets the small one.
std::uint64_t bodyLimit(std::string_view method, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return method == "POST" && path == kUploadPath ? kMaxUploadBody : kMaxRequestBody;
}

// The view points into `head.text`, so it must not be used after the head is parsed again.
std::optional<std::string_view> fieldValue(const RequestHead& head, std::string_view name) {
    for (const auto& [n, v] : head.fields)
        if (sameLetters(head.part(n), name)) return head.part(v);
    return std::nullopt;
}

// Starts over on each call: an incomplete head leaves no progress behind, so the caller passes the
// same bytes again with the new ones appended.
HeadStatus parseRequestHead(std::string_view bytes, RequestHead& head, std::size_t& used) {
    // Emptied, not replaced: the strings and the field list keep their storage.
    head.method.clear();
    head.target.clear();
    head.minorVersion = 1;
    head.text.clear();
    head.fields.clear();
    head.contentLength.reset();
    head.chunked = false;
    head.keepAlive = true;
    used = 0;
    std::size_t skipped = 0;
    while (skipped < bytes.size() && (bytes[skipped] == '\r' || bytes[skipped] == '\n')) ++skipped;
    // Skipped bytes stay in the caller's buffer while the head is incomplete; without this cap, a
    // stream of blank lines would grow it without end.
    if (skipped > 64) return HeadStatus::bad;
    const std::string_view all = bytes.substr(skipped);
    // The end of the head: the first empty line.
    std::size_t end = std::string_view::npos;
    // For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15 and CR LF follows, so the end is 15 + 3 =
    // 18, blank line included.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] != '\n') continue;
        if (i + 1 < all.size() && all[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < all.size() && all[i + 1] == '\r' && all[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end == std::string_view::npos)
        return all.size() > kMaxRequestHead ? HeadStatus::tooLarge : HeadStatus::incomplete;
    // A head can also arrive whole in one buffer and still be over the limit.
    if (end > kMaxRequestHead) return HeadStatus::tooLarge;

    // Copied before splitting, because the caller erases the used bytes from its buffer. Fields
    // are kept as offsets, not pointers, so they stay right when the connection and its strings
    // are moved to a worker.
    head.text.assign(all.substr(0, end));
    const std::string_view text = head.text;
    const auto span = [&text](std::string_view part) {
        return RequestHead::Span{static_cast<std::uint32_t>(part.data() - text.data()),
                                 static_cast<std::uint32_t>(part.size())};
    };
    std::string_view rest = text;
    const auto requestLine = takeLine(rest);
    if (!requestLine) return HeadStatus::bad;
    // Only the first two spaces split the line; a third one lands in the version, which then
    // matches neither accepted text.
    const auto sp1 = requestLine->find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine->find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return HeadStatus::bad;
    const std::string_view method = requestLine->substr(0, sp1);
    const std::string_view target = requestLine->substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine->substr(sp2 + 1);
    if (!isToken(method) || target.empty() || target.front() != '/') return HeadStatus::bad;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7F) return HeadStatus::bad;
    if (version == "HTTP/1.1")
        head.minorVersion = 1;
    else if (version == "HTTP/1.0")
        head.minorVersion = 0;
    else
        return HeadStatus::bad;
    head.method = method;
    head.target = target;

    for (;;) {
        const auto line = takeLine(rest);
        if (!line) return HeadStatus::bad;
        if (line->empty()) break;
        if (line->front() == ' ' || line->front() == '\t') return HeadStatus::bad; // folded lines
        const auto colon = line->find(':');
        // The token test also refuses a blank before the colon, as in "Host : x", and an empty
        // name.
        if (colon == std::string_view::npos || !isToken(line->substr(0, colon))) return HeadStatus::bad;
        const std::string_view value = trimmed(line->substr(colon + 1));
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7F) return HeadStatus::bad;
        head.fields.emplace_back(span(line->substr(0, colon)), span(value));
    }

    bool sawLength = false, sawCoding = false;
    for (const auto& [nameSpan, valueSpan] : head.fields) {
        const std::string_view name = head.part(nameSpan), value = head.part(valueSpan);
        if (sameLetters(name, "Content-Length")) {
            std::uint64_t n = 0;
            // The whole value must be digits: "+5", "-1", "5, 5" and numbers beyond 64 bits all
            // fail here.
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || p != value.data() + value.size())
                return HeadStatus::bad;
            // Repeated lengths are accepted only when they agree; otherwise the end of the body
            // would be ambiguous.
            if (sawLength && head.contentLength != n) return HeadStatus::bad;
            sawLength = true;
            head.contentLength = n;
        } else if (sameLetters(name, "Transfer-Encoding")) {
            // Chunked must be the sole coding: "gzip, chunked" or a second such field is
            // unsupported.
            if (sawCoding || !sameLetters(trimmed(value), "chunked")) return HeadStatus::unsupported;
            sawCoding = true;
            head.chunked = true;
        }
    }
    // Both at once is how requests are smuggled: refused.
    if (sawLength && sawCoding) return HeadStatus::bad;
    if (head.chunked && head.minorVersion == 0) return HeadStatus::bad;

    const auto connection = fieldValue(head, "Connection");
    // The default depends on the version: 1.1 stays open unless told "close", 1.0 closes unless
    // told "keep-alive".
    head.keepAlive = head.minorVersion == 1 ? !(connection && hasToken(*connection, "close"))
                                            : (connection && hasToken(*connection, "keep-alive"));
    used = skipped + end;
    return HeadStatus::complete;
}

// A state machine whose position lives in the members, so a piece may end anywhere, even inside a
// size or between CR and LF. On done, bytes after the body are left unused for the next request.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view bytes, std::size_t& used,
                                            std::vector<std::uint8_t>& body) {
    used = 0;
    while (used < bytes.size()) {
        const char c = bytes[used];
        switch (state_) {
        case State::size: {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit >= 0) {
                // Fifteen hex digits are 60 bits, so `left_` cannot overflow. Leading zeros count
                // as digits too.
                if (++digits_ > 15) return Status::tooLarge;
                left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                ++used;
                break;
            }
            if (digits_ == 0) return Status::bad;
            if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::sizeExtension;
            } else if (c == '\r') {
                state_ = State::sizeLf;
            } else if (c == '\n') {
                state_ = left_ == 0 ? State::trailer : State::data;
            } else {
                return Status::bad;
            }
            // Checked before any of the chunk is stored. With a limit of 10 and 8 bytes already
            // taken, 2 remain, so a chunk of 3 is refused; the min keeps the subtraction from
            // wrapping.
            if (left_ > limit_ - std::min(limit_, total_)) return Status::tooLarge;
            ++used;
            break;
        }
        case State::sizeExtension:
            // Extensions and trailers share this one budget over the whole body, never reset per
            // chunk, because the body limit does not count them.
            if (++trailerBytes_ > kMaxRequestHead) return Status::bad;
            if (c == '\r')
                state_ = State::sizeLf;
            else if (c == '\n')
                state_ = left_ == 0 ? State::trailer : State::data;
            ++used;
            break;
        case State::sizeLf:
            if (c != '\n') return Status::bad;
            state_ = left_ == 0 ? State::trailer : State::data;
            ++used;
            break;
        case State::data: {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
            body.insert(body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                        bytes.begin() + static_cast<std::ptrdiff_t>(used + take));
            used += take;
            left_ -= take;
            total_ += take;
            if (left_ == 0) state_ = State::dataCr;
            break;
        }
        case State::dataCr:
            if (c == '\r')
                state_ = State::dataLf;
            else if (c == '\n')
                state_ = State::size, digits_ = 0;
            else
                return Status::bad;
            ++used;
            break;
        case State::dataLf:
            if (c != '\n') return Status::bad;
            // Only the digit count needs resetting: `left_` has already run down to 0 with the
            // chunk's data.
            state_ = State::size;
            digits_ = 0;
            ++used;
            break;
        case State::trailer:
            // An empty line ends the body; other lines are trailer fields, dropped.
            if (++trailerBytes_ > kMaxRequestHead) return Status::bad;
            ++used;
            if (c == '\r') {
                state_ = State::trailerLf;
            } else if (c == '\n') {
                // `trailerLine_` counts the characters of the current line, so 0 at its end means
                // the empty line that closes the body.
                if (trailerLine_ == 0) {
                    state_ = State::done;
                    return Status::done;
                }
                trailerLine_ = 0;
            } else {
                ++trailerLine_;
            }
            break;
        case State::trailerLf:
            if (c != '\n') return Status::bad;
            ++used;
            if (trailerLine_ == 0) {
                state_ = State::done;
                return Status::done;
            }
            trailerLine_ = 0;
            state_ = State::trailer;
            break;
        case State::done:
            return Status::done;
        }
    }
    // Reached in the done state when called again with no bytes: the answer stays done.
    return state_ == State::done ? Status::done : Status::more;
}

} // namespace selvo
