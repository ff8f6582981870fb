#pragma once
// The four screens of the traveller snack crafting route: the crafting menu
// with its main tabs (`snack.menu`), the skill-crafting category list with
// the food card, the category filter and the first recipe (`snack.list`),
// the lower crafting panel with quantity, craft button and OCR bands
// (`snack.detail`) and the crafting result (`snack.result`). The list scroll
// that brings the food card into view is a fixed sequence of wheel deltas.
// Numbers come from `ui-rules/source-snack-layouts.json`.

#include <string_view>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// LayoutError "unknown snack scene: " for another scene; the refusals of
// the rule file, the card rule and the panel bands pass through.
RoleGeometries snack_geometry(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene);

}  // namespace mini_torvek
