#pragma once
// The character's own NPC dialogue: the rules document it is read under,
// the check of the client's static quest name table, and the pure checks
// over one dialogue snapshot (read through the character's own dialogue
// player and its replicated twin): whether the read is stable, current, of
// this character and process, settled, with both sides agreeing; whether
// every condition is of a kind this program understands; which replicated
// selection the one on-screen keyword button invokes; and the revisions
// that make a pressed selection's progress visible. A changed dialogue is
// UI progress only, never quest progress, and a dialogue id is never taken
// for a quest identity: which quest a dialogue serves is decided by the
// ownership joins.
//
// Threads: the rules document is loaded once per data root under the root
// document cache's lock; everything else is pure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/dialogue_binding_types.hpp"

namespace mini_torvek {
struct CharacterContext;
}

namespace torvek2::dialogue_binding {

inline constexpr std::string_view RULES_REF = "data/arbeit-dialogue-binding.json";
inline constexpr std::string_view DIRECT_SOURCE_REF = "data/direct-dialogue-source.json";
inline constexpr std::string_view SOURCE = "current-owned-dialogue-roots";

// The four condition kinds whose payload names a quest; the last two also
// name a step and an objective.
inline constexpr std::string_view QUEST_ACCEPTABLE = "QuestAcceptableDialogueConditionData";
inline constexpr std::string_view WAITING_FOR_ACHIEVE = "QuestObjectiveWaitingForAchieveDialogueConditionData";
inline constexpr std::string_view SUPPORTED_CONDITIONS[] = {"ArbeitReceivingDialogueConditionData", QUEST_ACCEPTABLE,
                                                            "QuestObjectiveInProgressDialogueConditionData",
                                                            WAITING_FOR_ACHIEVE};

inline constexpr std::string_view STABLE_REQUIRED = "stable_current_owned_dialogue_required";
inline constexpr std::string_view CHARACTER_MISMATCH = "dialogue_character_mismatch";
inline constexpr std::string_view PROCESS_MISMATCH = "dialogue_process_mismatch";
inline constexpr std::string_view NOT_CURRENT = "dialogue_read_not_current";
inline constexpr std::string_view NOT_PRESENT = "current_dialogue_not_present";
inline constexpr std::string_view NOT_SETTLED = "current_dialogue_not_settled";
inline constexpr std::string_view INDEX_MISMATCH = "player_replicated_dialogue_index_mismatch";
inline constexpr std::string_view PLAY_DATA_MISMATCH = "player_replicated_play_data_mismatch";
inline constexpr std::string_view NPC_MISMATCH = "current_dialogue_npc_mismatch";
inline constexpr std::string_view TARGET_MISMATCH = "player_replicated_target_object_mismatch";
inline constexpr std::string_view CONDITIONS_MISSING = "dialogue_conditions_current_list_missing";
inline constexpr std::string_view CONDITION_UNSUPPORTED = "dialogue_condition_unsupported:";
inline constexpr std::string_view CONDITION_PAYLOAD_MISSING = "dialogue_condition_payload_missing:";
inline constexpr std::string_view PROMPT_TYPE_MISMATCH = "ui_replicated_prompt_type_mismatch";
inline constexpr std::string_view PROMPT_COUNT_MISMATCH = "ui_replicated_prompt_count_mismatch";
inline constexpr std::string_view PROMPT_ORDER_MISMATCH = "ui_replicated_prompt_order_mismatch";
inline constexpr std::string_view DESCRIPTOR_NOT_UNIQUE = "current_keyword_name_descriptor_not_unique";
inline constexpr std::string_view SELECTION_INDEX_INVALID = "current_keyword_selection_index_invalid";
inline constexpr std::string_view KEYWORD_DISABLED = "current_keyword_disabled";
inline constexpr std::string_view CALLBACK_MISSING = "current_keyword_callback_missing";
inline constexpr std::string_view PROGRESS_PHASE = "dialogue_selection_progress";

inline constexpr std::string_view MSG_SOURCE_REVISIONS = "Dialogue source and transport revisions differ";
inline constexpr std::string_view MSG_DIRECT_SOURCE_REVISIONS = "Direct dialogue source and transport revisions differ";
inline constexpr std::string_view MSG_AMBIGUOUS_TYPE = "Ambiguous dialogue type ";
inline constexpr std::string_view MSG_AMBIGUOUS_DIRECT_TYPE = "Ambiguous direct dialogue type ";
inline constexpr std::string_view MSG_FIELD_NOT_DECLARED = "Dialogue field not declared ";
inline constexpr std::string_view MSG_UNEXPECTED_REFERENCE = "Unexpected dialogue reference ";
inline constexpr std::string_view MSG_UNEXPECTED_PRIMITIVE = "Unexpected primitive dialogue field ";
inline constexpr std::string_view MSG_PRESENCE_TYPE = "Replicated dialogue presence type changed";
inline constexpr std::string_view MSG_PROMPT_COLLECTION = "Dialogue prompt collection type changed";
inline constexpr std::string_view MSG_PROMPT_BASE = "Dialogue prompt list base unavailable";
inline constexpr std::string_view MSG_PROMPT_FIELDS = "Dialogue prompt list fields changed";
inline constexpr std::string_view MSG_PROMPT_BOUND = "Dialogue prompt list exceeds bound";
inline constexpr std::string_view MSG_PROMPT_TRUNCATED = "Dialogue prompt list truncated";
inline constexpr std::string_view MSG_SELECTION_BOOLEAN = "Invalid current selection boolean";
inline constexpr std::string_view MSG_SELECTION_TYPE = "Unknown current selection type";
inline constexpr std::string_view MSG_ROOTS_CHANGED = "Dialogue character roots changed during read";
inline constexpr std::string_view MSG_IDENTITY_CHANGED = "Dialogue character identity changed during read";
inline constexpr std::string_view MSG_PROMPT_CHANGED = "Dialogue prompt changed during read";

// The limits of one prompt list read.
inline constexpr int PROMPT_CLASS_WALK = 3;
inline constexpr std::int64_t PROMPT_LIMIT = 128;
inline constexpr std::uint64_t PROMPT_ARRAY_LIMIT = 4096;

// The dialogue binding document below `data_root`, loaded on first use and
// kept.
const nlohmann::json& dialogue_rules(const std::filesystem::path& data_root);
// The direct dialogue source document (further class shapes), likewise kept.
const nlohmann::json& direct_dialogue_source(const std::filesystem::path& data_root);


// The static name check of the binding document against the folder of the
// game executable `session` reads (DialogueBindingSession::verify_name_source).
nlohmann::json static_name_check(ui_layout_observer::CurrentUILayoutSession& session);

// The static name check of `binding` (the document's `static_name_binding`)
// against the client folder holding the game executable: `verified` only
// when the named range lies inside that folder, is within bounds, was read
// in full and hashes to `raw_sha256`. A path or range that is refused reads
// nothing; a file that cannot be read gives `missing` with the system's text.
nlohmann::json name_source_check(const nlohmann::json& binding, const std::filesystem::path& client_folder);

// What the dialogue's program is, without addresses, counts or times.
nlohmann::json dialogue_program_structure(const nlohmann::json& play_data);

// SHA-256 (lower-case hex) of the dialogue's UI state, and with
// `include_program` of its program structure too.
std::string dialogue_fingerprint(const nlohmann::json& snapshot, bool include_program = true);

// Why the snapshot may not serve the frame's tick (empty: it may).
std::vector<std::string> validate_current_dialogue(const nlohmann::json& snapshot, const nlohmann::json& frame);

// Conditions of a kind this program does not understand, or without the
// payload it needs. Such a condition is never taken as true or false.
std::vector<std::string> condition_support_gaps(const nlohmann::json& play_data);

// The replicated selection row the UI's keyword `descriptor` invokes, or
// null with the one reason (all condition reasons when there are any).
std::pair<nlohmann::json, std::vector<std::string>> bind_current_selection(const nlohmann::json& snapshot,
                                                                           const nlohmann::json& current_ui,
                                                                           const nlohmann::json& descriptor);

// The UI progress a pressed selection is expected to show.
nlohmann::json expected_dialogue_progress(const nlohmann::json& snapshot, const nlohmann::json& owner);
// The UI progress proof of the snapshot for the node's owner, or null when
// the snapshot is not this frame's stable owned read for that node.
nlohmann::json current_dialogue_effect(const nlohmann::json& snapshot, const nlohmann::json& frame,
                                       const nlohmann::json& node, const nlohmann::json& owner);

}  // namespace torvek2::dialogue_binding
