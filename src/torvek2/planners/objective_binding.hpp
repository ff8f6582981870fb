#pragma once
// Which objective observations belong to the quest occurrence this run owns.
// An occurrence is owned only when the typed quest observation confirms the
// current quest instance (quest id, positive instance id, positive accept
// time, step id and index, the game process start time) from the game's
// current root, freshly, for this session and character. The game's
// objective index comes only from the typed program; the quest list is
// display evidence and binds an objective only by its unique normalised
// description, never by position.
//
// Threads: pure functions; the pinned item identities are built once per
// process under a lock.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/programs/objective_occurrence.hpp"

namespace torvek2::objective_binding {

using objective_occurrence::CURRENT_QUEST_SOURCE;
using objective_occurrence::OCCURRENCE_FIELDS;
inline constexpr std::string_view NATIVE_SEMANTICS = "current_quest_objective_native_IsAchieved";
inline constexpr std::string_view NATIVE_BASIS = "pinned_IsAchieved_GetGoal_IsStackableObjective_and_current_vtable_data_owner";

// The text without markup tags ("<...>") and without any whitespace.
std::string normalized(std::string_view text);

// The occurrence and client-build checks live with the typed programs so
// that observers reach them too.
using objective_occurrence::current_objective_occurrence;
using objective_occurrence::current_source_version;

// The objective evidence of one tick: {objective_evidence, active_objectives,
// missing, inventory_hold_requests, supporting_objective_observations,
// current_hud_quest, current_quest}. `graph`: the compiled quest graph;
// `envelope`: the official quest-list read; `quest_state`: the typed quest
// observation; `now`: the tick's ISO time (null: the clock's). The catalog,
// the source schema and the item definitions are those below `data_root`.
nlohmann::json bind_objectives(const std::filesystem::path& data_root, const nlohmann::json& graph, const nlohmann::json& envelope, const nlohmann::json& character_id,
                               const nlohmann::json& session_id, const nlohmann::json& observation_id, const nlohmann::json& inventory,
                               const nlohmann::json& quest_state, const nlohmann::json& now, base::Clock& clock = base::system_clock());

// Whether a hold request is still exactly what binding built: the native
// goal, the owned occurrence and the pinned item identity below `data_root`.
// Refreshes nothing. The identities are read once per data root; a read
// failure raises and they are read again at the next use.
bool native_hold_request_verified(const std::filesystem::path& data_root, const nlohmann::json& request);

}  // namespace torvek2::objective_binding
