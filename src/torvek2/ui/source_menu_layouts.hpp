#pragma once
// The quest engine's calculator of one card of the gathering category grid
// of the life-skill profile screen. It is the application's calculator with
// one difference: without the grid's left edge the card is placed from the
// split area's left edge, and the candidate says so in its assumptions
// (provenance "source-with-experimental-assumption"). The synthetic feature
// port is its only caller; nothing here reaches the game.
//
// Pure function. Threads: any.

#include <cstdint>
#include <optional>

#include "mini_torvek/layout/source_menu_layouts.hpp"

namespace torvek2 {

// The single role `gather.category`; arguments and refusals as in
// mini_torvek::gathering_category.
mini_torvek::SourceMenuCandidates gathering_category(const mini_torvek::Rect& area2, double scale, bool is_portrait,
                                                     std::int64_t index, double scroll_offset,
                                                     std::optional<double> flow_left = std::nullopt);

}  // namespace torvek2
