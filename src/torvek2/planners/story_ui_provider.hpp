#pragma once
// What the planners make of the story observer's reads
// (observers/story_ui_observer.hpp): the current story UI read bound to the
// node's objective, with the inventory navigated toward the quest fake
// item's row; the pointer guard of the story family; and the per-tick
// provider that turns a present record into the proposal of its stage and
// an absent one into the close check. The observer reads and records; the
// binding, the navigation step and the proposal are decided here.
//
// Threads: a read belongs to the thread of its session; the provider keeps
// nothing between calls.

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/story_ui_observer.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
}  // namespace torvek2
namespace torvek2::inventory_entry {
class InventoryEntryView;  // observers/story_inventory_entry.hpp
}

namespace torvek2::story_ui {

// The current story UI record for the frame's `story_ui_node`
// (StoryUISession::observe_story_ui): an inventory window's record
// navigated toward the fake item's row (inventory_navigation), then
// stamped, and a present record bound to the node's current objective
// (bind_story_target; its refusals fail the read) before the character
// root and every guarded range are read again.
nlohmann::json current_story_ui(StoryUISession& session, const nlohmann::json& frame);

// The open inventory window `ui` read through `view`
// (InventoryEntryView::inventory_window) and navigated toward the row of
// the fake item `item_id` (inventory_navigation::navigate_inventory).
nlohmann::json inventory_entry_record(inventory_entry::InventoryEntryView& view, std::uint64_t ui, const nlohmann::json& frame, std::int32_t item_id);

// The pointer guard's scene reader for bindings of the "story-ui" kind:
// the same scene read again on the guard's own session (a StoryScene) and
// bound again, its target still the bound stage's control. Returns
// (candidate, record). MemoryValueError MSG_WRONG_GUARD or
// MSG_NODE_CHANGED; MapReadPending MSG_STAGE_CHANGED; the read's and the
// binding's own refusals.
PointerScene story_ui_scene_reader(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding,
                                   const nlohmann::json& frame);

// The pointer guard of the story family: StoryScene sessions and the scene
// reader above.
quest_ui_actions::PointerGuard story_pointer_guard(quest_ui_actions::PointerFrameProvider frame_provider, StorySessionFactory sessions = {});

// The opt-in story provider of the per-tick snapshot, for nodes of
// `objective.read_story` and `objective.use_quest_item`. One call opens one
// session (none while disabled or for another operation), reads the current
// story UI and hands a present record to the proposal builder, an absent
// one to the close check. It never raises for a failed read: every reason
// goes to `missing`. It keeps nothing between calls.
class StoryUIProvider {
public:
    explicit StoryUIProvider(bool enabled = false, StorySessionFactory session_factory = {});

    // {action_proposals, ui_effect_proofs, interaction_adoptions,
    // current_story_ui, missing, read_attempted, game_inputs}. Writes
    // `story_ui_node`, `now` and the snapshot's ownership records into
    // `frame`, which the pointer guard later copies.
    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const nlohmann::json& snapshot,
                              nlohmann::json& frame) const;

private:
    bool enabled_;
    StorySessionFactory factory_;
};

}  // namespace torvek2::story_ui
