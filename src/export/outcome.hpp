#pragma once
// A value or the reason there is none. Errors travel as values up to the edge (command line,
// route), where they become a status line, a message or an exit status.
#include <optional>
#include <string>
#include <utility>

namespace selvo {

template <class T> struct Outcome {
    std::optional<T> value;
    std::string error; // one short sentence for the user; empty on success

    bool ok() const { return value.has_value(); }
    static Outcome success(T v) { return Outcome{std::move(v), {}}; }
    static Outcome failure(std::string message) { return Outcome{std::nullopt, std::move(message)}; }
};

} // namespace selvo
