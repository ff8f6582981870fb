#pragma once
// The content buttons of the game's ESC side-navigation menu: the Abyss
// button (`abyss.menu`) and the Breakthrough button (`nightmare.menu`). The
// menu's layout depends on state the game decides at run time (an event
// banner, the Weca auction item, which content items exist, the scroll
// position); the calculator takes that state explicitly, and the prepared
// form takes it from the shipped schedule `ui-rules/source-menu-state.json`
// evaluated at a given moment, so the pool holds exactly one menu variant per
// evaluation. Preparation arithmetic only: a rectangle here is no permission
// to click.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Authored item orders.
const std::vector<std::string>& menu_top_ids();
const std::vector<std::string>& menu_main_ids();
const std::vector<std::string>& menu_content_ids();

// Inputs, each optional: safe_area, banner_enabled, weca_visible,
// visible_top_ids, visible_main_ids, visible_content_ids, scroll_offset,
// abyss_enabled (default true), enabled_roles (default none), menu_id
// ("abyss", the default, or "breakthrough"). An absent state input is
// resolved to the screen's initial state and recorded as an assumption,
// which makes the row observation-only. The result holds at most one
// record, which carries its role. An input of another name is a caller's
// fault (std::invalid_argument).
RoleGeometries calculate_main_menu_geometry(const CanvasContext& context, SceneInputs inputs = {});

// The menu state of the shipped schedule at one moment.
struct MenuStateAt {
    SceneInputs state;  // banner_enabled, weca_visible, the three visibility lists, scroll_offset 0
    std::string source_state_sha256;
    std::shared_ptr<const nlohmann::json> source_state_revision;
    std::shared_ptr<const nlohmann::json> source_state_basis;
};

// Schedule rows are wall-clock times of Korea (UTC+9); both ends count as active.
MenuStateAt source_menu_state(const RuleDocuments& documents, base::WallTime now);
MenuStateAt source_menu_state(const RuleDocuments& documents, base::Clock& clock = base::system_clock());

// The rows for the current schedule, in the canvas's safe area, with the
// schedule's provenance and `runtime_geometry_reads` 0 in their metadata.
RoleGeometries prepared_main_menu_geometry(const CanvasContext& context, const RuleDocuments& documents,
                                           std::string_view menu_id, base::WallTime now);

}  // namespace mini_torvek
