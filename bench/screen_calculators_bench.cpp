// Every screen calculator once on the shipped data at a 1920 x 1080
// landscape client: the work the aspect check repeats for each canvas. One
// benchmark per calculator plus one for the whole set.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "fixtures/shipped_calculators.hpp"
#include "mini_torvek/core/rule_values.hpp"

namespace {

using namespace mini_torvek;

// Each benchmark opens its own scope on the thread it runs: a scope is
// per thread, and one held for the process's life would outlive that
// thread's snapshot at exit and release it a second time.
const RuleSnapshotPtr& shipped_rules() {
    static const RuleSnapshotPtr rules = fixtures::rule_snapshot(fixtures::shipped_geometry_values());
    return rules;
}
const CanvasContext& client() {
    static const CanvasContext canvas = [] {
        const auto scope = execution_rules::use_snapshot(shipped_rules());
        return resolve_canvas(Viewport(1920, 1080), "pc", 70, "landscape", CanvasProfile(1280, 720, 1280, "pc profile"));
    }();
    return canvas;
}

void run_one(benchmark::State& state, const fixtures::NamedCalculator& calculator) {
    const auto scope = execution_rules::use_snapshot(shipped_rules());
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(calculator.run(client()));
        } catch (const LayoutError&) {
            // An unavailable variant costs what it costs; the aspect check meets it too.
        }
    }
}

void BM_EveryCalculator(benchmark::State& state) {
    const auto scope = execution_rules::use_snapshot(shipped_rules());
    const auto calculators = fixtures::every_calculator();
    for (auto _ : state) {
        for (const auto& calculator : calculators) {
            try {
                benchmark::DoNotOptimize(calculator.run(client()));
            } catch (const LayoutError&) {
            }
        }
    }
    state.counters["calculators"] = static_cast<double>(calculators.size());
}
BENCHMARK(BM_EveryCalculator)->Unit(benchmark::kMillisecond);

const int registered = [] {
    const auto scope = execution_rules::use_snapshot(shipped_rules());
    for (const auto& calculator : fixtures::every_calculator()) {
        benchmark::RegisterBenchmark(("BM_Calculator/" + calculator.name).c_str(),
                                     [calculator](benchmark::State& state) { run_one(state, calculator); })
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
