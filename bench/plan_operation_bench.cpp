// One call of the quest operation planner against the bare lookup of the
// snapshot fields it decides from, in the same run: (a) a hold objective
// completed by one fresh objective evidence row (the hold planner hook is a
// function of this benchmark that takes that row), (b) an accept node
// answered by the observer's proposal through the proposal bridge.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/planners/arbeit_operations.hpp"

namespace {

using json = nlohmann::json;
using namespace fixtures::quest_core;

struct Case {
    base::VirtualClock clock;
    json node;
    json snapshot;
    torvek2::PlannerHooks hooks;

    explicit Case(bool bridge) {
        snapshot = snapshot_at(clock);
        if (bridge) {
            node = node_of("dialogue.accept");
            snapshot["action_proposals"] = {
                {node["id"].get<std::string>(),
                 {{"status", "ready"},
                  {"action", {{"kind", "click"}, {"point", {640, 360}}}},
                  {"source_refs", json::array({"dialogue-layout"})},
                  {"observation_source", "dialogue-observer"},
                  {"context", {{"source_revision", "r1"}, {"observed_at", snapshot["observed_at"]}, {"session_id", SESSION},
                               {"character_id", CHARACTER}}},
                  {"current_binding", {{"node_id", node["id"]}, {"phase", "ui.accept"}}},
                  {"expected_effect", {{"kind", "ui_state"}, {"fields", {{"dialog", "accepted"}}}, {"changed_fields", json::object()}}}}}};
        } else {
            node = node_of("inventory.hold");
            snapshot["objective_evidence"] = {evidence_row(clock, {{"semantics", "inventory.hold"}, {"complete", true}})};
            hooks.hold_planner = [](const json& n, const json& s, const json& r) {
                for (const json& row : s["objective_evidence"]) {
                    if (torvek2::scope(row, n, true) && row.value("complete", false)) {
                        return torvek2::PlannerResult::from_json(torvek2::complete_result(n, row, r));
                    }
                }
                return torvek2::PlannerResult::from_json(
                    torvek2::waiting_result(n, "current_hold_semantics_unavailable", json::array(), r, json::object()));
            };
        }
    }
};

void planner(benchmark::State& state) {
    Case c(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(torvek2::plan_operation(c.node, c.snapshot, nullptr, c.hooks, c.clock));
}

void bare_lookup(benchmark::State& state) {
    Case c(state.range(0) != 0);
    const std::string key = c.node["id"].get<std::string>();
    for (auto _ : state) {
        // The row found by key and handed back in a result, as any answer must.
        if (state.range(0) != 0) {
            json result = {{"status", "action"}, {"proposal", c.snapshot["action_proposals"][key]}};
            benchmark::DoNotOptimize(result);
        } else {
            json result = {{"status", "complete"}, {"effect_evidence", json::array({c.snapshot["objective_evidence"][0]})}};
            benchmark::DoNotOptimize(result);
        }
    }
}

BENCHMARK(planner)->ArgName("bridge")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_lookup)->ArgName("bridge")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
