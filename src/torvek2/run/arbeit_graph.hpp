#pragma once
// Turns every part-time job quest of the engine's catalog into one graph of
// guarded operation nodes, the unit the graph executor runs: a fixed
// acceptance prefix, one node per objective of every step followed by a step
// gate, and a reward and completion suffix. Compilation invents no game
// logic: an objective's kind only names its operation, the order of
// objectives inside a step decides nothing (the executor picks the one the
// game names active), and every node keeps the source reference it came from.
//
// Records are JSON values keyed as the journal keys them. Threads: pure
// functions, except load_catalog, which reads the catalog file afresh.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view CATALOG_FILE = "data/arbeit-catalog.json";
inline constexpr std::string_view GRAPH_SCHEMA = "torvek.arbeit-graph.v1";
inline constexpr std::string_view GRAPHS_SCHEMA = "torvek.arbeit-graphs.v1";

inline constexpr std::string_view MSG_DUPLICATE_QUEST_IDS = "Duplicate quest IDs in source catalog";
inline constexpr std::string_view MSG_DUPLICATE_NODE_ID = "Duplicate node id";
inline constexpr std::string_view MSG_OBJECTIVE_OMITTED = "Objective omitted from compiled graph";
inline constexpr std::string_view MSG_SOURCE_FREE_NODE = "Source-free graph node";

// The operation an objective kind names; `objective.unresolved` for any
// kind outside the table.
std::string hint_operation(std::string_view kind);

// The catalog under the engine's data root, read afresh on every call.
nlohmann::json load_catalog(const std::filesystem::path& root);

// SHA-256 (64 lower-case hex digits) of the value as JSON with sorted keys,
// ", " and ": " separators and non-ASCII characters kept.
std::string digest(const nlohmann::json& value);

// One quest's graph; the same definition always gives the same graph.
nlohmann::json compile_quest(const nlohmann::json& quest);
// Every quest of the catalog; std::invalid_argument MSG_DUPLICATE_QUEST_IDS
// when two share an id.
nlohmann::json compile_all(const nlohmann::json& catalog);

struct PlannerResult;
struct SnapshotSections;  // records/snapshot_sections.hpp

// What a planner plans on: one node of the graph, the observation snapshot
// and the receipt of the node's pending input (null for none), and the
// snapshot's sections when the executor accepted it (null otherwise).
struct PlanRequest {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    const nlohmann::json& receipt;
    const SnapshotSections* sections = nullptr;
};
// Plans one node; answers the planner's result (records/planner_result.hpp).
using NodePlanner = std::function<PlannerResult(const PlanRequest& request)>;

// Runs every node through `planner` on an empty snapshot and no receipt to
// prove nothing plans an input or a completion without evidence.
// std::invalid_argument for a repeated node id, an omitted objective or a
// node without sources.
nlohmann::json audit(const nlohmann::json& bundle, const NodePlanner& planner);

}  // namespace torvek2
