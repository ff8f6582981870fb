#include "mini_torvek/coords/fixed_snack_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/fixed_geometry.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr double SNACK_ASPECT_TOLERANCE = 0.035;

json click_step(const json& target) { return {{"kind", "click"}, {"target", target}}; }

json default_select_route(const RuleSnapshot& rules) {
    json steps = json::array();
    for (const json& point : snack_geometry_value(rules, "CRAFT_TAPE")) steps.push_back(click_step(point));
    return steps;
}

json default_count_route(const RuleSnapshot& rules) {
    return json::array({click_step(snack_geometry_value(rules, "CRAFT_COUNT")), {{"kind", "text"}, {"text", "10"}},
                        click_step(snack_geometry_value(rules, "COUNT_BLUR"))});
}

// Route name + "." + index for every click step; ExecutionRuleError for a
// route that is not a list of steps with a kind.
void add_route_targets(json& targets, const std::string& name, const json& steps) {
    if (!steps.is_array()) throw ExecutionRuleError("route " + name + " must be a list of steps");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const json* kind = base::find_member(steps[i], "kind");
        if (!kind || !kind->is_string()) throw ExecutionRuleError("route " + name + " step " + std::to_string(i) + " has no kind");
        if (*kind != "click") continue;
        const json* target = base::find_member(steps[i], "target");
        if (!target) throw ExecutionRuleError("route " + name + " step " + std::to_string(i) + " has no target");
        targets[name + "." + std::to_string(i)] = *target;
    }
}

}  // namespace

json snack_geometry_value(const RuleSnapshot& rules, std::string_view name) {
    if (std::find(std::begin(SNACK_GEOMETRY_NAMES), std::end(SNACK_GEOMETRY_NAMES), name) == std::end(SNACK_GEOMETRY_NAMES)) {
        throw std::invalid_argument("unknown snack geometry name: " + std::string(name));
    }
    return *execution_rules::geometry(rules, "snack." + std::string(name));
}

void compile_fixed_snack(RouteCompiler& compiler) {
    const CanvasContext& context = compiler.context();
    const RuleSnapshot& rules = compiler.rule_snapshot();
    const double width = static_cast<double>(context.viewport().width());
    const double height = static_cast<double>(context.viewport().height());
    if (!measured_pc70(context) || !measured_wide(context) ||
        std::fabs(width / height - 16.0 / 9.0) >= SNACK_ASPECT_TOLERANCE) {
        return;
    }
    json targets = {{"snack.craft", snack_geometry_value(rules, "CRAFT_BUTTON")},
                    {"snack.result.confirm", snack_geometry_value(rules, "CRAFT_ACK")}};
    add_route_targets(targets, "snack.select.fixed", execution_rules::route(rules, "snack.select.fixed", default_select_route(rules)));
    add_route_targets(targets, "snack.count.fixed", execution_rules::route(rules, "snack.count.fixed", default_count_route(rules)));
    const json regions = snack_geometry_value(rules, "FIXED_OCR_REGIONS");
    if (!regions.is_object()) throw ExecutionRuleError("geometry snack.FIXED_OCR_REGIONS must map roles to regions");
    compiler.declare("snack.fixed");
    compiler.add("snack.fixed", json::object(), [&] {
        RoleGeometries rows = measured_records(rules, context, targets);
        for (const auto& [role, g] : measured_records(rules, context, regions)) {
            json metadata = g.metadata();
            metadata["observation_only"] = true;
            rows.add(role, RoleGeometry(g.rect(), g.ocr_rect(), g.visible(), false, metadata));
        }
        return source_rows(rows);
    });
}

}  // namespace mini_torvek
