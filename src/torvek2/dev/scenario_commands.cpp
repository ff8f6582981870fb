#include "torvek2/dev/scenario_commands.hpp"

#include <optional>

#include "base/json.hpp"
#include "torvek2/dev/engine.hpp"

namespace torvek2 {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace scenario_commands_detail {

std::size_t list_size(const json& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_array() ? it->size() : 0;
}

}  // namespace scenario_commands_detail

namespace sc = scenario_commands_detail;

ScenarioRun run_scenario(const fs::path& root, const Catalog& catalog, const std::string& scenario, const fs::path& journal, bool resume) {
    bool known = false;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / FIXTURE_FOLDER, ec)) {
        known = known || (entry.path().extension() == ".json" && entry.path().stem() == scenario && entry.is_regular_file());
    }
    if (!known) throw CommandUsageError(std::string(MSG_UNKNOWN_SCENARIO));
    std::optional<Executor> executor;
    if (resume) {
        executor.emplace(Executor::load(catalog, journal));
    } else {
        if (fs::exists(fs::symlink_status(journal))) throw CommandUsageError(std::string(MSG_JOURNAL_EXISTS));
        executor.emplace(catalog, base::read_json_file_strict(root / FIXTURE_FOLDER / (scenario + ".json")), journal);
    }
    ScenarioRun run;
    run.document = executor->run_until_boundary();
    run.complete = executor->status() == "simulated_complete";
    return run;
}

nlohmann::ordered_json check_summary(const Catalog& catalog, const std::string& version) {
    const json goal = compile_goal(catalog, CHECK_QUEST_ID);
    std::size_t gather_nodes = 0;
    const json& gather = catalog.gather();
    if (gather.contains("groups") && gather["groups"].is_array()) {
        for (const json& group : gather["groups"]) gather_nodes += sc::list_size(group, "nodes");
    }
    nlohmann::ordered_json summary;
    summary["integrity"] = "passed";
    summary["version"] = version;
    summary["quests"] = sc::list_size(catalog.quests(), "quests");
    summary["gather_nodes"] = gather_nodes;
    summary["recipes"] = sc::list_size(catalog.processing(), "recipes");
    summary["destinations"] = sc::list_size(catalog.movement(), "destinations");
    summary["goal"] = goal;
    summary["transport"] = "synthetic-only";
    return summary;
}

}  // namespace torvek2
