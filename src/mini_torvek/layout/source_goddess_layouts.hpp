#pragma once
// The normal (`dungeon`) and deep (`deep`) dungeon screens, which the game
// calls Goddess dungeons: the dungeon list with its difficulty chips,
// category tabs, stage graph, enter button and title; the entry screen with
// its back button, footer, matching toggle and scrolling mission list; and
// the free-entry warning. Static anchors of the game's UI are constants;
// text widths, active children and scroll positions are explicit inputs or
// recorded assumptions; the rooms come from the stage graph. Reached through
// calculate_dungeon_geometry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_stage_graph.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// One category tab of the dungeon list (module dungeon first, then deep).
struct GoddessCategoryRegion {
    std::string module;
    Rect tab;
    Rect text_interior;   // text whether or not the help icon is shown
    Rect help_exclusion;  // where the help icon's raycast area may lie
    std::shared_ptr<const nlohmann::json> rule;  // the `dungeon.goddess.category` mapping used
};

// Tabs from the execution-rules geometry `dungeon.goddess.category`; the safe
// area defaults to the canvas's and the widths (UI units, dungeon then deep)
// to the rule's `content_widths_ui`.
std::vector<GoddessCategoryRegion> goddess_category_regions(const CanvasContext& context, const RuleDocuments& documents,
                                                            const std::optional<Rect>& safe = std::nullopt,
                                                            const std::optional<std::vector<double>>& widths = std::nullopt);

// The stage graph layout of the execution-rules geometry `dungeon.stage.layout`.
StageLayout goddess_stage_layout(const RuleDocuments& documents);

// A wheel recipient for a scroll viewport: a small target centred in the
// viewport's part inside the safe area, for wheel input only. `metadata`
// gains the wheel keys; its `assumptions` gain the per-notch note.
RoleGeometry scroll_wheel_recipient(const CanvasContext& context, const Rect& viewport, const Rect& safe,
                                    const nlohmann::json& metadata);

// Dispatches "goddess.list", "goddess.entry" and "goddess.warning"; only
// modules dungeon and deep.
RoleGeometries calculate_goddess_scene(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                                       std::string_view module,
                                       SceneInputs& inputs);

RoleGeometries goddess_list(const CanvasContext& context, const RuleDocuments& documents, std::string_view module,
                            SceneInputs& inputs);
RoleGeometries goddess_entry(const CanvasContext& context, const RuleDocuments& documents, std::string_view module,
                             SceneInputs& inputs);
RoleGeometries goddess_warning(const CanvasContext& context, SceneInputs& inputs);

}  // namespace mini_torvek
