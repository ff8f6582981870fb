#include "mini_torvek/coords/fixed_geometry.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {
namespace {

constexpr double POINT_SIDE = 0.002;

bool numbers(const nlohmann::json& v, std::size_t count) {
    if (!v.is_array() || v.size() != count) return false;
    for (const auto& x : v) {
        if (!base::is_finite_number(x)) return false;
    }
    return true;
}

}  // namespace

RoleGeometries measured_records(const RuleSnapshot& rules, const CanvasContext& context, const nlohmann::json& targets,
                                const std::set<std::string>& pointer_roles) {
    const double width = static_cast<double>(context.viewport().width());
    const double height = static_cast<double>(context.viewport().height());
    const ClientPixels size = std::make_pair(context.viewport().width(), context.viewport().height());
    RoleGeometries out;
    for (const auto& [role, measured] : targets.items()) {
        const nlohmann::json value = execution_rules::fixed_target(rules, measured, size);
        nlohmann::json metadata = {{"measured_fixed_interior", true},
                                   {"original_normalized", measured},
                                   {"wheel_input_mode", "recorded-event"},
                                   {"pointer_only", pointer_roles.count(role) != 0},
                                   {"origin", "existing-measured-tape"}};
        std::optional<Rect> rect;
        if (numbers(value, 2)) {
            const double px = round_half_even(value[0].get<double>() * width);
            const double py = round_half_even(value[1].get<double>() * height);
            rect.emplace(px - POINT_SIDE / 2, py - POINT_SIDE / 2, POINT_SIDE, POINT_SIDE);
        } else if (numbers(value, 4)) {
            const double x1 = value[0].get<double>(), y1 = value[1].get<double>();
            const double x2 = value[2].get<double>(), y2 = value[3].get<double>();
            rect.emplace(x1 * width, y1 * height, (x2 - x1) * width, (y2 - y1) * height);
            metadata["normalized_roi"] = value;
        } else {
            throw LayoutError("measured value of " + role + " is neither a point nor a region");
        }
        out.add(role, RoleGeometry(*rect, *rect, true, true, metadata));
    }
    return out;
}

bool measured_pc70(const CanvasContext& context) { return context.style() == "pc" && context.percent() == 70; }

bool measured_half_window(const CanvasContext& context) {
    return coordinates::is_half_window(context.viewport().width(), context.viewport().height());
}

bool measured_wide(const CanvasContext& context) {
    return coordinates::is_fixed_profile_size({context.viewport().width(), context.viewport().height()}) &&
           !measured_half_window(context);
}

}  // namespace mini_torvek
