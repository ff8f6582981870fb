#pragma once
// Vanguard's controls on the Goddess battlefield entry screen: the Vanguard
// tab, and on the Vanguard entry screen the bottom button group (an optional
// left button and the entry button) and the matching toggle. Constants of the
// game's current prefab and UI source, laid out for the explicit footer
// state; never observed or normalised legacy points.

#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Inputs, each optional: scene ("vanguard.tab" or "vanguard.entry", the
// default), enabled_roles (unique role names), safe_area (a rectangle inside
// the client), entry_button_visible (default true), left_button_visible
// (default false), matching_active (default true), matching_enabled (default
// true). Rows are DungeonGeometry records; a row is enabled only when it is
// fully visible, available and listed in enabled_roles. An input of another
// name is a caller's fault (std::invalid_argument).
RoleGeometries calculate_vanguard_geometry(const CanvasContext& context, SceneInputs inputs = {});

}  // namespace mini_torvek
