// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Bringing the character to a part-time job quest's giver when the game's
// quest-marker autoplay cannot: the map quest card of the exact waiting
// quest instance, whose autoplay button starts the game's own walk toward
// that instance's acceptance. The card flow runs on a copy of the
// acceptance move node whose operation is `dialogue.accept`; the move node
// stays the node of the graph.
//
// Nothing here is geometric arrival or objective completion, and every wait
// says so. The acceptance itself is recognised only from the typed quest
// state: the two acceptance effects prove, for a pending card or native
// autoplay input of the acceptance nodes, that the exact waiting instance
// is now accepted, strictly after that input's receipt. They prove the
// quest's state, not that the gesture caused it, and never raise.
//
// The module keeps no state; its state is the outer receipt: none, then the
// native autoplay's map open ("quest_autoplay.quest_map_open_sent"), then
// the transition receipt ("acceptance_movement.map_card_ready"), then the
// card flow's receipts ("map_quest_card." + stage), until acceptance.
//
// Threads: pure apart from the map card source and the auto-play rules,
// read once per data root.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/records/planner_result.hpp"

namespace torvek2::acceptance_movement {

inline constexpr std::string_view FLOW = "map_quest_card.native_autoplay";
inline constexpr std::string_view READY = "acceptance_movement.map_card_ready";
inline constexpr std::string_view ACCEPTED_BASIS = "native_IsAccepted_with_current_owned_ActiveQuest_and_verified_waiting_sentinel";
inline constexpr std::string_view BINDING_UNAVAILABLE = "acceptance_map_card_binding_unavailable:";
inline constexpr std::string_view MISSING = "exact_waiting_instance_map_card_or_current_typed_acceptance";
inline constexpr std::string_view MSG_ZONE = "timezone-bearing evidence required";

// The map quest card flow: (node, snapshot, its map snapshot, card frame,
// card receipt or null, now) -> its result.
using CardFlow = std::function<BoundStep(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& map,
                                         const nlohmann::json& frame, const nlohmann::json& receipt, base::WallTime now)>;

// The operation planner result for an acceptance move node, or null when
// this route does not apply (not an acceptance move, no card frame, another
// flow's receipt, or no card flow given). `receipt`: the node's outer
// receipt or null; `now`: the snapshot's `now` when absent, else the
// system clock. The card source and the auto-play rules are those below
// `data_root`, as in the effects below.
nlohmann::json plan_acceptance_movement(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                        const nlohmann::json& receipt, const CardFlow& flow, std::optional<base::WallTime> now = std::nullopt);

// The accepted state proof for a pending card flow input of the acceptance
// move node, or null.
nlohmann::json acceptance_map_card_effect(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                          const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);
// The accepted state proof for a pending native quest autoplay input of an
// acceptance move, `quest.offer` or `dialogue.accept` node, or null.
nlohmann::json acceptance_native_effect(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                        const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);

// The executor's acceptance effect: the map card effect, else the native
// autoplay effect, else nothing; fresh by `now` (without it: as the two above).
std::optional<AcceptanceProof> acceptance_effect(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                                 const nlohmann::json& receipt);
std::optional<AcceptanceProof> acceptance_effect_at(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                                    const nlohmann::json& receipt, base::WallTime now);

}  // namespace torvek2::acceptance_movement
