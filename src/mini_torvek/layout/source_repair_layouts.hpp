#pragma once
// The screens of the repair trip an Abyss run may make when the game warns
// at the entry that the party's equipment is too weak: the two warning
// popups, the quick navigator (main tab and forge shortcut), the forge NPC's
// repair keyword, the dialogue's advance area, the shop's repair-all button
// and the repair confirmation. The warnings, the dialogue advance and the
// confirmation have fixed layouts and are prepared with the pool; the
// navigator, the dialogue keywords and the shop buttons follow what the game
// shows, so they are compiled at the route boundary from model data the
// game-state reader has just read (texts, counts, costs, flags), never from
// a capture. Numbers come from `ui-rules/source-repair-route.json`.

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class RulePack;

// The parsed rule file (kept while the file is unchanged; a failed load is
// tried again at the next call). A missing or malformed file is a
// std::runtime_error; a schema other than 1 a LayoutError.
std::shared_ptr<const nlohmann::json> repair_rules(const RuleDocuments& documents);

// Scene `abyss.repair`.
RoleGeometries repair_static_geometry(const CanvasContext& context, const RuleDocuments& documents);

// States read at the route boundary:
// navigator: categories (text, valid, selected, event), left and right
//   (text, description, event), left_count, right_count;
// dialogue: general (text, enabled, event, icon, type) and special (type, buttons);
// shop: money, cost, equipped_cost, tools_cost, repairable.
RoleGeometries navigator_geometry(const CanvasContext& context, const RuleDocuments& documents, const nlohmann::json& state);
RoleGeometries dialogue_geometry(const CanvasContext& context, const RuleDocuments& documents, const nlohmann::json& state);
RoleGeometries shop_geometry(const CanvasContext& context, const RuleDocuments& documents, const nlohmann::json& state);

}  // namespace mini_torvek
