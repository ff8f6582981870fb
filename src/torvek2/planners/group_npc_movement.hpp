#pragma once
// Walking to a spawned target of the owned objective: one current spawned
// member of the NPC group a talk or delivery objective names, or the one
// spawned InstantProp an inspect objective names. Both are the same state
// machine over the map movement planner:
//
//   view   (the map is driven to the target's world: a marker goal that
//           matches no real marker, so the map planner only opens the map
//           and picks the world and region)
//   point  (a current-map coordinate goal at the target's projected
//           position)
//   replan (the target walked away while the character walked to where it
//           was: after arrival at the planned position on a strictly newer
//           frame, the point stage starts again for the same entity)
//
// Exactly one current candidate must exist: the first or nearest of several
// is never taken. After the first input the receipt binds the entity's exact
// generation key, and no other entity of the group or definition is taken
// while that receipt lives. No second move is planned before the first one
// has arrived. Arrival proves only the approach; talking, delivering,
// interacting and the objective's effect belong to other planners, and every
// result says `objective_arrival_confirmed` false.
//
// The group walk marks its view and point effect waits as owned input
// effect waits of family "group_npc_navigation"; the world target walk's
// waits carry no wait kind.
//
// Threads: pure apart from the pins, rules and movement definition, read
// once per data root behind the root document cache's lock.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::group_npc_movement {

inline constexpr std::string_view WAIT_KIND = "owned_input_effect";
inline constexpr std::string_view WAIT_FAMILY = "group_npc_navigation";
inline constexpr std::string_view TARGET_CHOICE =
    "unique current same-objective spawned definition; retained exact generation key after first action";
inline constexpr std::string_view MSG_AMBIGUOUS = "current_spawned_target_missing_or_ambiguous:";
inline constexpr std::string_view MSG_MEMBERSHIP = "current_spawned_target_membership_unverified";
inline constexpr std::string_view MSG_SPACE = "current_spawned_channel_world_definition_missing";
inline constexpr std::string_view MSG_MOVED = "current_spawned_target_moved_pending_navigation_no_resend";
inline constexpr std::string_view MSG_PROJECTION_REQUIRED = "current_spawned_world_projection_required:";
inline constexpr std::string_view MSG_CHANNEL = "selected_spawned_target_move_channel_mismatch";

// The group walk: the result record of the map movement planner (status
// "waiting", "action" or "arrived") with the group receipt, or a transition
// record {status "transition", action null, wait_reason, next_receipt (the
// replan receipt), evidence}. `receipt`: the receipt the last call
// returned, or null. `now`: the snapshot's `now` when absent, else the
// system clock. The owned program's operands are checked against the
// source schema below `data_root`.
nlohmann::json plan_group_npc_movement(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                       std::optional<base::WallTime> now = std::nullopt);

// The world target walk: the same answers for the node's one spawned
// InstantProp (the node's operation is "objective.inspect").
nlohmann::json plan_world_target_movement(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                          std::optional<base::WallTime> now = std::nullopt);

}  // namespace torvek2::group_npc_movement
