#pragma once
// The game's one shared MMML service, found from the presentation service's
// ready UI instances (the map location panel's controller, or any rooted
// stackable MMML instance), and its globals: canvas scale, screen size,
// orientation and safe-area anchors, which bind the map to the physical
// window. Read through the session's watched reads; the rule is the
// `current_map_layout` member of data/arbeit-movement-map.json.
//
// Refusals are mini_torvek::MemoryValueError with English snake_case
// reasons, or MapReadPending while the presentation service is not ready.
// Threads: the session's.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

class MapMemorySession;

nlohmann::json read_current_layout(MapMemorySession& session);

}  // namespace torvek2
