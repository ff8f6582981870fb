#pragma once
// Where the queue rings of a portrait facility screen are searched, and the
// geometry of one ring cell, from the same portrait top-info rule that places
// the facility screen. In landscape the collect-all row's queue bounds serve
// instead, so the hint is nothing there.
//
// Pure function of the canvas and its inputs.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The hint as the ring observer reads it: bounds, cell_size, stride,
// maximum, client_size, queue_count (null while the level is unknown),
// row_anchor "top", row_top_bounds and metadata. `maximum` must be 1..7 and
// `queue_count` nothing or 1..maximum.
std::optional<nlohmann::json> source_queue_hint(const CanvasContext& context, bool move_visible = false,
                                                bool upgrade_visible = false,
                                                std::optional<double> description_height = std::nullopt,
                                                std::int64_t maximum = 7,
                                                std::optional<std::int64_t> queue_count = std::nullopt);

}  // namespace mini_torvek
