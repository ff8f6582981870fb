#pragma once
// Which native gathering route serves a `life.gather` node. The join goes
// only through the current typed objective program of the running client:
// its `GatherableName` operand, an exact GatherableSheetId of the game's
// gatherable table, is looked up in the shipped route bindings, which map
// sheet ids to the routes of the authored selection tapes. A display name, a
// goal count, an inventory amount or a saved route never binds a node, and a
// binding says nothing about completion.
//
// The route bindings file also pins the client's gatherable and fishery
// tables (`client_revision_checks`) and carries the source references every
// gathering record repeats.
//
// Threads: the bindings file is parsed once per data root and kept (the
// root document cache's lock); everything else is pure.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2 {

inline constexpr std::string_view ROUTE_BINDINGS_FILE = "data/r3-life-selection/route-bindings.json";
inline constexpr std::string_view GATHER_OBJECTIVE_TYPE = "MM.QDBL.CodeGenerated.GatheringSuccessQuestObjectiveData";
inline constexpr std::string_view GATHER_BINDING_REFUSED = "current_typed_gather_objective_to_native_route_binding:";

// The route bindings file: `metadata_sha256`, `client_revision_checks`,
// `client_revision_sha256`, `bindings` (`route_id`, `sheet_id_type`,
// `selected_sheet_id`) and `source_refs`, as kept for `data_root` (the
// reference stays valid for the process). std::invalid_argument
// "life_route_bindings_invalid" when one of those keys is missing or of
// another kind; the read's own errors pass through.
const nlohmann::json& selection_bindings(const std::filesystem::path& data_root);

// The binding record of `node` in `snapshot`; `receipt` is the pending
// planner receipt (null when there is none). A mismatch never raises: the
// record has `ready` and `confirmed` false and one reason in `missing`,
// prefixed with GATHER_BINDING_REFUSED. The schema and the route bindings
// are those below `data_root`; one without the gathering objective's typed
// getter, or a broken bindings file, raises std::invalid_argument.
nlohmann::json bind_native_gather_objective(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                            base::Clock& clock = base::system_clock());

// The one binding row of `route_id`, or null when there is none or more
// than one.
const nlohmann::json* route_binding_row(const nlohmann::json& bindings, std::string_view route_id);

}  // namespace torvek2
