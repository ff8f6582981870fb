#pragma once
// Who a validated dialogue serves: the pure joins between the character's
// own current dialogue and the quest records of the same frame.
// - A talk node is served only by its one current typed Talk objective whose
//   NPC is the dialogue's NPC.
// - An accept or report node is served only when the dialogue's action and
//   prompt are of that kind, its one quest-naming condition names the node
//   quest's static name, and the server's current autoplay targets the
//   quest instance that the offer (accept) or the accepted occurrence
//   (report) names.
// - Without such a proof the same constraint joined to the typed quest
//   definition gives a candidate scope for an owned request, never an
//   action owner, and always with SOURCE_GAP.
// A dialogue condition constrains the join; it never owns the action, as the
// client's accept and report actions carry no quest. NPC ids agree on their
// low 32 bits. Freshness is judged against the frame's capture.
//
// Threads: pure functions over their arguments and the loaded dialogue
// binding document.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::dialogue_ownership {

inline constexpr std::string_view SOURCE_GAP = "direct_dialogue_action_to_quest_definition_source_rule_required";

inline constexpr std::string_view TALK_NOT_UNIQUE = "current_typed_talk_objective_owner_not_unique";
inline constexpr std::string_view TALK_NPC_MISMATCH = "talk_objective_current_npc_mismatch";
inline constexpr std::string_view TALK_OCCURRENCE_MISSING = "talk_accepted_occurrence_missing";
inline constexpr std::string_view AUTOPLAY_REQUIRED = "current_active_server_quest_autoplay_required";
inline constexpr std::string_view NAME_RANGE_REQUIRED = "current_QDBLPreloadData_asset_range_revision_required";
inline constexpr std::string_view STATIC_NAME_MISSING = "pinned_static_quest_name_missing";
inline constexpr std::string_view ACTION_AND_PROMPT_REQUIRED = "current_exact_quest_action_and_prompt_required";
inline constexpr std::string_view ACTION_CONDITION_REQUIRED = "unique_current_action_quest_condition_required";
inline constexpr std::string_view QUEST_COLLECTION_REQUIRED = "current_owned_quest_collection_required";
inline constexpr std::string_view TRIGGER_FLAGS_REQUIRED = "both_current_acceptable_dialogue_trigger_flags_required";
inline constexpr std::string_view AUTOPLAY_OFFER_NOT_UNIQUE = "current_acceptable_autoplay_occurrence_not_unique";
inline constexpr std::string_view WAITING_DEFINITION_REQUIRED = "current_verified_waiting_definition_required";
inline constexpr std::string_view SENDER_MISMATCH = "current_offer_sender_and_dialogue_npc_mismatch";
inline constexpr std::string_view REPORT_OCCURRENCE_REQUIRED = "current_report_accepted_occurrence_required";
inline constexpr std::string_view AUTOPLAY_OCCURRENCE_REQUIRED = "current_accepted_autoplay_occurrence_required";
inline constexpr std::string_view REPORT_STEP_MISMATCH = "current_report_step_objective_mismatch";
inline constexpr std::string_view CLIENT_REVISION_REQUIRED = "dialogue_current_client_revision_required";
inline constexpr std::string_view ACCEPT_OR_REPORT_REQUIRED = "accept_or_report_node_required";
inline constexpr std::string_view DEFINITION_CONSTRAINT_REQUIRED = "unique_current_definition_constraint_required";
inline constexpr std::string_view WAITING_DEFINITION_NOT_UNIQUE = "unique_current_waiting_definition_required";
inline constexpr std::string_view SOURCE_REVISION_MISMATCH = "current_quest_and_dialogue_source_revision_mismatch";

// Whether `record` is fresh owned evidence for the frame: observed within the
// freshness window of the frame's capture (its `now` when it has no capture
// time), of the frame's session and character.
bool fresh_at_capture(const nlohmann::json& record, const nlohmann::json& frame);

using Owned = std::pair<nlohmann::json, std::vector<std::string>>;  // (owner or null, reasons)

// The talk owner of a validated snapshot for a talk node, its objective's
// type proven by the schema below `data_root`.
Owned talk_objective_owner(const std::filesystem::path& data_root, const nlohmann::json& snapshot, const nlohmann::json& frame,
                           const nlohmann::json& node);

// The accept or report action owner of a validated snapshot, under the
// dialogue rules below `data_root`; `receipt` (null: none) scopes the
// report occurrence.
Owned quest_action_owner(const std::filesystem::path& data_root, const nlohmann::json& snapshot, const nlohmann::json& frame,
                         const nlohmann::json& node, const nlohmann::json& receipt);

// Whether the frame's current quest is the node's accepted occurrence (and
// the receipt's, when one is given). Proves the occurrence only.
bool current_report_occurrence(const nlohmann::json& frame, const nlohmann::json& node, const nlohmann::json& receipt);

// The definition context record under the dialogue rules below
// `data_root`: a candidate scope with [SOURCE_GAP], or no candidate with the
// one refusal (or the validation's reasons).
nlohmann::json observe_definition_context(const std::filesystem::path& data_root, const nlohmann::json& dialogue, const nlohmann::json& frame,
                                          const nlohmann::json& node, const nlohmann::json& receipt);

}  // namespace torvek2::dialogue_ownership
