#include "mini_torvek/coords/fixed_dungeon_geometry.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/dungeon_routes.hpp"
#include "mini_torvek/coords/fixed_geometry.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/source_abyss_data.hpp"
#include "mini_torvek/layout/source_abyss_layouts.hpp"
#include "mini_torvek/layout/source_goddess_layouts.hpp"

namespace mini_torvek {
namespace fixed_dungeon {

std::string_view id_of(std::string_view table_name, const NamedId* begin, const NamedId* end, std::string_view label) {
    const NamedId* found = std::find_if(begin, end, [&](const NamedId& row) { return row.label == label; });
    if (found == end) throw MiniError(std::string(table_name) + " has no entry for " + std::string(label));
    return found->id;
}

}  // namespace fixed_dungeon

namespace {

using nlohmann::json;
using namespace fixed_dungeon;

json region_json(const NormalizedRegion& r) { return json::array({r[0], r[1], r[2], r[3]}); }
json bounds_json(const Rect& r) { return json::array({r.left(), r.top(), r.right(), r.bottom()}); }

// The mapping `name` of the dungeon profile tables.
json profile_mapping(const RuleSnapshot& rules, std::string_view name) {
    json table = dungeon_profiles::profile_table(rules, name);
    if (!table.is_object()) throw ExecutionRuleError("geometry dungeon.profiles." + std::string(name) + " must be a mapping");
    return table;
}

// The targets of `dungeon.fixed` on this canvas (steps 1 to 4).
json fixed_dungeon_targets(const RuleSnapshot& rules, const CanvasContext& context, const RuleDocuments& documents, bool half) {
    const std::optional<ClientPixelSize> size =
        half ? std::optional<ClientPixelSize>(ClientPixelSize{context.viewport().width(), context.viewport().height()})
             : std::nullopt;
    json targets = json::object();
    for (std::string_view name : FIXED_REGIONS) {
        targets[std::string(name)] = region_json(dungeon_profiles::region_for(rules, name, size));
    }
    const json& touch = targets["CLEAR_TOUCH"];
    targets["pointer.result"] = json::array({(touch[0].get<double>() + touch[2].get<double>()) / 2,
                                             (touch[1].get<double>() + touch[3].get<double>()) / 2});

    const json abyss_targets = profile_mapping(rules, half ? "HALF_ABYSS_TARGETS" : "ABYSS_TARGETS");
    const json abyss_parties = profile_mapping(rules, half ? "HALF_ABYSS_PARTIES" : "ABYSS_PARTIES");
    const json abyss_levels_measured = profile_mapping(rules, half ? "HALF_ABYSS_DIFFICULTIES" : "ABYSS_DIFFICULTIES");
    for (const auto& [label, value] : abyss_targets.items()) {
        targets["abyss.target." + std::string(id_of("ABYSS_GROUPS", std::begin(ABYSS_GROUPS), std::end(ABYSS_GROUPS), label))] =
            value;
    }
    for (const auto& [label, value] : abyss_parties.items()) {
        targets["abyss.party." + std::string(id_of("PARTIES", std::begin(PARTIES), std::end(PARTIES), label))] = value;
    }
    const auto abyss_levels = abyss_difficulties(documents);
    for (const auto& [label, value] : abyss_levels_measured.items()) {
        const auto role = abyss_levels->keys.find(label);
        if (role == abyss_levels->keys.end()) throw MiniError("ABYSS_DIFFICULTIES has no entry for " + label);
        targets["abyss.difficulty." + role->second] = value;
    }

    for (const std::string module : {"dungeon", "deep"}) {
        const auto module_member = [&](std::string_view table) {
            const RouteGeometry geometry = dungeon_routes::named_geometry(rules, table);
            const RouteGeometry* member = geometry.member(module);
            if (!member) throw ExecutionRuleError("geometry dungeon.routes." + std::string(table) + " has no " + module);
            return *member;
        };
        targets["dungeon.mode." + module] = region_json(module_member(half ? "HALF_MODE_REGIONS" : "MODE_REGIONS").region());
        const RouteGeometry levels = half ? module_member("HALF_DIFFICULTIES")
                                          : dungeon_routes::named_geometry(rules, module == "deep" ? "DEEP_DIFFICULTY_REGIONS"
                                                                                            : "DIFFICULTY_REGIONS");
        for (const auto& [key, value] : levels.members()) {
            const std::string* label = std::get_if<std::string>(&key);
            if (!label) throw ExecutionRuleError("dungeon difficulty tables are keyed by caption");
            targets["dungeon.difficulty." + module + "." +
                    std::string(id_of("DIFFICULTIES", std::begin(DIFFICULTIES), std::end(DIFFICULTIES), *label))] =
                region_json(value.region());
        }
        const RouteGeometry zones = half ? module_member("HALF_ZONE_REGIONS") : dungeon_routes::named_geometry(rules, "ZONE_REGIONS");
        for (const auto& [key, value] : zones.members()) {
            const ZoneKey* zone = std::get_if<ZoneKey>(&key);
            if (!zone) throw ExecutionRuleError("dungeon zone tables are keyed by floor-zone");
            targets["dungeon.section." + module + "." + std::to_string(zone->floor) + "-" + std::to_string(zone->zone)] =
                region_json(value.region());
        }
    }
    return targets;
}

// Step 7: the measured entry kept inside the entry button's common interior.
RoleGeometry corrected_abyss_entry(const RuleSnapshot& rules, const CanvasContext& context, const RuleDocuments& documents,
                                   const RoleGeometry& measured) {
    const AbyssFooter footer = abyss_footer_rects(context, documents);
    const Rect& entry = footer.right;
    Rect rect = measured.rect();
    json metadata = measured.metadata();
    if (!entry.contains(rect)) {
        const std::optional<Rect> inside = rect.intersection(entry);
        if (inside && inside->width() > 2 && inside->height() > 2) {
            rect = *inside;
        } else {
            const std::optional<Rect> centre = central_click_rect(rules, entry);
            if (!centre) throw LayoutError("Abyss entry has no pixel-safe interior");
            rect = *centre;
        }
        metadata["entry_original_rect"] = bounds_json(measured.rect());
    }
    metadata["entry_common_interior"] = bounds_json(entry);
    metadata["entry_sibling_exclusion"] = bounds_json(footer.left);
    metadata["entry_common_interior_prepared"] = true;
    return RoleGeometry(rect, rect, measured.visible(), measured.enabled(), metadata);
}

// Shrinks [low, high] symmetrically about `centre` when it lies strictly inside.
void centre_range(double centre, double& low, double& high) {
    if (centre > low && centre < high) {
        const double half = std::min(centre - low, high - centre);
        low = centre - half;
        high = centre + half;
    }
}

// Step 8: a measured category tab kept off its help icon.
RoleGeometry corrected_category(const GoddessCategoryRegion& category, const RoleGeometry& measured) {
    const Rect& m = measured.rect();
    const Rect& body = category.text_interior;
    const Rect& help = category.help_exclusion;
    Rect rect = m;
    json metadata = measured.metadata();
    if (m.intersection(help)) {
        double right = std::min(m.right(), help.left() - 1);
        double left = std::max(m.left(), body.left() + 1);
        if (right <= left) {
            left = body.left() + 1;
            right = body.right() - 1;
            metadata["help_replaced_unsafe_measured_range"] = true;
            if (right <= left) throw LayoutError("category has no pixel-safe non-help interior");
        }
        centre_range(m.center().x, left, right);
        double top = std::max(m.top(), body.top() + 1);
        double bottom = std::min(m.bottom(), body.bottom() - 1);
        if (top >= bottom) {
            top = body.top() + 1;
            bottom = body.bottom() - 1;
            metadata["help_replaced_unsafe_measured_range"] = true;
            if (top >= bottom) throw LayoutError("category has no pixel-safe vertical interior");
        }
        centre_range(m.center().y, top, bottom);
        rect = Rect(left, top, right - left, bottom - top);
        metadata["help_original_rect"] = bounds_json(m);
    }
    metadata["help_exclusion_bounds"] = bounds_json(help);
    metadata["help_source_binding"] = category.rule ? *category.rule : json(nullptr);
    metadata["help_exclusion_prepared"] = true;
    return RoleGeometry(rect, rect, measured.visible(), measured.enabled(), metadata);
}

// Steps 5 to 9, inside the variant.
RoleGeometries fixed_dungeon_rows(const RuleSnapshot& rules, const CanvasContext& context, const RuleDocuments& documents, const json& targets) {
    const RoleGeometries measured = measured_records(rules, context, targets, {"pointer.result"});
    SceneInputs no_state;
    const RoleGeometries entry = abyss_root_entry(context, documents, no_state);
    RoleGeometries calculated_levels;
    for (const auto& [role, g] : entry) {
        if (role.rfind("abyss.difficulty.", 0) != 0) continue;
        const bool enabled = g.ocr_rect() && g.ocr_rect()->contains(g.rect());
        calculated_levels.add(role, RoleGeometry(g.rect(), g.ocr_rect(), g.ocr_rect().has_value(), enabled, g.metadata()));
    }
    const std::vector<GoddessCategoryRegion> categories = goddess_category_regions(context, documents);
    const auto category_of = [&](std::string_view role) -> const GoddessCategoryRegion* {
        for (const GoddessCategoryRegion& category : categories) {
            if (role == "dungeon.mode." + category.module) return &category;
        }
        return nullptr;
    };

    RoleGeometries out;
    for (const auto& [role, g] : measured) {
        if (const RoleGeometry* replaced = calculated_levels.find(role)) {
            out.add(role, *replaced);
        } else if (role == "ABYSS_ENTER") {
            out.add(role, corrected_abyss_entry(rules, context, documents, g));
        } else if (const GoddessCategoryRegion* category = category_of(role)) {
            out.add(role, corrected_category(*category, g));
        } else if (role == "ABYSS_FOOTER" || (role.size() > 12 && role.compare(role.size() - 12, 12, "_TEXT_REGION") == 0)) {
            json metadata = g.metadata();
            metadata["observation_only"] = true;
            out.add(role, RoleGeometry(g.rect(), g.ocr_rect(), g.visible(), false, metadata));
        } else {
            out.add(role, g);
        }
    }
    for (const auto& [role, g] : calculated_levels) {
        if (!out.find(role)) out.add(role, g);
    }
    return out;
}

}  // namespace

void compile_fixed_dungeon(RouteCompiler& compiler) {
    const CanvasContext& context = compiler.context();
    const RuleDocuments& documents = compiler.documents();
    const RuleSnapshot& rules = compiler.rule_snapshot();
    const json pointers = *execution_rules::geometry(rules, "pointer.dungeon");
    if (!pointers.is_object()) throw ExecutionRuleError("geometry pointer.dungeon must map roles to points or regions");
    std::set<std::string> pointer_roles;
    for (const auto& [role, value] : pointers.items()) pointer_roles.insert(role);
    compiler.declare("ui.pointer.dungeon");
    compiler.add("ui.pointer.dungeon", json::object(),
                 [&] { return source_rows(measured_records(rules, context, pointers, pointer_roles)); });

    const bool half = measured_half_window(context);
    if (!measured_pc70(context) || !(half || measured_wide(context))) return;
    const json targets = fixed_dungeon_targets(rules, context, documents, half);
    compiler.declare("dungeon.fixed");
    compiler.add("dungeon.fixed", json::object(),
                 [&] { return source_rows(fixed_dungeon_rows(rules, context, documents, targets)); });
}

}  // namespace mini_torvek
