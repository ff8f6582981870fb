#include "mini_torvek/coords/fixed_life_geometry.hpp"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/fixed_geometry.hpp"
#include "mini_torvek/coords/interaction_regions.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// A normalised [x, y] of the action paths; std::runtime_error otherwise.
Point action_point(const OrderedJson& controls, const std::string& control) {
    const auto found = controls.find(control);
    if (found == controls.end()) throw std::runtime_error("action paths have no control " + control);
    const OrderedJson& point = (*found)["point"];
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
        throw std::runtime_error("action path control " + control + " has no normalised point");
    }
    const double x = point[0].get<double>(), y = point[1].get<double>();
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) {
        throw std::runtime_error("action path control " + control + " has no normalised point");
    }
    return {x, y};
}

json region_of(const NormalizedRegion& r) { return json::array({r[0], r[1], r[2], r[3]}); }

json gather_targets(const RuleSnapshot& rules, const Catalog& catalog) {
    const OrderedJson& navigation = catalog.action_paths().at("gather_navigation");
    const OrderedJson& batches = navigation.at("batches");
    const OrderedJson& controls = navigation.at("controls");
    json targets = json::object();
    for (const auto& node : navigation.at("nodes")) {
        const std::string batch = node.at("batch").get<std::string>();
        for (const auto& step : batches.at(batch).at("steps")) {
            const std::string kind = step.at("kind").get<std::string>();
            if (kind == "key") continue;
            const std::string control = step.at("control").get<std::string>();
            const Point point = action_point(controls, control);
            if (kind == "scroll") {
                targets[control] = json::array({point.x, point.y});
            } else if (kind == "click") {
                targets[control] = region_of(interaction_regions::gather_control_region(rules, control, point));
            } else {
                throw std::runtime_error("action path step of " + batch + " has an unknown kind: " + kind);
            }
        }
    }
    targets["gather.pointer.park"] = *execution_rules::geometry(rules, "pointer.gather");
    return targets;
}

// The travel detail of one node as the life calculator gives it.
LifeRouteGeometries travel_detail(const RouteCompiler& c, const std::string& node) {
    const json state = {{"node_id", node},
                        {"link_kind", node.rfind("fishing-", 0) == 0 ? "fishing" : "nearby"},
                        {"detail_confirmed", true},
                        {"requirement_met", true},
                        {"link_confirmed", true},
                        {"settled", true},
                        {"scroll_y", 0}};
    return resolve_life_scene(c.context(), c.documents(), "gather.travel", state, &c.rules(), c.result_rules());
}

SourceRows gather_rows(const RouteCompiler& c, const json& targets) {
    const CanvasContext& context = c.context();
    SourceRows rows = source_rows(measured_records(c.rule_snapshot(), context, targets, {"gather.pointer.park"}));
    const double width = static_cast<double>(context.viewport().width());
    const double height = static_cast<double>(context.viewport().height());
    for (const auto& [category, nodes] : c.gather()) {
        for (const std::string& node : nodes) {
            const LifeRouteGeometries detail = travel_detail(c, node);
            if (const LifeRouteGeometry* travel = find_life_role(detail, "gather.travel")) {
                RoleGeometries one;
                one.add("gather.travel." + node, RoleGeometry(travel->rect(), travel->ocr_rect(), travel->visible(),
                                                              travel->enabled(), travel->metadata()));
                for (SourceRow& row : source_rows(one)) rows.push_back(std::move(row));
            }
            if (const LifeRouteGeometry* need = find_life_role(detail, "gather.detail.requirements")) {
                json metadata = need->metadata();
                if (need->ocr_rect()) {
                    const Rect& r = *need->ocr_rect();
                    metadata["normalized_roi"] =
                        json::array({r.left() / width, r.top() / height, r.right() / width, r.bottom() / height});
                }
                metadata["actuator"] = false;
                RoleGeometries one;
                one.add("gather.requirements." + node,
                        RoleGeometry(need->rect(), need->ocr_rect(), need->visible(), false, metadata));
                for (SourceRow& row : source_rows(one)) rows.push_back(std::move(row));
            }
        }
    }
    return rows;
}

}  // namespace

void compile_fixed_life(RouteCompiler& compiler) {
    const CanvasContext& context = compiler.context();
    if (!measured_pc70(context) || !measured_wide(context)) return;
    const json targets = gather_targets(compiler.rule_snapshot(), compiler.catalog());
    compiler.declare("gather.fixed");
    compiler.add("gather.fixed", json::object(), [&] { return gather_rows(compiler, targets); });
}

void RouteCompiler::compile_fixed_processing() {
    if (!measured_pc70(context_) || !measured_wide(context_)) return;
    const OrderedJson& coordinates = catalog_.processing_coordinates();
    const OrderedJson& controls = catalog_.action_paths().at("gather_navigation").at("controls");
    const Point tab = action_point(controls, "processing.tab");
    const json travel = *execution_rules::geometry(rule_snapshot_, "processing.facility_travel");
    const json observation = *execution_rules::geometry(rule_snapshot_, "processing.recovery.observation");
    const json* confirm = base::find_member(observation, "travel_confirm");
    if (!confirm) throw ExecutionRuleError("geometry processing.recovery.observation has no travel_confirm");
    namespace ir = interaction_regions;
    declare("processing.fixed", {{"recipe_id", nullptr}}, json::object());
    for (const RecipeRow& recipe : recipe_rows_) {
        const auto found = coordinates.find(recipe.id);
        if (found == coordinates.end()) throw std::runtime_error("processing coordinates have no recipe " + recipe.id);
        const OrderedJson& p = (*found)["point"];
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) {
            throw std::runtime_error("processing coordinate of " + recipe.id + " has no normalised point");
        }
        const Point point{p[0].get<double>(), p[1].get<double>()};
        const std::string facility = "processing." + recipe.group;
        const json targets = {
            {"processing.recipe", region_of(ir::processing_control_region(rule_snapshot_, "recipe", point))},
            {"processing.register", region_of(ir::processing_control_region(rule_snapshot_, "processing.register"))},
            {"processing.storage_confirm", region_of(ir::processing_control_region(rule_snapshot_, "processing.storage_confirm"))},
            {"processing.collect_all", region_of(ir::processing_control_region(rule_snapshot_, "processing.collect"))},
            {"processing.result.confirm", region_of(ir::processing_control_region(rule_snapshot_, "processing.result_confirm"))},
            {"processing.tab", json::array({tab.x, tab.y})},
            {"processing.facility", region_of(ir::processing_control_region(rule_snapshot_, facility, action_point(controls, facility)))},
            {"processing.facility.travel", travel},
            {"processing.travel.confirm", *confirm},
        };
        add("processing.fixed", {{"recipe_id", recipe.id}},
            [&] { return source_rows(measured_records(rule_snapshot_, context_, targets)); });
    }
}

}  // namespace mini_torvek
