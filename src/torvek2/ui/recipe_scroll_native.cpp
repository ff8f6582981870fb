#include "torvek2/ui/recipe_scroll_native.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace torvek2::recipe_scroll_native {

using nlohmann::json;

json select_scroll_route(const std::vector<ScrollHit>& hits, const std::set<std::uint64_t>& registered, std::uint64_t target,
                         const ChainOf& chain, const ActiveOf& active, const PenetrationOf& penetrable) {
    json trace = json::array();
    std::optional<std::vector<std::uint64_t>> previous;
    json selection;
    for (const ScrollHit& hit : hits) {
        if (previous && previous->size() > 1 &&
            std::find(previous->begin() + 1, previous->end(), hit.native_game_object) != previous->end()) {
            trace.push_back({{"target", hit.native_game_object}, {"skipped", SKIPPED_ANCESTOR}});
            continue;
        }
        previous = chain(hit.native_game_object);
        const bool is_active = active(hit.native_game_object);
        const auto receiver = std::find_if(previous->begin(), previous->end(), [&](std::uint64_t go) { return registered.count(go) > 0; });
        if (receiver != previous->end()) {
            // A foreign receiver is never passed over, and one notch may not move two lists.
            if (*receiver != target || !selection.is_null() || !is_active) return json();
            selection = {{"first_target", hit.native_game_object},
                         {"ancestor_prefix", std::vector<std::uint64_t>(previous->begin(), receiver + 1)},
                         {"prior_hits", trace}};
        }
        const json penetration = is_active ? penetrable(hit.game_object) : json();
        trace.push_back({{"target", hit.native_game_object}, {"active", is_active}, {"penetration", penetration}});
        const bool passes = penetration.is_object() && penetration.contains("is_penetrable") && penetration["is_penetrable"] == true;
        if (is_active && !passes) break;
    }
    if (selection.is_null()) return json();
    selection["route_trace"] = std::move(trace);
    return selection;
}

}  // namespace torvek2::recipe_scroll_native
