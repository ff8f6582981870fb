#include "mini_torvek/life/source_life_port.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek::life {
namespace {

// The route's steps when each is one of `allowed`, between `fewest` and 12
// of them; nothing otherwise.
std::optional<std::vector<std::string>> step_list(const nlohmann::json& route, std::initializer_list<std::string_view> allowed,
                                                  std::size_t fewest) {
    if (!route.is_array() || route.size() < fewest || route.size() > 12) return std::nullopt;
    std::vector<std::string> steps;
    for (const auto& step : route) {
        if (!step.is_string() || std::find(allowed.begin(), allowed.end(), step.get<std::string>()) == allowed.end()) {
            return std::nullopt;
        }
        steps.push_back(step.get<std::string>());
    }
    return steps;
}

}  // namespace

std::vector<std::string> visit_steps(const RuleSnapshot& rules) {
    const auto steps =
        step_list(execution_rules::route(rules, "processing.visit.prepared", {"menu", "tab"}), {"menu", "tab"}, 2);
    if (!steps || steps->front() != "menu" || steps->back() != "tab" ||
        std::count(steps->begin(), steps->end(), "menu") != 1) {
        throw MiniError(MSG_BAD_VISIT_STEPS);
    }
    return *steps;
}

std::vector<std::string> gather_open_steps(const RuleSnapshot& rules) {
    const auto steps = step_list(execution_rules::route(rules, "life.gather.open.prepared", {"profile", "tab", "category"}),
                                 {"profile", "tab", "category"}, 3);
    if (!steps || steps->front() != "profile" || steps->back() != "category" ||
        std::count(steps->begin(), steps->end(), "profile") != 1 ||
        std::count(steps->begin(), steps->end(), "tab") < 1) {
        throw MiniError(MSG_BAD_GATHER_OPEN_STEPS);
    }
    return *steps;
}

}  // namespace mini_torvek::life
