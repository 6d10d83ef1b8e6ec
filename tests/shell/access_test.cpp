/*
 * Checks the access token from its making to its use: random hex digits, the three places a
 * request may carry it, and the cookie that hands it to the browser. A token in the query gives
 * enter, one in the cookie or header gives allow, and the rest is refused.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>
#include <set>

namespace selvo {
namespace {

// Eight draws must all differ, which a constant or a generator reseeded alike on each call would
// fail.
TEST(AccessToken, RandomHexOfThirtyTwoDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string t = makeAccessToken();
        EXPECT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 8u);
}

// Comparison is exact: one changed digit, a shortened value or capital letters are refused. The
// parameter and cookie names must match whole, so "xselvo_token" and a path ending in "mytoken="
// do not count.
TEST(AccessToken, EveryRequestMustCarryIt) {
    const std::string tok = "0123456789abcdef0123456789abcdef";
    using K = AccessDecision::Kind;
    struct Case {
        const char* target;
        const char* cookie;
        const char* header;
        K expected;
    };
    const Case cases[] = {
        {"/", "", "", K::refuse},
        {"/?token=0123456789abcdef0123456789abcdef", "", "", K::enter},
        {"/?a=1&token=0123456789abcdef0123456789abcdef", "", "", K::enter},
        {"/?token=0123456789abcdef0123456789abcdee", "", "", K::refuse},
        {"/?token=", "", "", K::refuse},
        {"/open", "selvo_token=0123456789abcdef0123456789abcdef", "", K::allow},
        {"/open", "a=b; selvo_token=0123456789abcdef0123456789abcdef; c=d", "", K::allow},
        {"/open", "selvo_token=0123456789abcdef", "", K::refuse},
        {"/open", "xselvo_token=0123456789abcdef0123456789abcdef", "", K::refuse},
        {"/open", "", "0123456789abcdef0123456789abcdef", K::allow},
        {"/open", "", "0123456789ABCDEF0123456789ABCDEF", K::refuse},
        {"/mytoken=0123456789abcdef0123456789abcdef", "", "", K::refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkAccess(tok, c.target, c.cookie, c.header).kind, c.expected) << c.target;
    // Both strings are empty and so equal, yet the answer is refuse.
    EXPECT_EQ(checkAccess("", "/?token=", "", "").kind, K::refuse); // an empty token never matches
}

TEST(AccessToken, CookieIsHostOnlyAndHidden) {
    EXPECT_EQ(tokenCookie("abc"), "selvo_token=abc; Path=/; HttpOnly; SameSite=Strict");
}

} // namespace
} // namespace selvo
