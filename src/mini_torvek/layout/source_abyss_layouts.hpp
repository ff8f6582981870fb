#pragma once
// The Abyss selection screens: the list of Abyss groups (one card per group)
// and the entry screen with its party buttons, difficulty chips, footer and
// matching toggle. Every rectangle follows from the safe area, the canvas
// scale and authored constants in UI units; the screen's state (selected
// party, shown buttons, scroll offsets) is an explicit input, and an input the
// caller leaves out takes the screen's initial state and is recorded as an
// assumption in the rows' metadata. Reached through
// calculate_dungeon_geometry (module abyss).

#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The entry footer split by the execution-rules geometry
// `dungeon.abyss.footer`: the whole group, its left part (the sibling button)
// and its right part (the entry button's common interior).
struct AbyssFooter {
    Rect group;
    Rect left;
    Rect right;
};

AbyssFooter abyss_footer_rects(const CanvasContext& context, const RuleDocuments& rules);
AbyssFooter abyss_footer_rects(const CanvasContext& context, const RuleDocuments& rules, const Rect& safe);

// Scene rows of "abyss.list" and "abyss.entry"; each takes the inputs it
// reads out of `inputs` and leaves the rest for the dispatcher to refuse.
RoleGeometries abyss_root_list(const CanvasContext& context, SceneInputs& inputs);
RoleGeometries abyss_root_entry(const CanvasContext& context, const RuleDocuments& rules, SceneInputs& inputs);

}  // namespace mini_torvek
