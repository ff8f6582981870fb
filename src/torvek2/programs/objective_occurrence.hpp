#pragma once
// Whether an objective record belongs to the quest occurrence the game shows
// as current now: the typed quest observation confirms the current quest
// instance (quest id, positive instance id, positive accept time, step id and
// index, the game process start time) from the game's current root, freshly,
// for this session and character, and the record names that occurrence and
// the node's objective. Planners bind nodes with it; observers use it to
// tell a current goal's typed reference from a stale one.
//
// Threads: pure functions over their arguments and the loaded source schema.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::objective_occurrence {

inline constexpr std::string_view OCCURRENCE_FIELDS[] = {"quest_id", "instance_id", "accept_time", "process_started_at"};
inline constexpr std::string_view CURRENT_QUEST_SOURCE = "current-root-typed-quest-collections";

// Whether `proof` belongs to the current owned step of `node`; with a
// receipt, also to the occurrence and objective its scopes name.
bool current_objective_occurrence(const nlohmann::json& proof, const nlohmann::json& snapshot, const nlohmann::json& node,
                                  const nlohmann::json& receipt, base::Clock& clock = base::system_clock());

// The snapshot's current quest when it is confirmed, fresh and whole (the
// first half of the check above), else null; a caller that checks many
// records of one snapshot asks once and passes it to `occurrence_of`.
const nlohmann::json* current_quest(const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());
// The second half: `proof` against a current quest `current_quest` gave.
bool occurrence_of(const nlohmann::json& proof, const nlohmann::json& current, const nlohmann::json& snapshot, const nlohmann::json& node,
                   const nlohmann::json& receipt, base::Clock& clock = base::system_clock());

// Whether a record's `source_version` names the client build of the loaded
// source schema below `data_root` (both digests); without a root, of the
// process-wide one.
bool current_source_version(const std::filesystem::path& data_root, const nlohmann::json& version);

}  // namespace torvek2::objective_occurrence
