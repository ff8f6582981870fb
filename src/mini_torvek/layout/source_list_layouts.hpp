#pragma once
// One card of the three card grids of the crafting screens: the processing
// facility list, the recipe list inside a facility and the skill-crafting
// category list. The caller gives the card's index in its current ordered
// list and the list's length; the result is the card, its grid parent, the
// grid's column count, the invisible fillers that complete the last row and
// whether the card's centre is visible. Parents, bottoms and scroll offsets
// are physical client pixels; only the client's layout constants are scaled,
// once. A positive scroll offset moves the content left or up.
//
// Pure functions: no file, no game, no input.

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

struct ListCardLayout {
    Rect rect;
    std::optional<Rect> visible_rect;  // the card clipped by its parent and the safe area
    Rect parent_rect;
    std::int64_t columns;
    std::int64_t filler_count;
    bool valid;  // the card's centre is visible
    std::shared_ptr<const nlohmann::json> metadata;  // a read-only object
};

ListCardLayout facility_card(const CanvasContext& context, std::int64_t index, std::int64_t count, bool is_landscape,
                             double scroll_x = 0, double scroll_y = 0,
                             const std::optional<Rect>& parent_rect = std::nullopt,
                             const std::optional<Rect>& safe_area = std::nullopt);

ListCardLayout recipe_card(const CanvasContext& context, std::int64_t index, std::int64_t count,
                           std::optional<double> category_bottom, bool is_landscape, double scroll_x = 0,
                           double scroll_y = 0, bool subtract_padding = true,
                           std::optional<double> topinfo_bottom = std::nullopt,
                           const std::optional<Rect>& parent_rect = std::nullopt,
                           const std::optional<Rect>& safe_area = std::nullopt);

// The recipe grid's arithmetic, shared with callers that observe the grid's
// parent and scroll themselves. The column count of a flow `flow_width`
// wide at scale `s` (LayoutError when no whole card fits); the card at
// `index` of a grid of `columns` columns inside `parent`.
std::int64_t recipe_card_columns(double flow_width, double s);
Rect recipe_card_rect(const Rect& parent, double s, std::int64_t index, std::int64_t columns, double scroll_x,
                      double scroll_y);

// Always on the canvas safe rectangle, without horizontal scroll.
ListCardLayout skill_crafting_card(const CanvasContext& context, std::int64_t index, std::int64_t count,
                                   bool is_landscape, double scroll_y = 0);

}  // namespace mini_torvek
