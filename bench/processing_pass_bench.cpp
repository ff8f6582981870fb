// One idle pass of the single-facility processing run on the fake game tool
// (the port's screen work left out): the facility's works read, the stock
// read, the goal arithmetic (requested jobs, fillable units) and the wait
// decision. Against, in the same run and on the same answers: the two bare
// connector reads (`altering_works`, `inventory`) a careful caller would
// make. Also reported: `plan_recipe_supply` over the shipped three-level
// recipe tree (metal-09 from metal-05 from iron ingots from ore).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/processing_stand_in.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/life/multi_processing_plan.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/life/processing_run.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/store/store.hpp"

namespace {

using nlohmann::json;

json recipe_of(const std::string& id) {
    for (const auto& row : mini_torvek::shared_catalog().processing_catalog().at("recipes")) {
        if (row.value("id", "") == id) return json::parse(row.dump());
    }
    return nullptr;
}

// The game tool answering three running works of the recipe and a stock of
// forty rows; the run record of a "runs" goal of 10 with 3 owned works.
struct IdleFacility {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
    json recipe = recipe_of("metal-01");
    IdleFacility() {
        json works = json::array(), stock = json::array();
        for (int i = 0; i < 3; ++i) {
            works.push_back({{"DisplayName", recipe["name"]}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false},
                             {"RemainingSeconds", 30 + i}});
        }
        for (int i = 0; i < 40; ++i) stock.push_back(fixtures::stock_row("재료 " + std::to_string(i), i + 1));
        stock.push_back(fixtures::stock_row("구리 원석", 9));
        desk.cli.live("get_altering_works", json{{"works", works}});
        desk.cli.live("get_items", json{{"items", stock}});
        desk.d.store.begin_run("processing", "bench", {{"target_collected", 2}, {"processing_owned", {{"metal-01", 3}}}});
    }
};

void BM_IdleProcessingPass(benchmark::State& state) {
    IdleFacility f;
    const mini_torvek::ProcessingRecipe target = mini_torvek::ProcessingRecipe::read(f.recipe);
    mini_torvek::life::SingleProcessingGoal goal(f.desk.d.service, target, mini_torvek::life::normalize_goal(10, "runs"));
    std::int64_t requested = 0;
    double wait = 0;
    for (auto _ : state) {
        const json rows = mini_torvek::life::works_for_group(f.desk.tool.altering_works().at("works"), "metal");
        mini_torvek::life::work_counts(rows);
        const json stock = f.desk.tool.inventory();
        const int free = std::max(0, 5 - static_cast<int>(rows.size()));
        requested = goal.requested_jobs(target, rows, free);
        benchmark::DoNotOptimize(mini_torvek::life::fillable_jobs(mini_torvek::ProcessingRecipe::read(f.recipe), static_cast<int>(requested), stock));
        wait = mini_torvek::life::processing_pass_wait(rows, 45).count();
    }
    if (requested != 2 || wait != 15.0) {
        state.SkipWithError(("requested " + std::to_string(requested) + " wait " + std::to_string(wait)).c_str());
    }
}
BENCHMARK(BM_IdleProcessingPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareWorksAndStockReads(benchmark::State& state) {
    IdleFacility f;
    std::size_t rows = 0;
    for (auto _ : state) {
        const json works = f.desk.tool.altering_works();
        const json stock = f.desk.tool.inventory();
        rows = works.at("works").size() + stock.size();
    }
    if (rows != 3 + 41) state.SkipWithError("unexpected answers");
}
BENCHMARK(BM_BareWorksAndStockReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreeLevelSupplyPlan(benchmark::State& state) {
    IdleFacility f;
    const mini_torvek::ProcessingRecipe target = mini_torvek::ProcessingRecipe::read(recipe_of("metal-09"));
    const mini_torvek::RuleSnapshotPtr rules = mini_torvek::execution_rules::snapshot();
    const json stock = json::array({fixtures::stock_row("은 원석", 1)});
    std::size_t stages = 0;
    for (auto _ : state) {
        const json plan = mini_torvek::life::plan_recipe_supply(*rules, target, stock, 4);
        stages = plan.at("stages").size();
    }
    if (stages < 3) state.SkipWithError(("stages " + std::to_string(stages)).c_str());
}
BENCHMARK(BM_ThreeLevelSupplyPlan)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
