// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The synthetic side of the developer command line: `run` (the synthetic
// executor on a fixture scenario, with its journal) and `check` (the
// authored goal of the check quest and the catalog's counts). Kept apart
// from the live commands, whose executor interfaces share names with the
// synthetic adapters'.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvek2/dev/catalog.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_UNKNOWN_SCENARIO = "Unknown synthetic scenario";
inline constexpr std::string_view MSG_JOURNAL_EXISTS = "Journal exists; use --resume or select a new --journal";
inline constexpr std::int64_t CHECK_QUEST_ID = 7658096;

// A refusal the command line reports as a usage error (status 2).
class CommandUsageError : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

struct ScenarioRun {
    nlohmann::json document;  // the final checkpoint document
    bool complete = false;    // the executor ended `simulated_complete`
};

// Runs the fixture `scenario` of data/fixtures under `root` until its
// boundary, on a new journal, or (`resume`) on the checkpoint the journal
// holds. CommandUsageError MSG_UNKNOWN_SCENARIO for a scenario naming no
// fixture file, MSG_JOURNAL_EXISTS for a new run on an existing journal.
ScenarioRun run_scenario(const std::filesystem::path& root, const Catalog& catalog, const std::string& scenario,
                         const std::filesystem::path& journal, bool resume);

// The check summary, members in order: integrity, version, quests,
// gather_nodes, recipes, destinations, goal, transport. A definition that
// does not bind raises.
nlohmann::ordered_json check_summary(const Catalog& catalog, const std::string& version);

}  // namespace torvek2
