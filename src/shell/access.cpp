/*
 * Decides whether one request may pass, by comparing the run's token with what the request
 * carries. checkAccess() tries the target's query, then the token header, then the cookie, and
 * refuses when none matches. The two parsers return views into the caller's strings, which must
 * outlive the result.
 */
#include "shell/access.hpp"

#include "shell/names.hpp"

#include <array>
#include <random>

namespace selvo {

std::string makeAccessToken() {
    std::random_device rd; // getrandom() on Linux
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // Each draw supplies eight digits, lowest nibble first: 0x1A2B comes out as "b2a10000".
        std::uint32_t v = rd();
        for (int k = 0; k < 8; ++k, v >>= 4) out.push_back(kHex[v & 0xF]);
    }
    return out;
}

bool sameToken(std::string_view a, std::string_view b) {
    // Two empty strings count as different, so a missing header cannot match an empty token.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        // Without a semicolon, find() gives npos and substr() takes the whole rest.
        std::string_view piece = header.substr(0, semi);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
            std::string_view v = piece.substr(eq + 1);
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
            return v;
        }
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::optional<std::string_view> queryValue(std::string_view target, std::string_view key) {
    std::string_view query = targetQuery(target);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // The size test keeps the index in range, and the '=' test stops key "token" from matching
        // "tokens=1".
        if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
            return piece.substr(key.size() + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

AccessDecision checkAccess(std::string_view token, std::string_view target, std::string_view cookieHeader,
                           std::string_view tokenHeader, std::string_view cookieName) {
    // Tested first so that the tokened address gives enter even when the cookie is already valid.
    // A wrong query value does not refuse by itself: the header and cookie are still tried.
    if (auto q = queryValue(target, kTokenQuery); q && sameToken(*q, token))
        return {AccessDecision::Kind::enter};
    if (sameToken(tokenHeader, token)) return {AccessDecision::Kind::allow};
    if (auto c = cookieValue(cookieHeader, cookieName); c && sameToken(*c, token))
        return {AccessDecision::Kind::allow};
    return {AccessDecision::Kind::refuse};
}

std::string tokenCookie(std::string_view token, std::string_view cookieName) {
    return std::string(cookieName) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string tokenCookieName(int port) {
    return std::string(kTokenCookie) + "_" + std::to_string(port);
}

} // namespace selvo
