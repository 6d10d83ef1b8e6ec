#pragma once
// Number formatting for the texts the user reads (status line, reports, knob values). The rules
// follow the screen's script formatters exactly, so the engine and the document print alike.
#include "base/rounding.hpp"

#include <string>

namespace selvo {

// x with exactly `digits` decimals, halves away from zero on the exact binary value, "-" for
// negative values (-0.04 -> "-0.0"; -0 -> "0.0"). Non-finite values give "NaN", "Infinity" or
// "-Infinity".
std::string toFixed(double x, int digits);

// An integral or plain number as the script would print it (90 -> "90", -14 -> "-14", 0.5 -> "0.5").
std::string plainNumber(double x);

// A number in a sentence: at most six significant digits, with the typographic minus sign
// (-2.5 -> "\u22122.5", 48000 -> "48000").
std::string shownNumber(double x);

// Minutes and seconds with tenths: 65 -> "01:05.0", 6000 -> "100:00.0".
std::string fmtTime(double seconds);
// Loudness with one decimal, or "—" when not finite or -70 and below.
std::string fmtL(double lufs);
// Compact frequency: 11000 -> "11.0k", 1200 -> "1.20k", 99.6 -> "100".
std::string fHz(double hz);
// Signed decibels with unit: 1.2 -> "+1.2 dB", 0 -> "0.0 dB".
std::string fDb(double db);
// Time constant with unit: 4.5 -> "4.5 ms", 250 -> "250 ms".
std::string fMs(double ms);

} // namespace selvo
