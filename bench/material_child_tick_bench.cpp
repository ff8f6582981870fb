// One parent tick of a quest run whose crafting node is short of 목재 while
// the material child is open and waiting (the supply's scope check, the
// child's own tick and journal save, then the parent's save), against one
// plain tick of the same node without a supply, in the same run: the same
// scripted observation, a planner that waits, one journal save. Journals
// live in a temporary folder and are synced as in a live run; the counter
// `synced_writes_per_tick` counts the journal saves of parent and child.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/quest_core/material_run.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/planners/material_execution.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using json = nlohmann::json;
using namespace fixtures::quest_core;

struct MaterialBenchRun {
    explicit MaterialBenchRun(bool supply) {
        hooks.material = torvek2::material_execution::material_runs(
            [](const json&, const json& snapshot, const json&, const json&, const json&) { return material_run_field_returned(snapshot); });
        seed_material_run(dir / "arbeit-q7001.json", clock, hooks);
        run = std::make_unique<torvek2::GraphExecutor>(material_run_graph(), dir / "arbeit-q7001.json", torvek2::MODE_LIVE, true, clock, hooks);
        run->start(true);
        // Every plan waits; only the first, with a supply, is a shortage.
        planner.fallback = [](const json&, const json&, const json&) { return waiting("scripted_wait"); };
        if (supply) {
            planner.push(waiting("craft_material_bag_shortage:목재"));
            tick();  // the supply starts
            tick();  // the field is proven: the child is due
            tick();  // the child opens and waits
            if (!run->record().at("material_supply").is_object() || run->record().at("status") != "waiting") {
                throw std::runtime_error("material bench setup: " + run->report().dump());
            }
        }
    }
    json tick() {
        clock.advance(std::chrono::seconds(1));
        observer.push(material_run_snapshot(clock, sequence++));
        return run->tick(observer, port, planner.planner());
    }
    std::int64_t saves() const {
        std::int64_t n = run->save_count();
        if (const torvek2::GraphExecutor* child = run->open_material_child()) n += child->save_count();
        return n;
    }

    torvek2::paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    fixtures::TempDir dir;
    base::VirtualClock clock{material_run_start(), false};
    torvek2::ExecutorHooks hooks;
    ScriptedObserver observer{clock};
    RecordingPort port;
    ScriptedPlanner planner;
    std::unique_ptr<torvek2::GraphExecutor> run;
    std::int64_t sequence = 1;
};

void measure(benchmark::State& state, bool supply) {
    MaterialBenchRun r(supply);
    const torvek2::NodePlanner planner = r.planner.planner();
    const std::int64_t saves = r.saves();
    for (auto _ : state) {
        state.PauseTiming();
        r.clock.advance(std::chrono::seconds(1));
        r.observer.push(material_run_snapshot(r.clock, r.sequence++));
        r.planner.calls.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(r.run->tick(r.observer, r.port, planner));
    }
    if (supply && !r.run->record().at("material_supply").is_object()) state.SkipWithError("the supply ended");
    state.counters["synced_writes_per_tick"] = static_cast<double>(r.saves() - saves) / static_cast<double>(state.iterations());
}

void parent_tick_with_open_child(benchmark::State& state) { measure(state, true); }
void plain_tick_without_supply(benchmark::State& state) { measure(state, false); }

BENCHMARK(parent_tick_with_open_child)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_tick_without_supply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
