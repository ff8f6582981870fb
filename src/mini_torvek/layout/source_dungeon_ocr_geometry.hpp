#pragma once
// Observation crops for reading text on the dungeon-side screens, added
// beside the rows a scene calculator produced. A crop is always derived from
// an existing control or parent rectangle, or from a fixed text allocation of
// the screen, in physical client pixels; never from a share of the window or
// from where text was last seen. Crops are observation-only: never enabled,
// never an input target.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Adds the rows "ocr.dungeon.<purpose>.<index>" for the scenes abyss.list,
// abyss.entry, goddess.list, goddess.entry, goddess.warning, vanguard.tab,
// vanguard.entry and main_menu; every given record stays as it is. Any
// other scene gets `records` back unchanged. `state` (the bundle's selector)
// does not influence the crops.
RoleGeometries enrich_dungeon_ocr(const CanvasContext& context, std::string_view scene, const nlohmann::json& state,
                                  const RoleGeometries& records);

}  // namespace mini_torvek
