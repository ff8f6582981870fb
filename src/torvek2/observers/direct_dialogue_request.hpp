#pragma once
// Owned selection requests for accept and report dialogues. The client's
// accept and report actions carry no quest, so the quest a dialogue serves
// often cannot be proven; the engine may still press the dialogue's
// affirmative selection as an owned request: the input is owned (this
// character, process, dialogue, prompt, selection, NPC and action structure,
// pinned by a transaction id that holds no time and no address), the quest
// effect is not. A request is built only inside the definition context's
// scope, is never sent twice, and is settled only by a typed quest effect
// observed strictly after the click was dispatched; no outcome allows a
// retry.
//
// Threads: the contract is loaded once per data root under the root
// document cache's lock; everything else is pure.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
struct CharacterContext;
}
namespace torvek2::dialogue_binding {
class DialogueBindingSession;
}

namespace torvek2::direct_dialogue_request {

inline constexpr std::string_view SOURCE_REF = "data/r6-direct-dialogue/request-contract.json";
inline constexpr std::string_view COMPONENT_SOURCE = "current_owned_SingularEntity_DialogueActionComponent";
inline constexpr std::string_view OPERANDS_SOURCE = "current_declared_dialogue_action_operands";
inline constexpr std::string_view REQUEST_SOURCE = "current owned dialogue request and exact UI SelectIndex";
inline constexpr std::string_view NATIVE_EFFECT_BASIS = "pinned_IsAchieved_GetGoal_IsStackableObjective_and_current_vtable_data_owner";

inline constexpr std::string_view COMPONENT_SOURCE_CHANGED = "direct_request_component_source_revision_changed";
inline constexpr std::string_view COMPONENT_ROOT_CHANGED = "direct_request_component_root_shape_changed";
// The client's type definition index of the dialogue action component.
inline constexpr std::int64_t ACTION_COMPONENT_TYPE = 29178;

inline constexpr std::string_view COMPONENT_REQUIRED = "current_owned_dialogue_request_component_required";
inline constexpr std::string_view IN_FLIGHT = "current_dialogue_request_already_in_flight";
inline constexpr std::string_view STRUCTURE_REQUIRED = "current_direct_action_structure_required";
inline constexpr std::string_view STRUCTURE_INCOMPLETE = "current_direct_action_structure_incomplete";
inline constexpr std::string_view STRUCTURE_CHANGED = "player_replicated_direct_action_structure_changed";
inline constexpr std::string_view DESCRIPTOR_REQUIRED = "one_current_affirmative_dialogue_descriptor_required";
inline constexpr std::string_view EVENT_MISMATCH = "current_callback_EventId_SelectIndex_mismatch";
inline constexpr std::string_view WAITING_INSTANCE_REQUIRED = "current_waiting_instance_identity_required";
inline constexpr std::string_view NO_DUPLICATE = "direct_dialogue_request_pending_no_duplicate";
inline constexpr std::string_view PROBE_SCOPE_CHANGED = "pending_direct_dialogue_probe_scope_changed";

inline constexpr std::string_view SCOPE_CHANGED = "direct_dialogue_pending_scope_or_source_changed";
inline constexpr std::string_view PROBE_ONLY = "direct_dialogue_probe_is_not_a_selection_request";
inline constexpr std::string_view DISPATCH_MISSING = "direct_dialogue_request_dispatch_evidence_missing";
inline constexpr std::string_view DISPATCH_TARGET_CHANGED = "direct_dialogue_request_dispatch_target_changed";
inline constexpr std::string_view NOT_ATTEMPTED = "direct_dialogue_request_not_actually_attempted";
inline constexpr std::string_view DISPATCH_TIME_MISSING = "direct_dialogue_request_dispatch_time_missing";
inline constexpr std::string_view OBSERVATION_TIME_INVALID = "direct_dialogue_current_observation_time_missing_or_invalid";
inline constexpr std::string_view QUEST_READ_FAILED = "direct_dialogue_current_quest_read_failed";
inline constexpr std::string_view AWAITING_EFFECT = "direct_dialogue_request_awaiting_exact_typed_goal_effect";

// The request contract below `data_root`, loaded on first use and kept.
const nlohmann::json& request_source(const std::filesystem::path& data_root);

// The character's own record of a selection request in flight, read on the
// caller's open dialogue session for its active character context: the
// singular entity's dialogue action component and its requested index (-1:
// none). The reads join the session's watch list; the caller runs its final
// stability check afterwards. Value errors with the reasons above.
nlohmann::json observe_direct_request_component(dialogue_binding::DialogueBindingSession& session,
                                                const mini_torvek::CharacterContext& context);

// Whether an operand structure was read whole: at most 128 rows and depth
// 16, every row decoded with nothing missing or unread, and every present
// branch read too.
bool complete_action_structure(const nlohmann::json& structure);

// The build result {request_binding, target_id, selection, missing} for an
// accept or report node without an action owner; `pending` (null: none) is
// the executor's pending input record. The request contract, the dialogue
// rules and the UI map are those below `data_root`.
nlohmann::json build_direct_dialogue_request(const std::filesystem::path& data_root, const nlohmann::json& dialogue,
                                             const nlohmann::json& frame, const nlohmann::json& node, const nlohmann::json& current_ui,
                                             const nlohmann::json& pending);

// The reconciliation {status, retry_allowed, quest_effect_verified, reason,
// effect_evidence} of the request `receipt` holds (a pending input record,
// or a planner receipt) against the tick's snapshot, under the request
// contract below `data_root`.
nlohmann::json reconcile_direct_dialogue_request(const std::filesystem::path& data_root, const nlohmann::json& node,
                                                 const nlohmann::json& snapshot, const nlohmann::json& receipt);

}  // namespace torvek2::direct_dialogue_request
