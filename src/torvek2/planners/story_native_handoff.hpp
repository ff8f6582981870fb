#pragma once
// The story box the game opened after the engine's own quest auto-play
// request, taken as intermediate evidence that the request took effect.
//
// When the node's pending input is a sent, unsettled quest-instance
// auto-play request for this story objective, the game's current auto-play
// targets this occurrence, the story box was observed after the request and
// belongs to this objective, and the story proposal the observers built is
// exactly the one the story binding would build, the operation planner may
// record an adoption proof for the pending request and go on with the first
// story input. The handoff never sends, never changes the pending input and
// never says that the objective or the quest progressed.
//
// Threads: a pure function of its arguments (and the loaded data files).

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/planner_result.hpp"

namespace torvek2::story_native_handoff {

// The adoption (its proof the row of the story box with `confirmed`, `intermediate_only`,
// `native_intent_adopted` true and `objective_completion_inferred`,
// `quest_completion_inferred` false); nothing for any mismatch or failure
// (it never raises). Records are fresh against the snapshot's `now`, else
// against `clock` (the session's, as for every other planner). The story
// file and the story pins are those below `data_root`.
std::optional<StoryAdoption> current_story_adoption(const std::filesystem::path& data_root, const nlohmann::json& node,
                                                    const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                                    const nlohmann::json& proposal, base::Clock& clock = base::system_clock());

}  // namespace torvek2::story_native_handoff
