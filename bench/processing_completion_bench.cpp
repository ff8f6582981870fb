// Processing completion against the bare count it decides from, in the same
// run: `plan_processing_completion` proving a collect-all over a works read
// of 40 rows at 8 facilities (the owned work gone, one batch more in the
// bag, the goal still short), against building the (work name, facility
// name) → count map of the same 40 rows. The world is the shipped one
// (recipe food-01 of the shipped processing recipe bindings).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/processing_plan_states.hpp"
#include "torvek2/planners/processing_completion.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

namespace fq = fixtures::quest_core;
namespace pc = torvek2::processing_completion;
using json = nlohmann::json;

// 40 rows of other works at 8 facilities (the owned one's included).
json other_works() {
    json rows = json::array();
    for (int i = 0; i < 40; ++i) {
        const std::string facility = i % 8 == 0 ? fq::PROCESSING_PLAN_FACILITY : "시설 " + std::to_string(i % 8);
        rows.push_back(fq::processing_plan_work("작업 " + std::to_string(i), 1 + i % 3, facility));
    }
    return rows;
}

struct CompletionCase {
    torvek2::paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const std::filesystem::path data_root = TORVEK_BIN_DIR;  // the root the planner is handed
    base::VirtualClock clock;
    json node = fq::processing_plan_node();
    json snapshot;
    json receipt;

    CompletionCase() {
        const json screen = {{"confirmed", true}, {"source_bound", true}};
        const json others = other_works();
        json with_own = others;
        with_own.push_back(fq::processing_plan_work(fq::PROCESSING_PLAN_RECIPE, 1));
        const json registration = fq::processing_plan_registration(others);
        const json own = json::array({fq::processing_plan_row(fq::PROCESSING_PLAN_RECIPE, true)});
        const json ready = pc::prepare_processing_collection(data_root, node, fq::processing_plan_tick(5, screen, registration, with_own, own, 3),
                                                             registration, clock);
        if (ready.value("status", "") != "ready") throw std::runtime_error("bench collection is not ready: " + ready.dump());
        receipt = registration;
        receipt["phase"] = "alter.collect";
        receipt["observed_at"] = fq::processing_plan_at(6);
        receipt["child_receipt"]["collection_baseline"] = ready["collection_baseline"];
        // As the native planner writes a collect receipt: the registration
        // baseline's list is summarised, the collection baseline keeps one.
        json& registered = receipt["child_receipt"]["registration_baseline"];
        registered["multiset_summary"] = pc::work_list_summary(registered["multiset"]);
        registered.erase("multiset");
        snapshot = fq::processing_plan_tick(8, screen, receipt, others, json::array(), 4, "facility_list");
        json objective = fq::processing_plan_provenance(8);
        objective.update(fq::processing_plan_scope());
        objective.update({{"objective_index", 0}, {"complete", false}, {"confirmed", true}, {"semantics", "current_quest_objective_native_IsAchieved"}});
        snapshot["objective_evidence"] = json::array({objective});
        const json check = pc::plan_processing_completion(data_root, node, snapshot, receipt, nullptr, clock);
        if (check.value("reason", "") != pc::R_STILL_SHORT) throw std::runtime_error("bench collection is not proven: " + check.dump());
    }
};

const CompletionCase& completion_case() {
    static const CompletionCase c;
    return c;
}

void plan_completion(benchmark::State& state) {
    const CompletionCase& c = completion_case();
    base::VirtualClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(pc::plan_processing_completion(c.data_root, c.node, c.snapshot, c.receipt, nullptr, clock));
}

void bare_work_counts(benchmark::State& state) {
    const json& rows = completion_case().snapshot["native_processing"]["work_multiset"];
    for (auto _ : state) {
        std::map<std::pair<std::string, std::string>, std::int64_t> counts;
        for (const json& row : rows) {
            counts[{row["name"].get<std::string>(), row["facility"].get<std::string>()}] += row["count"].get<std::int64_t>();
        }
        benchmark::DoNotOptimize(counts);
    }
}

BENCHMARK(plan_completion)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_work_counts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
