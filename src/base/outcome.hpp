#pragma once
// A value or the reason there is none: the one result type of the program. Errors travel as
// values up to the edge (command line, route), where they become a status line, a message or an
// exit status. `error` is one short sentence for the user (French, the product's language);
// `detail` says what the system reported (errno text, the decoder's reason), for logs and for
// messages that append it.
#include <optional>
#include <string>
#include <utility>

namespace selvo {

template <class T> struct [[nodiscard]] Outcome {
    std::optional<T> value;
    std::string error;  // for the user; empty on success
    std::string detail; // what the system said, when it said something

    bool ok() const { return value.has_value(); }
    static Outcome success(T v) { return Outcome{std::move(v), {}, {}}; }
    static Outcome failure(std::string message, std::string detail = {}) {
        return Outcome{std::nullopt, std::move(message), std::move(detail)};
    }
    // The same failure carried as another kind of result.
    template <class U> Outcome<U> as() const { return Outcome<U>{std::nullopt, error, detail}; }
};

// The user's sentence followed by the system's reason when there is one, as the command line
// prints it: "écriture : No space left on device".
template <class T> std::string withReason(const Outcome<T>& o) {
    return o.detail.empty() ? o.error : o.error + " : " + o.detail;
}

// For work that gives nothing back but may fail.
struct Done {};
using Status = Outcome<Done>;
inline Status succeeded() {
    return Status::success(Done{});
}

} // namespace selvo
