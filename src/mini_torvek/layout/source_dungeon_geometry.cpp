#include "mini_torvek/layout/source_dungeon_geometry.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/source_abyss_layouts.hpp"
#include "mini_torvek/layout/source_goddess_layouts.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

void check_enabled_roles(const std::vector<std::string>& roles) {
    const std::set<std::string> distinct(roles.begin(), roles.end());
    const bool any_empty = std::any_of(roles.begin(), roles.end(), [](const std::string& r) { return r.empty(); });
    if (roles.size() > MAX_ENABLED_ROLES || distinct.size() != roles.size() || any_empty) {
        throw LayoutError("enabled_roles must be a bounded sequence of unique role IDs");
    }
}

RoleGeometries dispatch(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                        std::string_view module,
                        SceneInputs& inputs) {
    if (scene == "goddess.list" || scene == "goddess.entry" || scene == "goddess.warning") {
        return calculate_goddess_scene(context, documents, scene, module, inputs);
    }
    if (scene == "abyss.list") {
        if (module != MODULE_ABYSS) throw LayoutError("Abyss list requires the Abyss module");
        return abyss_root_list(context, inputs);
    }
    if (scene == "abyss.entry") {
        if (module != MODULE_ABYSS) throw LayoutError("Abyss entry requires the Abyss module");
        return abyss_root_entry(context, documents, inputs);
    }
    throw LayoutError("unsupported dungeon menu scene");
}

}  // namespace

DungeonGeometry::DungeonGeometry(std::string role, Rect rect, std::optional<Rect> ocr_rect, bool visible,
                                 bool enabled, json metadata)
    : RoleGeometry(std::move(role), rect, ocr_rect, visible, enabled, std::move(metadata)) {}

RoleGeometry scene_row(const Rect& rect, const Rect& clip, const json& metadata) {
    const std::optional<Rect> visible = rect.intersection(clip);
    return RoleGeometry(rect, visible, visible.has_value(), false, metadata);
}

Rect take_dungeon_safe_area(const CanvasContext& context, SceneInputs& inputs, std::string_view refusal,
                            std::string_view zero_inset_note, Notes& notes) {
    if (const std::optional<json> given = inputs.take("safe_area")) {
        const std::optional<Rect> area = rect_input(*given);
        if (!area || !context.root_rect().contains(*area)) throw LayoutError(std::string(refusal));
        return *area;
    }
    if (!context.viewport().safe_area()) notes.emplace_back(zero_inset_note);
    return context.safe_rect();
}

RoleGeometries calculate_dungeon_geometry(const CanvasContext& context, const RuleDocuments& documents,
                                          std::string_view scene,
                                          std::string_view module, const std::vector<std::string>& enabled_roles,
                                          SceneInputs inputs) {
    if (module != MODULE_DUNGEON && module != MODULE_DEEP && module != MODULE_ABYSS && module != MODULE_VANGUARD) {
        throw LayoutError("resolved canvas and named dungeon module required");
    }
    check_enabled_roles(enabled_roles);
    const RoleGeometries rows = dispatch(context, documents, scene, module, inputs);

    const std::vector<std::string> left_over = inputs.remaining();
    if (!left_over.empty()) {
        std::string names;
        for (const std::string& name : left_over) names += (names.empty() ? "" : ", ") + name;
        throw LayoutError("unknown source dungeon inputs: " + names);
    }
    for (const std::string& role : enabled_roles) {
        if (!rows.find(role)) throw LayoutError("enabled role is absent from the current calculated scene");
    }

    const std::set<std::string> enabled_set(enabled_roles.begin(), enabled_roles.end());
    RoleGeometries records;
    for (const auto& [role, row] : rows) {
        const json& source = row.metadata();
        const bool fully_visible = row.ocr_rect() && row.ocr_rect()->contains(row.rect());
        const bool route_enabled = enabled_set.count(role) > 0;
        if (route_enabled && source.value("actuator", json()) != true) {
            throw LayoutError("non-actuator source parent cannot be enabled");
        }
        json metadata = source;
        metadata["candidate"] = true;
        metadata["runtime_click_approved"] = false;
        metadata["coordinate_space"] = "physical-client";
        metadata["scene"] = scene;
        metadata["module"] = module;
        metadata["scale"] = context.scale();
        metadata["fully_visible"] = fully_visible;
        metadata["enabled_from_route"] = route_enabled;
        const json assumptions = source.value("assumptions", json::array());
        const bool assumed = assumptions.is_array() ? !assumptions.empty() : !assumptions.is_null();
        metadata["provenance"] = assumed ? "source-with-experimental-assumption" : "source-with-explicit-parent";
        const bool source_enabled = source.value("source_enabled", json(true)) != false;
        records.add(role, DungeonGeometry(role, row.rect(), row.ocr_rect(), row.ocr_rect().has_value(),
                                          route_enabled && fully_visible && source_enabled, metadata));
    }
    return records;
}

}  // namespace mini_torvek
