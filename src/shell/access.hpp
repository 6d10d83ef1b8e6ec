#pragma once
// The per-run token that guards the loopback HTTP carrier: every request must carry it, in the
// cookie set by the first visit of the tokened address or in a header.
#include <optional>
#include <string>
#include <string_view>

namespace selvo {

inline constexpr std::string_view kTokenCookie = "selvo_token";
inline constexpr std::string_view kTokenHeader = "X-Selvo-Token";
inline constexpr std::string_view kTokenQuery = "token";

// 32 hexadecimal digits from the system's random source.
std::string makeAccessToken();

// Compares without stopping at the first difference.
bool sameToken(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), a view of the header.
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);

// The raw value of the first query piece "key=..." of a request target, a view of the target.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view key);

struct AccessDecision {
    enum class Kind { allow, enter, refuse };
    Kind kind = Kind::refuse; // enter: the tokened address; set the cookie and go to "/"
};

// Decides one request from its target, its Cookie header and its token header; the token cookie
// is looked for under `cookieName`.
AccessDecision checkAccess(std::string_view token, std::string_view target, std::string_view cookieHeader,
                           std::string_view tokenHeader, std::string_view cookieName = kTokenCookie);

// The Set-Cookie value for the token, under `cookieName`.
std::string tokenCookie(std::string_view token, std::string_view cookieName = kTokenCookie);

// The cookie name of a server on `port`: browsers share cookies between ports of one host, so the
// name carries the port and two servers on one machine keep their tokens apart.
std::string tokenCookieName(int port);

} // namespace selvo
