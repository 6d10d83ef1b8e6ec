/*
 * Fixes the rules by which a file name travels both ways: out of a request's query string into a
 * name offered for saving, and from a filesystem path into its percent-encoded form. The tests are
 * tables of input and expected output. Decoding and sanitising are tested first as one chain, then
 * sanitising alone. The replacement of malformed UTF-8 by U+FFFD is checked by itself and where it
 * surfaces in the other conversions.
 */
#include "shell/names.hpp"

#include "base/platform/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace selvo {
namespace {

// Used by two tests. In the XName one, target is a UTF-8 filesystem path and offered is its
// encoded last component.
struct NameCase {
    const char* target;
    const char* offered; // after decoding and sanitising
};

TEST(SaveNameQuery, DecodesAndSanitisesTheOfferedName) {
    const NameCase cases[] = {
        {"/save?name=", "Master.wav"},
        {"/save", "Master.wav"},
        {"/save?", "Master.wav"},
        {"/save?name=%20%20", "Master.wav"},
        {"/save?name=++", "Master.wav"},
        {"/save?name=a%2Fb%3Fc.wav", "a_b_c.wav"},
        {"/save?name=50%25+off.wav", "50% off.wav"},
        {"/save?name=100%.wav", "100%.wav"},
        {"/save?name=x%4", "x%4"},
        {"/save?name=%e9t%C3%A9.wav", "\xEF\xBF\xBDt\xC3\xA9.wav"}, // lone Latin-1 byte -> U+FFFD
        {"/save?name=AC%2FDC%3A%20live%3F", "AC_DC_ live_"},
        {"/save?x=1&name=Song%20-%20Master.mp3&name=other", "Song - Master.mp3"},
        {"/save?nam=1&name", "Master.wav"},     // no piece qualifies
        {"/save?fullname=x.wav", "Master.wav"}, // must begin with name=
        {"/save?name=a?b.wav", "a_b.wav"},      // only the first "?" splits
        {"/save?name=%E3%80%80", "Master.wav"}, // ideographic space only
        {"/save?name=%C2%A0x", "\xC2\xA0x"},    // no-break space kept inside a name
        {"/save?name=trailing.", "trailing."},
    };
    for (const auto& c : cases) {
        // Sanitising has to come after decoding: "a%2Fb%3Fc.wav" holds no forbidden character
        // until it becomes "a/b?c.wav", which then turns into "a_b_c.wav".
        EXPECT_EQ(sanitizeFileName(decodeNameQuery(c.target)), c.offered) << c.target;
    }
}

TEST(SanitizeFileName, ReplacesOnlyTheNineForbiddenCharacters) {
    EXPECT_EQ(sanitizeFileName("a/b\\c:d*e?f\"g<h>i|j"), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(sanitizeFileName("Кино\t\x01 .wav."), "Кино\t\x01 .wav.");
    EXPECT_EQ(sanitizeFileName(" \t\n"), "Master.wav");
    EXPECT_EQ(sanitizeFileName("\xE2\x80\xA8"), "Master.wav"); // line separator
}

TEST(XName, EncodesEveryByteButLettersDigitsAndThreeMarks) {
    const NameCase cases[] = {
        {"/music/Piste 01 [mix].flac", "Piste%2001%20%5Bmix%5D.flac"},
        {"Mon titre (v2).wav", "Mon%20titre%20%28v2%29.wav"},
        {"/a/\xC3\xA9", "%C3%A9"},
        {"/a/A-z_0.9~", "A-z_0.9%7E"},
        {"/a/folder/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeXName(platform::pathFromUtf8(c.target)), c.offered) << c.target;
    // A name that is not valid Unicode: a stray byte on Linux, a lone surrogate on Windows.
    std::filesystem::path bad;
    // This is no template, so both branches are compiled on every platform; that works because a
    // path can be assigned from narrow and wide strings alike.
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>)
        bad = std::string("/a/bad\xFF.wav");
    else
        bad = std::wstring(L"/a/bad\xD800.wav");
    EXPECT_EQ(encodeXName(bad), "bad%EF%BF%BD.wav");
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    // The number of marks depends on where a sequence stops being possible: F0 9F 8E is a valid
    // start and gives one, while A0 cannot follow ED, so ED A0 80 gives three. The "a\x80" literal
    // is split from "b" because a hex escape would otherwise absorb the b as another digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xF0\x9F\x8E\xB5", "\xC3\xA9\xF0\x9F\x8E\xB5"},
        {"\xC3", R},                 // truncated
        {"\xC0\xAF", R + R},         // overlong form
        {"\xED\xA0\x80", R + R + R}, // surrogate
        {"\xF0\x9F\x8E", R},         // truncated four-byte form is one maximal prefix
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xF5\x80", R + R},
    };
    for (const auto& c : cases) EXPECT_EQ(lossyUtf8(c.in), c.out);
}

TEST(RequestTarget, SplitsPathAndQuery) {
    EXPECT_EQ(targetPath("/save?name=a?b"), "/save");
    EXPECT_EQ(targetQuery("/save?name=a?b"), "name=a?b");
    EXPECT_EQ(targetPath("/"), "/");
    EXPECT_EQ(targetQuery("/"), "");
}

} // namespace
} // namespace selvo
