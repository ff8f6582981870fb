#pragma once
// The full-screen Stella recommendation popup in its two phases: the
// recommend phase (three character cards and the prompt above them) and,
// after a card is clicked, the select phase (the confirm button at the
// bottom). The user's choice 1..3 counts the cards from the left. Numbers
// come from `ui-rules/stella-geometry.json`, read through the rule-file cache.

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Rows popup.stella.card_area, popup.stella.choice.1..3,
// popup.stella.recommend_prompt, popup.stella.confirm. A bad number of the
// file is a LayoutError "invalid Stella rule: <key>"; a missing file or key a
// std::runtime_error.
RoleGeometries stella_geometry(const CanvasContext& context, const RuleDocuments& documents);

}  // namespace mini_torvek
