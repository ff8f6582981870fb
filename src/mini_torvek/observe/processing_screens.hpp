#pragma once
// Frame-level tests of the processing screens. For now the one other
// readers share: whether a region shows undimmed text, which tells a live
// caption from one dimmed behind a modal.

#include <optional>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace mini_torvek {
class RuleSnapshot;
}

namespace mini_torvek::processing_screens {

// True when at least `processing.heading.minimum_fraction` (0.002) of the
// region is bright neutral (smallest channel above
// `processing.heading.white_min`, 175; spread below
// `processing.heading.color_span`, 45). The default region is `heading` of
// the geometry `processing.fixed.observation`. An empty crop is false.
bool heading_visible(const RuleSnapshot& rules, const GameFrame& frame, const std::optional<NormalizedRegion>& region = std::nullopt);

}  // namespace mini_torvek::processing_screens
