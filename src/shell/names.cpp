/*
 * Turns file names into text that can travel in headers and request targets, and back. Outgoing
 * names are made valid UTF-8 and then percent-encoded; incoming ones are cut out of the query,
 * percent-decoded, repaired to valid UTF-8 and finally stripped of characters unfit for a file
 * name. The functions share no state, and the order of decoding before sanitising matters, since
 * an escape can hide a slash.
 */
#include "shell/names.hpp"

#include "base/platform/files.hpp"

#include <cstdint>

namespace selvo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view kDefaultName = "Master.wav";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `consumed` is set to the
// length of the maximal invalid prefix to replace by one U+FFFD.
std::size_t validSequence(std::string_view s, std::size_t i, std::size_t& consumed) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    consumed = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The second byte has a narrower range after some lead bytes: after E0 or F0 a lower one
        // would be an overlong form, and after F4 a higher one would pass U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = byte(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Counts the bytes that still fitted, so E2 82 41 fails with consumed at 2: one U+FFFD
        // replaces E2 82 and the 41 survives as "A".
        consumed = k + 1;
    }
    return need + 1;
}

// Decodes the code point at s[i] of valid UTF-8 text and advances i.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened, so the loop below never reads past
    // it.
    if (i + len > s.size()) len = s.size() - i;
    // The mask drops the length bits of the lead byte. C2 A0 gives 2, then 2 * 64 + 0x20 = 0xA0,
    // the no-break space.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    i += len;
    return cp;
}

bool isUnicodeWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::string lossyUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t len = validSequence(bytes, i, consumed);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            // consumed is at least 1, so the loop moves on even when the lead byte itself is
            // invalid.
            i += consumed;
        }
    }
    return out;
}

std::string encodeXName(const std::filesystem::path& path) {
    const std::string name = lossyUtf8(platform::pathText(path.filename()));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    for (char ch : name) {
        // Unsigned, so that the shift below yields an index of 0 to 15 for bytes above 7F too; "é"
        // becomes %C3%A9.
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                          b == '-' || b == '_' || b == '.';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

std::string percentDecode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // An escape needs two characters after the percent sign. "100%" and "%zz" therefore keep
        // theirs as plain text.
        if (c == '%' && i + 2 < raw.size()) {
            const int h = hexValue(raw[i + 1]), l = hexValue(raw[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(c == '+' ? ' ' : c);
    }
    return out;
}

std::string_view targetPath(std::string_view target) {
    // Without a "?" find returns npos, and substr then yields the whole target.
    return target.substr(0, target.find('?'));
}

std::string_view targetQuery(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::string decodeNameQuery(std::string_view target) {
    const auto q = target.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        while (true) {
            const auto amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            // Pieces are split before decoding, so an escaped ampersand stays inside the name:
            // "name=a%26b" gives "a&b". The UTF-8 repair comes last because escapes can produce
            // arbitrary bytes.
            if (piece.size() >= 5 && piece.starts_with("name="))
                return lossyUtf8(percentDecode(piece.substr(5)));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return std::string(kDefaultName);
}

std::string sanitizeFileName(std::string_view name) {
    std::string out(name);
    bool blank = true;
    // Working byte by byte cannot damage valid multi-byte characters, whose bytes are all 80 or
    // above.
    for (char& c : out) {
        switch (c) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            c = '_';
            break;
        default:
            break;
        }
    }
    // Stops at the first character that is not white space; an empty name never enters the loop
    // and stays blank. Replacement has already happened, so "?" counts as "_" and is kept.
    for (std::size_t i = 0; i < out.size() && blank;) {
        if (!isUnicodeWhiteSpace(nextCodePoint(out, i))) blank = false;
    }
    return blank ? std::string(kDefaultName) : out;
}

} // namespace selvo
