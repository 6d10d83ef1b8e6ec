#pragma once
// JSON helpers every layer shares. Replies, reports and stored records are built as values of the
// JSON library and written by it: never by hand.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace selvo {

// A number, or null where it is not finite (JSON has no infinities: "no reading yet" is null).
template <class Json = nlohmann::ordered_json> Json finiteOrNull(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// Compact text of `j`; invalid UTF-8 in its strings becomes U+FFFD instead of an exception.
template <class Json> std::string dumpJson(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace selvo
