#pragma once
// The ranges the editing controls offer for each number of the settings record. The record
// itself is never clamped; settings given from outside (a file named on the command line) are
// checked against these before use.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace selvo {

struct RangeProblem {
    std::string field; // "lim.ceiling", "eq.bands[2].g"
    double value = 0, min = 0, max = 0;
};

// The first number in `src` (a partial settings object, as merged by assign) outside its
// control's range, or a number that is not finite.
std::optional<RangeProblem> firstOutOfRange(const nlohmann::ordered_json& src);

} // namespace selvo
