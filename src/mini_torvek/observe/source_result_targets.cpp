#include "mini_torvek/observe/source_result_targets.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

namespace {

const std::set<std::string> FOOTER_ROLES{"exit", "retry", "other"};

bool has(const std::vector<std::string>& list, std::string_view role) {
    return std::find(list.begin(), list.end(), role) != list.end();
}

bool distinct_known(const std::vector<std::string>& roles) {
    const std::set<std::string> unique(roles.begin(), roles.end());
    return unique.size() == roles.size() &&
           std::all_of(roles.begin(), roles.end(), [](const std::string& r) { return FOOTER_ROLES.count(r) > 0; });
}

}  // namespace

ResultFooterComposition::ResultFooterComposition(std::vector<std::string> ordered_roles,
                                                 std::vector<std::string> actionable_roles, std::string basis)
    : ordered_(std::move(ordered_roles)), actionable_(std::move(actionable_roles)), basis_(std::move(basis)) {
    const bool valid = !ordered_.empty() && ordered_.size() <= 3 && distinct_known(ordered_) && !actionable_.empty() &&
                       distinct_known(actionable_) &&
                       std::all_of(actionable_.begin(), actionable_.end(),
                                   [&](const std::string& r) { return has(ordered_, r); }) &&
                       (!has(actionable_, "other") || ordered_.size() == 3);
    if (!valid) throw LayoutError(std::string(MSG_INVALID_COMPOSITION));
}

ResultFooterComposition footer_composition(const FooterBoxes& buttons, const std::optional<FooterDiagnostics>& diagnostics,
                                           std::optional<int> capsule_count, bool include_other) {
    if (!buttons.contains("exit")) throw LayoutError(std::string(MSG_FOOTER_REQUIRED));
    for (const auto& [role, box] : buttons) {
        if (!FOOTER_ROLES.count(role)) throw LayoutError(std::string(MSG_UNKNOWN_FOOTER_ROLE));
    }
    const std::string basis = diagnostics && diagnostics->basis ? *diagnostics->basis : "caption";
    std::optional<int> count;
    if (basis == "three_buttons_one_caption") {
        count = 3;
    } else if (basis == "half_two_buttons_one_caption") {
        count = 2;
    } else if (capsule_count) {
        count = capsule_count;
    } else if (diagnostics) {
        count = diagnostics->capsules;
    }
    if (!count || *count < 1 || *count > 3 || *count < static_cast<int>(buttons.size())) {
        throw LayoutError(std::string(MSG_FULL_COUNT));
    }
    std::vector<std::pair<std::string, NormalizedRegion>> by_left(buttons.begin(), buttons.end());
    for (const auto& [role, box] : by_left) {
        if (!std::all_of(box.begin(), box.end(), [](double v) { return std::isfinite(v); })) {
            throw LayoutError(std::string(MSG_FINITE_BOXES));
        }
    }
    std::stable_sort(by_left.begin(), by_left.end(),
                     [](const auto& a, const auto& b) { return a.second[0] < b.second[0]; });
    std::vector<std::string> ordered;
    for (const auto& [role, box] : by_left) ordered.push_back(role);
    // Three capsules with exit and retry read: the third is other, known to
    // exist though its caption was not read.
    if (*count == 3 && buttons.size() == 2 && buttons.contains("retry")) ordered.push_back("other");
    if (static_cast<int>(ordered.size()) != *count || (*count >= 2 && !has(ordered, "retry"))) {
        throw LayoutError(std::string(MSG_INCOMPLETE_MAPPING));
    }
    std::vector<std::string> actionable;
    for (const std::string& role : ordered) {
        if (role != "other") actionable.push_back(role);
    }
    if (include_other) {
        if (*count != 3 || !buttons.contains("other")) throw LayoutError(std::string(MSG_OTHER_NEEDS_THREE));
        actionable = ordered;
    }
    return ResultFooterComposition(ordered, actionable, basis);
}

CoordinateRef prepared_result_target(UiRouteRuntime& runtime, const ResultFooterComposition& composition,
                                     std::string_view action, const std::function<bool()>& checkpoint_guard,
                                     std::optional<bool> party_info_present, bool auto_equip, bool auto_retry_toggle) {
    if (!has(composition.actionable_roles(), action)) throw LayoutError(std::string(MSG_ACTION_ABSENT));
    // No coordinate is read before the owned result checkpoint holds.
    if (!checkpoint_guard || !checkpoint_guard()) throw InputInterrupted(MSG_CHECKPOINT_UNMET);
    const nlohmann::json state{
        {"ordered_roles", composition.ordered_roles()},
        {"party_info_present", party_info_present ? nlohmann::json(*party_info_present) : nlohmann::json()},
        {"auto_equip", auto_equip},
        {"auto_retry_toggle", auto_retry_toggle},
        {"show_buttons", true},
    };
    return runtime.prepared_ref("dungeon.result", "dungeon.result." + std::string(action), state);
}

}  // namespace mini_torvek
