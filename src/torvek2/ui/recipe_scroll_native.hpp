#pragma once
// Which list a mouse-wheel notch reaches. The game routes a notch through
// its own retained raycast hits: a hit that is a strict ancestor of the
// previous hit is filtered out, the nearest registered scroll receiver up a
// hit's hierarchy takes the notch, and a hit that blocks the ray (active
// and not penetrable) stops the walk after its own dispatch.
// `select_scroll_route` replays that rule and names a route only when the
// notch is proven to reach the planner's own list and no other one; it
// never reads the game itself (the caller supplies the chains, active flags
// and penetration records from its typed session).
//
// Threads: pure.

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::recipe_scroll_native {

inline constexpr const char* SKIPPED_ANCESTOR = "strict_ancestor_of_previous";

// One retained raycast result, in the game's order.
struct ScrollHit {
    std::uint64_t native_game_object = 0;
    std::uint64_t game_object = 0;  // the managed reference of the same result
};

// Native GameObjects from one up to its root, child first.
using ChainOf = std::function<std::vector<std::uint64_t>(std::uint64_t native_game_object)>;
using ActiveOf = std::function<bool(std::uint64_t native_game_object)>;
// The game's raycast penetration record of a managed GameObject (with
// `is_penetrable`), or null when it has none.
using PenetrationOf = std::function<nlohmann::json(std::uint64_t managed_game_object)>;

// The route {first_target, ancestor_prefix, prior_hits, route_trace}, or
// null when the notch is not proven to reach exactly `target`. Trace rows
// are {target, skipped} for a filtered hit, else {target, active,
// penetration} (penetration null for an inactive hit).
nlohmann::json select_scroll_route(const std::vector<ScrollHit>& hits, const std::set<std::uint64_t>& registered,
                                   std::uint64_t target, const ChainOf& chain, const ActiveOf& active,
                                   const PenetrationOf& penetrable);

}  // namespace torvek2::recipe_scroll_native
