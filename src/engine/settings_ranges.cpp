/*
 * Looks through a partial JSON settings record for the first number outside its permitted range.
 * Two constant tables drive the search: the numbers at the top level or directly inside a module
 * are tried in table order, then the three numbers of each equaliser band. Absent keys and values
 * of another type are passed over, so an empty result does not prove that the record is well
 * formed.
 */
#include "engine/settings_ranges.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

namespace selvo {
namespace {

struct FieldRange {
    std::string_view module, key;
    double min, max;
};

// Module-level numbers ("" for the record's own).
constexpr FieldRange kRanges[] = {
    {"", "input", -12, 12},    {"eq", "hpf", 10, 300},    {"comp", "thr", -40, 0}, {"comp", "ratio", 1, 10},
    {"comp", "atk", 1, 200},   {"comp", "rel", 20, 1000}, {"comp", "knee", 0, 24}, {"comp", "makeup", 0, 12},
    {"sat", "drive", 0, 100},  {"sat", "mix", 0, 100},    {"width", "w", 0, 200},  {"lim", "gain", -12, 24},
    {"lim", "ceiling", -6, 0}, {"lim", "rel", 10, 1000},
};
constexpr FieldRange kBandRanges[] = {{"", "f", 20, 20000}, {"", "g", -15, 15}, {"", "q", 0.2, 10}};

std::optional<RangeProblem> check(const nlohmann::ordered_json& v, std::string field, double min,
                                  double max) {
    if (!v.is_number()) return std::nullopt; // a wrong type is ignored by the merge
    const double x = v.get<double>();
    // Both bounds are allowed: a lim.ceiling of -6 or 0 passes, while -6.5 is returned together
    // with the limits -6 and 0.
    if (std::isfinite(x) && x >= min && x <= max) return std::nullopt;
    return RangeProblem{std::move(field), x, min, max};
}

} // namespace

std::optional<RangeProblem> firstOutOfRange(const nlohmann::ordered_json& src) {
    if (!src.is_object()) return std::nullopt;
    for (const auto& r : kRanges) {
        // An empty module name keeps the lookup at the top level, as for "input"; otherwise the
        // scope moves into the module's object.
        const auto* scope = &src;
        if (!r.module.empty()) {
            auto m = src.find(std::string(r.module));
            if (m == src.end() || !m->is_object()) continue;
            scope = &*m;
        }
        auto v = scope->find(std::string(r.key));
        if (v == scope->end()) continue;
        const std::string field =
            r.module.empty() ? std::string(r.key) : std::string(r.module) + "." + std::string(r.key);
        if (auto p = check(*v, field, r.min, r.max)) return p;
    }
    auto eq = src.find("eq");
    if (eq == src.end() || !eq->is_object()) return std::nullopt;
    auto bands = eq->find("bands");
    if (bands == eq->end() || !bands->is_array()) return std::nullopt;
    // The limit matches the five bands of EqSettings, so later entries go unchecked. Indices count
    // from zero: a g of 18 in the third band is reported as "eq.bands[2].g".
    for (std::size_t i = 0; i < bands->size() && i < 5; ++i) {
        const auto& band = (*bands)[i];
        if (!band.is_object()) continue;
        for (const auto& r : kBandRanges) {
            auto v = band.find(std::string(r.key));
            if (v == band.end()) continue;
            if (auto p = check(*v, "eq.bands[" + std::to_string(i) + "]." + std::string(r.key), r.min, r.max))
                return p;
        }
    }
    return std::nullopt;
}

} // namespace selvo
