#pragma once
// A value or the reason there is none: the one result type of the program. Errors travel as
// values up to the edge (command line, route), where they become a status line, a message or an
// exit status. `error` is one short sentence for the user (French, the product's language);
// `detail` says what the system reported (errno text, the decoder's reason), for logs and for
// messages that append it.
//
// A function whose callers act differently on different failures (the command line names an
// option and picks an exit status from them) says which one it met in `kind`: the function's own
// small enum, given as the second parameter, whose first enumerator (0) means no failure and is
// what a success carries. Such a function fails only through failure(kind, …). Every other
// result leaves the parameter out and has no kind to read. The kind travels in the result, never
// in an out-parameter beside it.
#include <optional>
#include <string>
#include <utility>

namespace selvo {

// The kind of a result whose failures are not told apart.
enum class NoKind {};

template <class T, class Kind = NoKind> struct [[nodiscard]] Outcome {
    std::optional<T> value;
    std::string error;  // for the user; empty on success
    std::string detail; // what the system said, when it said something
    Kind kind{};        // which failure, for a result that tells them apart; Kind{} on success

    bool ok() const { return value.has_value(); }
    static Outcome success(T v) { return Outcome{std::move(v), {}, {}, Kind{}}; }
    static Outcome failure(std::string message, std::string detail = {}) {
        return Outcome{std::nullopt, std::move(message), std::move(detail), Kind{}};
    }
    static Outcome failure(Kind which, std::string message, std::string detail = {}) {
        return Outcome{std::nullopt, std::move(message), std::move(detail), which};
    }
    // The same failure carried as another type of result (without its kind).
    template <class U> Outcome<U> as() const { return Outcome<U>{std::nullopt, error, detail, {}}; }
};

// The user's sentence followed by the system's reason when there is one, as the command line
// prints it: "écriture : No space left on device".
template <class T, class Kind> std::string withReason(const Outcome<T, Kind>& o) {
    return o.detail.empty() ? o.error : o.error + " : " + o.detail;
}

// For work that gives nothing back but may fail.
struct Done {};
using Status = Outcome<Done>;
inline Status succeeded() {
    return Status::success(Done{});
}

} // namespace selvo
