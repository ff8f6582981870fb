#pragma once
// Menu candidates placed from explicit parents. The gathering category grid
// of the life-skill profile screen is a wrapping grid of cards inside a split
// area that the game lays out in portrait or landscape independently of the
// screen; a card is placed from that area, its orientation, its index, the
// scroll offset and optionally the flow's left edge. Nothing is guessed, and
// a candidate is no permission to click.
//
// Pure functions without state or file access.
//
// Shares its name with torvek2/ui/source_menu_layouts, the quest engine's
// variant of this calculator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

struct SourceMenuCandidate {
    std::string role;
    Rect rect;
    std::shared_ptr<const nlohmann::json> metadata;  // a read-only object
};

using SourceMenuCandidates = std::vector<std::pair<std::string, SourceMenuCandidate>>;

// Where the grid goes when its left edge is not supplied: centred in the
// split area by its width, or (for a caller that records the guess) at the
// area's own left edge with an assumption in the metadata.
enum class MissingFlowLeft { centre_in_area, area_left_assumed };

// The single role `gather.category`. `area2` is the physical split area,
// `scale` the canvas scale, `scroll_offset` in UI units (not negative),
// `flow_left` a physical client x.
SourceMenuCandidates gathering_category(const Rect& area2, double scale, bool is_portrait, std::int64_t index,
                                        double scroll_offset, std::optional<double> flow_left = std::nullopt,
                                        MissingFlowLeft missing_flow_left = MissingFlowLeft::centre_in_area);

}  // namespace mini_torvek
