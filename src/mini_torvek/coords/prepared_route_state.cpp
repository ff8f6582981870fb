#include "mini_torvek/coords/prepared_route_state.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/source_route_states.hpp"
#include "mini_torvek/layout/source_snack_layouts.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {

namespace {

// The rows of `base`, each replaced by the row of `over` with its role, then
// the rows only `over` has.
RoleGeometries overlaid(const RoleGeometries& base, const RoleGeometries& over) {
    RoleGeometries out;
    for (const auto& [role, geometry] : base) {
        const RoleGeometry* replaced = over.find(role);
        out.add(role, replaced ? *replaced : geometry);
    }
    for (const auto& [role, geometry] : over) {
        if (!base.find(role)) out.add(role, geometry);
    }
    return out;
}

}  // namespace

PreparedRouteGeometry complete_plan(RouteCompiler& compiler, std::string_view prefix) {
    PreparedRouteGeometry plan = compiler.plan();
    if (!plan.unavailable().empty() || plan.bundles().empty()) {
        std::string reasons;
        for (const auto& [name, reason] : plan.unavailable()) reasons += (reasons.empty() ? "" : "; ") + name + ": " + reason;
        throw LayoutError(std::string(prefix) + (reasons.empty() ? "no bundle" : reasons));
    }
    return plan;
}

bool source_state_boundary(std::string_view scene) { return scene == "main_menu" || scene == "snack.list"; }

PreparedRouteGeometry compile_source_state(const CanvasContext& context, const RuleSnapshot& rules,
                                           const RuleDocuments& documents, const RulePack& pack, std::string_view scene,
                                           const nlohmann::json& state, const std::optional<std::string>& module,
                                           const std::optional<std::string>& target) {
    (void)module;  // only the Goddess entry's variants depend on it
    std::function<RoleGeometries()> produce;
    if (scene == "main_menu") {
        produce = [&] { return menu_geometry(context, documents, state, target.value_or("")); };
    } else if (scene == "snack.list") {
        produce = [&] {
            return overlaid(snack_geometry(context, documents, "snack.list"), recipe_geometry(context, documents, state));
        };
    } else {
        throw LayoutError(std::string(MSG_UNREGISTERED_BOUNDARY) + std::string(scene));
    }
    RouteCompiler compiler(context, rules, documents, pack, shared_catalog());
    compiler.declare(std::string(scene));
    compiler.add(scene, nlohmann::json::object(), [&] { return source_rows(produce()); });
    return complete_plan(compiler, MSG_SOURCE_STATE_UNAVAILABLE);
}

}  // namespace mini_torvek
