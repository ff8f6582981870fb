#pragma once
// The HUD quest tracker's parents for the quest mission route: the first
// quest's click box (the only actuator), its title line, the tracker, and the
// dialogue and reward screens (the whole safe area), from
// `ui-rules/quest-geometry.json`.

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Rows quest.first, quest.first_title, quest.tracker, quest.dialogue,
// quest.reward. A rule file of another schema is a std::invalid_argument
// (not a LayoutError): it stops the whole preparation.
RoleGeometries quest_geometry(const CanvasContext& context, const RuleDocuments& documents);

}  // namespace mini_torvek
