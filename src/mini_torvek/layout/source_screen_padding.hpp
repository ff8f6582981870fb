#pragma once
// The client's global safe area: its MMML layout shrinks the screen by a
// padding in physical pixels and adds back a counter padding in canvas UI
// units. Computed once per layout refresh from the rule pack's padding rules.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The rules unchanged, after their checks (an object with `formula`,
// `platform`, `raw_safe_area`, `portrait`, `landscape` and `source_refs`).
const nlohmann::json& validate_screen_padding(const nlohmann::json& rules);

// The safe area in physical client pixels. `physical_safe_area` is the
// platform's raw safe rectangle; none means the whole client (the desktop).
Rect calculate_screen_safe_area(const CanvasContext& context, const nlohmann::json& rules,
                                const std::optional<Rect>& physical_safe_area = std::nullopt);

}  // namespace mini_torvek
