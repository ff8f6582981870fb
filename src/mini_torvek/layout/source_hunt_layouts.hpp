#pragma once
// The hunting-ground (battlefield) entry screen: difficulty buttons, header,
// footer with the entry button (narrowed when a party button sits beside
// it), the scrolling mission list with the default mission's double-loot
// sub-card, and a wheel recipient with its scroll plan. The first mission's
// description reflows with its goals and text lines, so every variant of
// goals, lines, party button and scroll offset is prepared before a run and
// the route picks the variant whose captions it observes. Numbers come from
// the execution-rules geometry `hunt.entry`.

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// `goals` and `lines` of the default mission, `party` whether the party
// button shows, `scroll` the list's offset in UI units.
RoleGeometries hunt_geometry(const CanvasContext& context, const RuleDocuments& documents, int goals = 2, int lines = 2,
                             bool party = false,
                             double scroll = 0);

}  // namespace mini_torvek
