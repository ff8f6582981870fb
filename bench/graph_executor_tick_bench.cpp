// One tick of a quest run (a wait tick, and an action tick through a
// recording port) with a scripted observer and planner and the journal on
// disk, against the work a tick cannot avoid, in the same run: the same
// observer read and planner call made directly plus the synced atomic writes
// the run's contract makes of a record of the same size: one for a wait tick
// (its boundary), two for an action tick (the intent before the send, the
// boundary after it), and for an action tick the port's prepare and send.
// Each runs after 100, 1,000 and 10,000 prior events, so the cost of a long
// run's history shows.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/proposal.hpp"
#include "torvek2/run/graph_executor.hpp"

namespace {

using json = nlohmann::json;
using namespace fixtures::quest_core;

struct Setup {
    explicit Setup(std::int64_t prior_events, bool act) {
        executor = std::make_unique<torvek2::GraphExecutor>(small_graph(), dir / "run.json", torvek2::MODE_LIVE, false, clock);
        executor->start(true);
        for (std::int64_t i = 1; i < prior_events; ++i) {
            executor->event("operation", "scripted_wait", {{"node_id", "q7001/context"}, {"result", waiting("scripted_wait")}});
        }
        executor->save();
        if (act) {
            planner.fallback = [](const json& node, const json&, const json&) {
                return action(click_proposal(node.at("id").get<std::string>()), nullptr, true);
            };
        }
    }
    fixtures::TempDir dir;
    base::VirtualClock clock;
    ScriptedObserver observer{clock};
    RecordingPort port;
    ScriptedPlanner planner;
    std::unique_ptr<torvek2::GraphExecutor> executor;
};

void executor_tick(benchmark::State& state) {
    Setup s(state.range(0), state.range(1) != 0);
    const torvek2::NodePlanner planner = s.planner.planner();
    const std::int64_t saves = s.executor->save_count();
    for (auto _ : state) {
        s.clock.advance(std::chrono::seconds(1));
        benchmark::DoNotOptimize(s.executor->tick(s.observer, s.port, planner));
        s.planner.calls.clear();
    }
    state.counters["saves_per_tick"] =
        static_cast<double>(s.executor->save_count() - saves) / static_cast<double>(state.iterations());
    state.counters["record_bytes"] = static_cast<double>(base::dump_canonical(s.executor->record()).size());
}

void bare_tick(benchmark::State& state) {
    Setup s(state.range(0), state.range(1) != 0);
    const torvek2::NodePlanner planner = s.planner.planner();
    // A record of the size the executor saves, written as the journal writes it.
    s.clock.advance(std::chrono::seconds(1));
    s.executor->tick(s.observer, s.port, planner);
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    style.indent = 2;
    const std::string record = base::dump_canonical(s.executor->record(), style);
    const json node = s.executor->current_node();
    const bool act = state.range(1) != 0;
    base::AtomicWriteOptions options;
    options.sync = true;
    options.temp_name = "bare.json.new";
    std::int64_t sent = 0;
    for (auto _ : state) {
        s.clock.advance(std::chrono::seconds(1));
        const json snapshot = s.observer.read(node);
        const torvek2::PlannerResult result = planner({node, snapshot, nullptr});
        if (act) {
            const auto prepared = s.port.prepare(torvek2::Proposal::from_json(result.member("proposal")), torvek2::InputContext::of_snapshot(snapshot));
            base::write_file_atomic(s.dir / "bare.json", record, options);
            benchmark::DoNotOptimize(s.port.send(prepared, "bare:" + std::to_string(++sent)));
        }
        benchmark::DoNotOptimize(result);
        base::write_file_atomic(s.dir / "bare.json", record, options);
        s.planner.calls.clear();
    }
}

void arguments(benchmark::internal::Benchmark* b) {
    for (const std::int64_t act : {0, 1}) {
        for (const std::int64_t prior : {100, 1000, 10000}) b->Args({prior, act});
    }
    b->ArgNames({"prior_events", "action"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(executor_tick)->Apply(arguments);
BENCHMARK(bare_tick)->Apply(arguments);

}  // namespace

BENCHMARK_MAIN();
