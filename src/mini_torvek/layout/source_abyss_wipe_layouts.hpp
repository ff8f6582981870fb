#pragma once
// Scene `abyss.wipe`: the geometry with which an Abyss run recognises that
// its party was wiped out and leaves the dungeon on its own initiative. Two
// actuators (the HUD's dungeon-exit button docked under the minimap, the
// confirm button of the leave-the-dungeon popup) and four observation-only
// parents (the exit icon, the revive screen's title band and footer, the
// popup panel). Enabled means only that a rectangle fits the safe area; what
// is on screen the run establishes itself. Numbers come from
// `ui-rules/abyss-wipe-geometry.json` and the minimap geometry it names.

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Rows abyss.wipe.exit, .exit_icon, .title, .footer, .confirm, .modal.
RoleGeometries abyss_wipe_geometry(const CanvasContext& context, const RuleDocuments& rules);

}  // namespace mini_torvek
