// One advance of a live quest session (armed, on the virtual desktop showing
// the field HUD, the fake game tool answering the official reads, the
// scripted planner answering a wait) against one executor tick of the same
// run with the session's own observer, port and planner: what the session
// adds to a tick is its cancellation and lease checks and the foreground
// recovery. The two alternate on the same session, so the run's record
// grows alike under both.
#include <benchmark/benchmark.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "fixtures/quest_session/quest_session.hpp"
#include "torvek2/run/graph_executor.hpp"

namespace {

using json = nlohmann::json;

struct Live {
    Live() {
        session = &rig.session();
        const json started = session->request_start(rig.quest_id, true);
        if (!started.value("input_enabled", false)) throw std::runtime_error("the session did not arm: " + started.dump());
    }
    fixtures::QuestSession rig;
    torvek2::PreparationSession* session = nullptr;
};

Live& live() {
    static Live instance;
    return instance;
}

void session_advance(benchmark::State& state) {
    Live& l = live();
    for (auto _ : state) {
        l.rig.desk.clock.advance(std::chrono::seconds(1));
        const json report = l.session->advance();
        if (!report.value("input_enabled", false)) state.SkipWithError("the session stopped");
        l.rig.planner.calls.clear();
    }
}

void executor_tick(benchmark::State& state) {
    Live& l = live();
    torvek2::GraphExecutor& run = *l.session->engine();
    const torvek2::SessionWiring& w = l.session->wiring();
    for (auto _ : state) {
        l.rig.desk.clock.advance(std::chrono::seconds(1));
        benchmark::DoNotOptimize(run.tick(*w.observer, *w.port, w.planner));
        l.rig.planner.calls.clear();
    }
}

// Alternating rounds of each, so both see the same machine and record.
BENCHMARK(executor_tick)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(session_advance)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(executor_tick)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(session_advance)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
