#pragma once
// What the operation planner can act on from a current story screen record,
// kept apart from quest success. For one node of `objective.read_story` or
// `objective.use_quest_item`:
// - bind_story_target ties the screen on display to the node's one current
//   objective occurrence: only under the engine's continuous input lease,
//   with no foreign input pending, and only when the content is proven the
//   objective's (the definition's literal pages, or server pages adopted
//   through the engine's own earlier auto-play request; the card or
//   inventory entry showing the exact quest fake item);
// - build_story_proposal makes the one guarded pointer input of the screen's
//   current stage with the UI effect it must produce;
// - absent_story_effect and item_entry_effect confirm a close by a later,
//   rooted absence and an opening by a later appearance.
//
// Every proof made here is a UI-state effect of one input; none says that
// the objective or the quest is complete. Nothing here reads the game: all
// inputs are records already in the frame.
//
// Value errors are MemoryValueError, observe-again MapReadPending.
//
// Threads: pure functions (the data files they read are loaded once).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/story_ui_observer.hpp"

namespace torvek2::story_ui {

inline constexpr std::string_view STORY_DATA_TYPE = "MM.QDBL.CodeGenerated.ReadStoryBoxQuestObjectiveData";
inline constexpr std::string_view STORY_ENTRY_TYPE = "MM.QDBL.CodeGenerated.StoryBoxData";
inline constexpr std::string_view GUARD_KIND = "story-ui";
inline constexpr std::string_view ADOPTION_BASIS = "explicit_current_input_lease_and_selected_goal_exact_source_definition";
inline constexpr std::string_view OWNERSHIP_SCOPE = "requested_goal_to_current_UI_content_only";
inline constexpr std::string_view SAFE_RECT_FORMAT = "physical-client-xywh";

inline constexpr std::string_view KIND_CONTENT = "current_story_content_match";
inline constexpr std::string_view KIND_SERVER_PAGES = "current_story_server_pages_adoption";
inline constexpr std::string_view KIND_CARD = "current_fake_item_card_match";
inline constexpr std::string_view KIND_ENTRY = "current_fake_item_inventory_entry";

inline constexpr std::string_view INVENTORY_UI_KIND = "quest_fake_item_inventory";
inline constexpr std::string_view HUD_UI_KIND = "inventory_hud_entry";

// Value errors.
inline constexpr std::string_view MSG_OPTIONAL_PRESENCE = "current source Optional presence unavailable";
inline constexpr std::string_view MSG_OPTIONAL_ARGUMENT = "current Optional argument changed";
inline constexpr std::string_view MSG_LIST = "current StoryBoxList unavailable";
inline constexpr std::string_view MSG_ENTRY_TYPE = "current StoryBoxData type changed";
inline constexpr std::string_view MSG_LITERAL = "current story literal text unavailable";
inline constexpr std::string_view MSG_INTERVAL = "current story interval invalid";
inline constexpr std::string_view MSG_INTERVAL_SINGLE = "current story interval outside Single";
inline constexpr std::string_view MSG_UNVERIFIED = "current story source/time/owner unverified";
inline constexpr std::string_view MSG_NAVIGATION_OVERWRITES = "inventory navigation overwrites current UI identity";
inline constexpr std::string_view MSG_NAVIGATION_CRITERIA = "current inventory navigation effect criteria required";
inline constexpr std::string_view MSG_NAVIGATION_BASELINE = "inventory navigation changed-field baseline differs";
inline constexpr std::string_view MSG_NAVIGATION_ROOT = "current inventory navigation root required";
inline constexpr std::string_view MSG_NAVIGATION_EXPECTED_ROOT = "inventory navigation expected root differs from current source";
inline constexpr std::string_view MSG_SAFE_RECT = "current story safe rectangle required";

// Observe again.
inline constexpr std::string_view MSG_TOKEN = "story_localization_token_to_current_page_resolution_required";
inline constexpr std::string_view MSG_LEASE = "current_story_input_lease_required";
inline constexpr std::string_view MSG_UNKNOWN_PENDING = "unknown_or_foreign_pending_input_prevents_story_adoption";
inline constexpr std::string_view MSG_FOREIGN_PENDING = "foreign_pending_input_prevents_story_adoption";
inline constexpr std::string_view MSG_FOREIGN_RECEIPT = "foreign_planner_receipt_prevents_story_adoption";
inline constexpr std::string_view MSG_ABSENT = "current_story_or_item_card_absent";
inline constexpr std::string_view MSG_STORY_REQUIRED = "current matching StoryBox UI required";
inline constexpr std::string_view MSG_PAGES_DIFFER = "current_story_pages_do_not_exactly_match_selected_definition";
inline constexpr std::string_view MSG_ITEM_UI_REQUIRED = "current exact quest fake item card or inventory entry required";
inline constexpr std::string_view MSG_UNIQUE_NAME = "current_fake_item_card_has_no_unique_name_binding";
inline constexpr std::string_view MSG_NO_RESEND = "pending_story_input_actual_ui_or_goal_changed_no_resend";
inline constexpr std::string_view MSG_NAVIGATION_NO_RESEND = "pending_inventory_navigation_root_changed_no_resend";

// current_program, and the refusals MSG_ONE_PROGRAM, MSG_DEFINITION_INCOMPLETE
// and MSG_CARD_MISMATCH it shares with the story observer:
// observers/story_ui_observer.hpp.

// (has a value, value) of an optional value row whose wrapped type code
// must be `code` (14 string, 13 double).
std::pair<bool, nlohmann::json> optional(const nlohmann::json& row, int code);

// A page of the definition carries a localization token: its literal text
// is then not the page text (MSG_TOKEN).
class StoryTokenPending : public mini_torvek::MapReadPending {
public:
    StoryTokenPending() : mini_torvek::MapReadPending(std::string(MSG_TOKEN)) {}
};

// The literal pages {content, stay_interval (single float or null)} of a
// story objective program's StoryBoxList; StoryTokenPending when a page
// carries a localization token.
nlohmann::json definition_pages(const nlohmann::json& program);

// The bound record of a present story, card or entry record; server pages
// are adopted under the pins below `data_root`.
nlohmann::json bind_story_target(const std::filesystem::path& data_root, const nlohmann::json& record, const nlohmann::json& frame,
                                 const nlohmann::json& node);

// {action_proposals, ui_effect_proofs, current_story_ui,
// interaction_adoptions (only with an action), missing}, bound as above.
nlohmann::json build_story_proposal(const std::filesystem::path& data_root, const nlohmann::json& record, const nlohmann::json& frame,
                                    const nlohmann::json& node);

// Zero or one proof that a sent close click closed the story box; the
// node's program is read as current_program reads it, below `data_root`.
nlohmann::json absent_story_effect(const std::filesystem::path& data_root, const nlohmann::json& record, const nlohmann::json& frame,
                                   const nlohmann::json& node);

// Zero or one proof that a sent HUD, navigation or row input opened what it
// was meant to; `fields` are the record's observed fields. Below
// `data_root`, as absent_story_effect.
nlohmann::json item_entry_effect(const std::filesystem::path& data_root, const nlohmann::json& record, const nlohmann::json& frame,
                                 const nlohmann::json& node, const nlohmann::json& fields);

// The observed fields of a present record (for the state proof).
nlohmann::json observed_fields(const nlohmann::json& record, const nlohmann::json& program);

}  // namespace torvek2::story_ui
