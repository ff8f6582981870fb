#pragma once
// Pixel readers of the fixed-profile dungeon screens (16:9 and the measured
// 1916 x 2041 half window) over the named dungeon geometry: the result-footer
// capsules and the fixed Abyss footer slots. What they return identifies
// roles and their count, never a click position.
//
// Stateless; safe from any thread that owns the frame.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace mini_torvek::dungeon_routes {

// Roles with their regions, in slot order (exit, retry, other).
using RoleRegions = std::vector<std::pair<std::string, NormalizedRegion>>;

// The green result-footer capsules of the bottom action row, shrunk to their
// bodies, in client fractions, in contour order. `wide` admits the wider
// capsules of some footers (16:9 only).
std::vector<NormalizedRegion> footer_capsules(const GameFrame& frame, bool wide = false);

// The fixed result slots when every button body is green and no gap between
// them is; otherwise nothing.
std::optional<RoleRegions> abyss_footer_layout(const GameFrame& frame, std::string_view module = "abyss");

}  // namespace mini_torvek::dungeon_routes
