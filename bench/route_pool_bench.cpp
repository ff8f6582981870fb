// The prepared route pool: a cold compilation of the shipped data (the user
// waits for it at the aspect check) and a variant lookup against a bare hash
// lookup of the same bundle id.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "fixtures/route_pool_fixtures.hpp"

namespace {

using nlohmann::json;
using mini_torvek::CanvasContext;
using mini_torvek::PreparedRouteGeometry;

void compile(benchmark::State& state, CanvasContext (*make)()) {
    const fixtures::ShippedResourceScope resources;
    const mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    const CanvasContext context = make();
    std::size_t variants = 0;
    for (auto _ : state) {
        auto pool = std::make_unique<PreparedRouteGeometry>(
            mini_torvek::compile_route_geometry(context, *rules, fixtures::shipped_documents(rules), fixtures::shipped_pack()));
        variants = pool->index().size();
        benchmark::DoNotOptimize(variants);
        // Dropping the pool is not part of what the user waits for.
        state.PauseTiming();
        pool.reset();
        state.ResumeTiming();
    }
    // The compile runs on the calling thread alone; process CPU time against
    // wall time (both reported) shows no other thread working for it.
    state.counters["threads"] = 1;
    state.counters["variants"] = static_cast<double>(variants);
    state.counters["per_variant"] =
        benchmark::Counter(static_cast<double>(variants) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(compile, landscape_1080p_pc70, fixtures::canvas_1080p)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(compile, portrait, fixtures::canvas_portrait)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

const json LOOKUP = {{"facility_id", "wood"}, {"focus_id", "wood-03"}, {"scroll_phase", "seek"},
                     {"scroll_y", 0}, {"reset_remaining_notches", 0}, {"settled", true}};

void pool_lookup(benchmark::State& state) {
    const PreparedRouteGeometry& pool = fixtures::pool_1080p();
    for (auto _ : state) benchmark::DoNotOptimize(&pool.bundle("processing.recipes", LOOKUP));
}
BENCHMARK(pool_lookup);

void bare_hash_lookup(benchmark::State& state) {
    const PreparedRouteGeometry& pool = fixtures::pool_1080p();
    std::unordered_map<std::string, mini_torvek::PreparedBundlePtr> by_id;
    for (const auto& [id, bundle] : pool.bundles()) by_id.emplace(id, bundle);
    const std::string id = pool.bundle_id("processing.recipes", LOOKUP);
    for (auto _ : state) benchmark::DoNotOptimize(by_id.find(id));
}
BENCHMARK(bare_hash_lookup);

}  // namespace

BENCHMARK_MAIN();
