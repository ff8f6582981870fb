// One parent tick of a quest run whose crafting node is short of 목재 while
// the material child is open and waiting (the supply's scope check, the
// child's own tick and journal save, then the parent's save), against its
// bare path in the same run: the same scripted observation read once and
// the planner asked once (the child decides on the parent's snapshot), and
// the two synced atomic writes the contract makes, of records the size of
// the child's and the parent's as their journals write them. Beside them,
// one plain tick of the same node without a supply (one journal save).
// Journals live in a temporary folder and are synced as in a live run; the
// counter `synced_writes_per_tick` counts the journal saves of parent and
// child.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/quest_core/material_run.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/planners/material_execution.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using json = nlohmann::json;
using namespace fixtures::quest_core;

struct MaterialBenchRun {
    explicit MaterialBenchRun(bool supply) {
        hooks.material = torvek2::material_execution::material_runs(
            TORVEK_BIN_DIR,
            [](const json&, const json& snapshot, const json&, const json&, const json&) {
                return torvek2::PlannerResult::from_json(material_run_field_returned(snapshot));
            });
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
    // The next tick's observation, outside the timing.
    void next_observation(benchmark::State& state) {
        state.PauseTiming();
        clock.advance(std::chrono::seconds(1));
        observer.push(material_run_snapshot(clock, sequence++));
        planner.calls.clear();
        state.ResumeTiming();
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
        r.next_observation(state);
        benchmark::DoNotOptimize(r.run->tick(r.observer, r.port, planner));
    }
    if (supply && !r.run->record().at("material_supply").is_object()) state.SkipWithError("the supply ended");
    state.counters["synced_writes_per_tick"] = static_cast<double>(r.saves() - saves) / static_cast<double>(state.iterations());
}

void parent_tick_with_open_child(benchmark::State& state) { measure(state, true); }
void plain_tick_without_supply(benchmark::State& state) { measure(state, false); }

void bare_parent_and_child_writes(benchmark::State& state) {
    MaterialBenchRun r(true);
    const torvek2::NodePlanner planner = r.planner.planner();
    const torvek2::GraphExecutor* child = r.run->open_material_child();
    if (child == nullptr) {
        state.SkipWithError("no open child");
        return;
    }
    constexpr base::CanonicalStyle style{.compact = false, .ensure_ascii = false, .indent = 2};
    const std::string child_record = base::dump_canonical(child->record(), style);
    const std::string parent_record = base::dump_canonical(r.run->record(), style);
    const json node = r.run->current_node();
    base::AtomicWriteOptions options;
    options.sync = true;
    for (auto _ : state) {
        r.next_observation(state);
        const json snapshot = r.observer.read(node);
        benchmark::DoNotOptimize(planner({node, snapshot, nullptr}));
        options.temp_name = "bare-child.json.new";
        base::write_file_atomic(r.dir / "bare-child.json", child_record, options);
        options.temp_name = "bare-parent.json.new";
        base::write_file_atomic(r.dir / "bare-parent.json", parent_record, options);
    }
}

BENCHMARK(parent_tick_with_open_child)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_parent_and_child_writes)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_tick_without_supply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
