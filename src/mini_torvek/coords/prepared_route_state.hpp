#pragma once
// The state variants of a route boundary: a screen whose layout depends on
// live game data (the main menu's entries, the travel-snack recipe table,
// the Goddess entry's missions),
// compiled from one model read into a small pool of that one scene, held in
// memory only and bound into the runtime for the lookups that follow. The
// OCR enrichments of the base pool apply to these scenes as well.
//
// Pure compile: no window, no reader; the memory area's preparation reads
// the state and binds the result.
//
// Named as memory/prepared_route_state, which reads the live state compiled
// here: one route boundary, its compilation here and its read there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/prepared_route_geometry.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_UNREGISTERED_BOUNDARY = "unregistered source state boundary: ";
inline constexpr std::string_view MSG_SOURCE_STATE_UNAVAILABLE = "current source state preparation unavailable: ";

// The compiler's plan when it holds a bundle and no unavailable variant;
// otherwise LayoutError `prefix` followed by the unavailable ids and reasons.
// Ends the compilation (RouteCompiler::take_plan).
PreparedRouteGeometry complete_plan(RouteCompiler& compiler, std::string_view prefix);

inline constexpr std::string_view MSG_GODDESS_CHALLENGE = "current Goddess challenge mission is absent or ambiguous";
inline constexpr std::string_view MSG_GODDESS_DOUBLE_LOOT = "current Goddess DoubleLoot mission is ambiguous";
inline constexpr std::string_view MSG_OUTSIDE_LATTICE = "source scroll transition is outside prepared lattice";

// The offsets a Goddess list can rest at for these maximum offsets (UI
// units): 0 and every origin + 30k within [0, largest maximum], for the
// origins 0 and each maximum; ascending.
std::vector<double> offset_lattice(const std::vector<double>& maximums);

// The Goddess entry's list plan: declares `goddess.entry` and adds one
// variant per expansion, reward panel, footer flags and scroll offset of the
// offset lattice, each with the scroll plans of its targets and the toggle
// predictions on the host row `dungeon.entry.scroll`. `state`: the mission
// read {missions, rewards}; `module`: "dungeon" or "deep". LayoutError when
// the challenge mission is absent or ambiguous, or the double-loot
// sub-mission ambiguous.
void goddess_plan(RouteCompiler& compiler, const nlohmann::json& state, const std::string& module);

// Whether `scene` is a boundary compile_source_state knows.
bool source_state_boundary(std::string_view scene);

// The variants of `scene` for a state read at its boundary: `main_menu`
// (`target`: the menu entry's model name) and `snack.list`, each one
// variant with an empty selector, and `goddess.entry` (goddess_plan). LayoutError for another scene, and when
// the pool has no bundle or an unavailable variant (with the ids and reasons).
PreparedRouteGeometry compile_source_state(const CanvasContext& context, const RuleSnapshot& rules,
                                           const RuleDocuments& documents, const RulePack& pack, std::string_view scene,
                                           const nlohmann::json& state, const std::optional<std::string>& module = std::nullopt,
                                           const std::optional<std::string>& target = std::nullopt);

}  // namespace mini_torvek
