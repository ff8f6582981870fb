#pragma once
// Opening the dialogue menu of the NPC a dialogue node needs: who may be
// talked to, fixed before anything is read from the HUD, and the proof that
// after the Talk click the menu of exactly that NPC entity opened. The
// acceptance of an offer talks to the one sender NPC of the quest's one
// current eligible offer; a talk, report or delivery talks to the NPC the
// objective program names by its typed `NpcName`, else to the spawned
// members of the objective's NPC group. An opened menu proves only that it
// opened: never that a quest was accepted, reported or delivered.
//
// Threads: pure functions of their arguments and the kept source documents.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::direct_dialogue_entry {

inline constexpr std::string_view TARGET_ID = "direct_dialogue.menu.open";
inline constexpr std::string_view GUARD_KIND = "direct-dialogue-entry";
inline constexpr std::string_view MENU_OPENED_PHASE = "direct_dialogue_menu_opened";
inline constexpr std::string_view MENU_OPENED_SOURCE = "current owned dialogue after exact Talk HUD target";

// The five scope keys of an entry, in this order.
inline constexpr std::string_view SCOPE_KEYS[] = {"quest_id", "instance_id", "accept_time", "step_id", "objective_index"};

// Observe again (MapReadPending).
inline constexpr std::string_view MSG_UNIQUE_OFFER = "direct_entry_unique_current_offer_required";
inline constexpr std::string_view MSG_OFFER_SENDER = "direct_entry_current_eligible_offer_sender_required";
inline constexpr std::string_view MSG_OCCURRENCE = "direct_entry_current_objective_occurrence_required";
inline constexpr std::string_view MSG_NPC_REQUIRED = "direct_entry_current_explicit_NpcName_or_group_membership_required";
// Value error.
inline constexpr std::string_view MSG_OPERATION = "direct_entry_operation_unsupported";

// Whether the node is served by a menu entry: `dialogue.accept`,
// `dialogue.talk`, `dialogue.report`, `objective.deliver`, or `move.target`
// whose `params.role` is "acceptance".
bool entry_node(const nlohmann::json& node);

// The entry request of the node on the frame: scope keys, `node_id`,
// `npc_ids`, `ownership_scope`, `accepted_occurrence`, `source_evidence`,
// and `waiting_instance_id` (acceptance) or `group_targets` (the others).
// MapReadPending with the first four messages above while the frame holds
// no such offer, occurrence or NPC; a value error for another operation and
// from the owned group program; a key error for a program without one of
// the scope keys.
nlohmann::json entry_request(const nlohmann::json& node, const nlohmann::json& frame);

// The menu-opened proof of a dialogue snapshot for the node, when the
// receipt's expectation (its `planner_receipt`'s `expected_effect`, else
// its own) is the menu-opened one of this node and quest and the open
// dialogue is that NPC entity's; null otherwise. Never throws.
nlohmann::json menu_effect(const nlohmann::json& dialogue, const nlohmann::json& frame, const nlohmann::json& node,
                           const nlohmann::json& receipt);

}  // namespace torvek2::direct_dialogue_entry
