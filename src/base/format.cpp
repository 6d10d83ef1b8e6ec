/*
 * Turns numbers into display text without the locale or any shared state of its own being set
 * here. Most formatters choose a precision or unit from the value, then hand it to toFixed for a
 * fixed number of decimals or to plainNumber for the shortest form.
 */
#include "base/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace selvo {

std::string toFixed(double x, int digits) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    const bool negative = x < 0;
    const double a = std::fabs(x);
    // The exact decimal expansion of the double (at most 1074 fractional digits), then rounding
    // by hand so that exact halves go away from zero instead of to even.
    std::vector<char> buf(1400);
    const int len = std::snprintf(buf.data(), buf.size(), "%.1100f", a);
    std::string s(buf.data(), static_cast<std::size_t>(len));
    const std::size_t dot = s.find('.');
    std::string intPart = s.substr(0, dot);
    std::string frac = s.substr(dot + 1);
    std::string kept = frac.substr(0, static_cast<std::size_t>(digits));
    // The first dropped digit settles the rounding, because the digits are those of the stored
    // double: 2.5 with 0 digits gives 3, but 1.005 with 2 gives 1.00, being stored slightly below.
    // `digits` must not be negative.
    const bool roundUp = frac[static_cast<std::size_t>(digits)] >= '5';
    std::string digitsOnly = intPart + kept;
    // Carries through trailing nines: 9.96 with 1 digit holds 99, becomes 00, then gains a leading
    // 1 and reads 10.0.
    if (roundUp) {
        int i = static_cast<int>(digitsOnly.size()) - 1;
        while (i >= 0 && digitsOnly[static_cast<std::size_t>(i)] == '9')
            digitsOnly[static_cast<std::size_t>(i--)] = '0';
        if (i < 0)
            digitsOnly.insert(digitsOnly.begin(), '1');
        else
            ++digitsOnly[static_cast<std::size_t>(i)];
    }
    // Counted from the right, since a carry may have lengthened the integer part.
    const std::size_t intLen = digitsOnly.size() - static_cast<std::size_t>(digits);
    std::string out = negative ? "-" : "";
    out += digitsOnly.substr(0, intLen);
    if (digits > 0) out += "." + digitsOnly.substr(intLen);
    return out;
}

std::string plainNumber(double x) {
    if (!std::isfinite(x)) return toFixed(x, 0);
    if (x == 0) return "0";
    if (x == std::trunc(x) && std::fabs(x) < 1e21) return toFixed(x, 0);
    // Shortest text that reads back as the same double, written without an exponent in the
    // range where the script does so too.
    char buf[64];
    // p counts significant digits. 17 are enough for any double, so the loop need not test that
    // last case.
    int p = 1;
    for (; p < 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, x);
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    if (exponent < -7 || exponent >= 21) return buf;
    // Decimals left after the point: 123.456 needs p = 6 and has exponent 2, hence 3.
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, p - 1 - exponent), x);
    return buf;
}

std::string shownNumber(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::fabs(x));
    return (x < 0 ? "\u2212" : "") + std::string(text);
}

std::string fmtTime(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    // Rounded to tenths before splitting, so seconds never show as 60.0: 59.96 becomes 01:00.0.
    const double t = roundHalfUp(seconds * 10) / 10;
    const double m = std::floor(t / 60);
    std::string mm = toFixed(m, 0);
    if (mm.size() < 2) mm.insert(0, 2 - mm.size(), '0');
    std::string ss = toFixed(t - m * 60, 1);
    if (ss.size() < 4) ss.insert(0, 4 - ss.size(), '0');
    return mm + ":" + ss;
}

std::string fmtL(double lufs) {
    // Catches NaN and silence at minus infinity too.
    if (!std::isfinite(lufs) || lufs <= -70) return "—";
    return toFixed(lufs, 1);
}

std::string fHz(double hz) {
    // The unit follows the unrounded value: 12500 gives 12.5k, 1250 gives 1.25k.
    if (hz >= 10000) return toFixed(hz / 1000, 1) + "k";
    if (hz >= 1000) return toFixed(hz / 1000, 2) + "k";
    return plainNumber(roundHalfUp(hz));
}

std::string fDb(double db) {
    // Small positive values get no plus sign: 0.04 reads 0.0 dB.
    return (db > 0.05 ? "+" : "") + toFixed(db, 1) + " dB";
}

std::string fMs(double ms) {
    return (ms < 10 ? toFixed(ms, 1) : plainNumber(roundHalfUp(ms))) + " ms";
}

} // namespace selvo
