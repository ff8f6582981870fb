#pragma once
// The one entry through which the dungeon-side scene calculators (the Abyss
// list and entry screen, the normal and deep dungeon list, entry screen and
// free-entry warning) are asked for the rectangles of one screen, and the
// typed record they hand on. The dispatcher checks the request, lets the
// scene's calculator take the inputs it reads, refuses whatever is left over,
// and turns every scene row into a DungeonGeometry with a fixed set of
// metadata. It captures nothing, reads no game state and sends no input; its
// records are candidates for the prepared coordinate pool, never click
// approval.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The dungeon modules.
inline constexpr std::string_view MODULE_DUNGEON = "dungeon";
inline constexpr std::string_view MODULE_DEEP = "deep";
inline constexpr std::string_view MODULE_ABYSS = "abyss";
inline constexpr std::string_view MODULE_VANGUARD = "vanguard";

// The start of the refusal of a required input, or of a key of the rule data,
// that a dungeon scene calculator finds missing; the key follows it.
inline constexpr std::string_view MSG_MISSING_DUNGEON_INPUT = "missing source dungeon input: ";

inline constexpr std::size_t MAX_ENABLED_ROLES = 64;

// A record that carries its role. Its metadata is copied when it is made, so
// later changes to the caller's mapping never reach it; a consumer that needs
// other metadata makes a copy with `with_metadata`.
class DungeonGeometry : public RoleGeometry {
public:
    DungeonGeometry(std::string role, Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                    nlohmann::json metadata);
    const std::string& role() const { return *carried_role(); }
};

// A scene row as the dungeon calculators produce it: `ocr_rect` is the part
// of `rect` inside `clip` (nothing when they do not overlap), `visible` says
// that part exists, and `enabled` stays false: the dispatcher decides it.
RoleGeometry scene_row(const Rect& rect, const Rect& clip, const nlohmann::json& metadata);

// The `safe_area` input of a dungeon scene: a Rect inside the client (else a
// LayoutError with `refusal`), or the canvas safe area, which adds
// `zero_inset_note` when the viewport carries no safe area of its own.
Rect take_dungeon_safe_area(const CanvasContext& context, SceneInputs& inputs, std::string_view refusal,
                            std::string_view zero_inset_note, Notes& notes);

// Scenes: "goddess.list", "goddess.entry", "goddess.warning" (modules
// dungeon and deep), "abyss.list", "abyss.entry" (module abyss).
// `enabled_roles` are the roles the current route state declares
// interactive (at most 64, non-empty, distinct). Every refusal is a
// LayoutError; a missing execution-rules entry or rule file passes through
// as the failure that stops a preparation.
RoleGeometries calculate_dungeon_geometry(const CanvasContext& context, const RuleDocuments& documents,
                                          std::string_view scene,
                                          std::string_view module, const std::vector<std::string>& enabled_roles = {},
                                          SceneInputs inputs = {});

}  // namespace mini_torvek
