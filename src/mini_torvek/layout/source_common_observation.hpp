#pragma once
// Observation parents many routes share: the HUD regions of the ordinary
// field screen (main-menu button, minimap key hint, shortcut key row), the
// parents of the common dungeon result screen (title, footer, rewards), the
// chance-meeting sheet's footer and title, the common modal column, the snack
// screens' crafting header, and a pointer parking place on result screens
// that lies outside every result crop. All are serialized parent rectangles,
// never glyph boxes, never proof that something is visible, never click
// targets. Numbers come from the execution-rules geometry.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The HUD magnet parent `name` (menu, map or shortcuts) of the current
// orientation from the execution-rules geometry `observation.hud.magnets`:
// [x, y, width, height] anchored and pivoted at the safe rectangle's
// top-right corner.
Rect hud_magnet_parent(const CanvasContext& context, const RuleDocuments& documents, std::string_view name);

// Rows ocr.common.hud_menu, .hud_map and .hud_shortcuts.
RoleGeometries prepare_hud_records(const CanvasContext& context, const RuleDocuments& documents);

// `records` plus the rows this enrichment adds for `scene`: the HUD and
// result, matching and modal parents for "common.observe"; for a scene
// starting with "snack." every row with a crop gains its normalized_roi, and
// "snack.menu" and "snack.list" gain ocr.common.craft_header. Other scenes
// come back unchanged. `state` is not used.
RoleGeometries enrich_common_ocr(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                                 const nlohmann::json& state, const RoleGeometries& records);

// A width x height (physical pixels) parking place centred in the gutter
// left of the result crops.
Rect result_pointer_park_rect(const CanvasContext& context, const RuleDocuments& documents, double width, double height);

}  // namespace mini_torvek
