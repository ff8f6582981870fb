#pragma once
// The growth guide route to Vanguard: the guide button of the side
// navigation, the Contents category of the guide and the Vanguard item of its
// weekly list. Each role belongs to a different screen of the route, so they
// are never visible together. Reads only the execution-rules geometry
// `growth_guide.*` and the explicit state; the weekly category's tab is never
// a click target.

#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Inputs, each optional: scene (must be "growth_guide"), safe_area (a
// rectangle inside the client), banner_enabled, raid_visible, abyss_visible,
// vanguard_visible (booleans; an absent one takes the authored default and is
// recorded as an assumption), enabled_roles (unique names among growth.menu,
// growth.contents, growth.vanguard). Rows are DungeonGeometry records. An
// input of another name is a caller's fault (std::invalid_argument).
RoleGeometries calculate_growth_guide_geometry(const CanvasContext& context, const RuleDocuments& documents,
                                               SceneInputs inputs = {});

}  // namespace mini_torvek
