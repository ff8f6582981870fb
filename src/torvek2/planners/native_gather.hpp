#pragma once
// The native gather planner: drives the game's own gathering for a
// `life.gather` node, or for an `inventory.hold` node whose shortage one of
// the item's gathering routes can supply. The route always comes from the
// current life-skill observation (`native_life`) and must be the typed
// objective's route or one of the hold's native gathering candidates; an
// item name or an inventory gain never picks a route or proves progress.
//
// Phases of one gathering goal, kept in the planner receipt:
//   none -> "gather.selection" (selection tape sent)
//        -> "gather.native_activity" (travel-and-gather link sent on the
//           selected detail)
//        -> "gather.stop" (official stop sent once the goal is reached)
// until two idle readings of the game's activity, at distinct times after
// the input, prove the owned gathering ended; when they come before the goal
// the tape is sent again for the rest. A locked detail goes
// "gather.selection" -> "gather.selection_reset" (Escape) -> "gather.selection"
// on the next candidate route.
//
// Every gap is a named wait; nothing here sends input or keeps state.
//
// Threads: pure functions of their arguments and the data root's files;
// hooks must be too.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/observers/life_activity.hpp"

namespace torvek2 {
struct PlannerHooks;
}

namespace torvek2::native_gather {

// What the planner lays out with, and the data root it binds a gathering
// objective against. An empty `tape` makes every tape a geometry wait.
struct GatherHooks {
    GatherTapeBuilder tape;
    std::filesystem::path data_root;
};

// The idle observations that prove the owned gathering ended: for a receipt
// of phase "gather.native_activity" or "gather.stop", the fresh idle rows of
// the receipt's route observed after the receipt, when they carry at least
// two distinct times; otherwise an empty list.
nlohmann::json idle_evidence(const nlohmann::json& snapshot, const nlohmann::json& receipt, base::Clock& clock = base::system_clock());

// The official stop of the owned activity once the goal is reached (an
// action result of phase "gather.stop"), or nothing when the observation's
// stop proposal is missing, stale or names another input.
std::optional<nlohmann::json> owned_stop(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                         base::Clock& clock = base::system_clock());

// One planner result for the node. `candidates`: the hold shortage's supply
// candidate rows, or null for an objective gather.
nlohmann::json plan_native_gather(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                  const nlohmann::json& candidates, const GatherHooks& hooks, base::Clock& clock = base::system_clock());

// The answer when the quest step ended while owned gathering ran (the
// observation is cleanup-only): completion once the activity is proven
// ended, else the official stop, else a wait.
nlohmann::json termination_cleanup(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                   base::Clock& clock = base::system_clock());

// Fills the dispatch: step 7 (termination cleanup), step 14 (owned stop),
// steps 20 and 23 (objective gather), the "gather_idle" route step 14 asks
// first, and the hold routes "hold.gather", "hold.gather_idle" and
// "hold.gather_stop".
void install_native_gather(PlannerHooks& hooks, GatherHooks gather, base::Clock& clock = base::system_clock());

}  // namespace torvek2::native_gather
