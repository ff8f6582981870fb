// The route runtime's warm start and its per-input path: loading the shipped
// 1920 x 1080 pool from the prepared-pool cache against a bare gunzip and
// strict parse of the same file, a cold and a warm aspect check, and a
// reference lookup plus input-time resolution against a bare hash lookup.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/coords/prepared_geometry_cache.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"

namespace {

using nlohmann::json;
using namespace mini_torvek;

const json BENCH_VERSION = {{"id", std::string(64, 'a')},
                            {"calculator_revision", "bench"},
                            {"prepared_revision", "bench"},
                            {"rule_pack_revision", "bench"},
                            {"execution_revision", "bench"}};
const std::string BENCH_IDENTITY(64, 'b');

// A cache folder holding the shipped 1080p pool.
struct SavedPool {
    fixtures::TempDir folder;
    std::filesystem::path file;
    SavedPool() {
        PreparedGeometryCache cache(folder.path());
        cache.activate_version(BENCH_VERSION);
        cache.save(BENCH_IDENTITY, fixtures::pool_1080p());
        file = folder.path() / (BENCH_IDENTITY + ".json.gz");
    }
};
SavedPool& saved_pool() {
    static SavedPool saved;
    return saved;
}

void cache_load(benchmark::State& state) {
    SavedPool& saved = saved_pool();
    PreparedGeometryCache cache(saved.folder.path());
    cache.activate_version(BENCH_VERSION);
    for (auto _ : state) {
        auto pool = cache.load(BENCH_IDENTITY);
        if (!pool) state.SkipWithError(cache.error().c_str());
        benchmark::DoNotOptimize(pool);
    }
    const std::string packed = base::read_file(saved.file);
    state.counters["compressed_bytes"] = static_cast<double>(packed.size());
    state.counters["uncompressed_bytes"] =
        static_cast<double>(gzip_decompress(packed, PREPARED_CACHE_MAX_BYTES).size());
}
BENCHMARK(cache_load)->Unit(benchmark::kMillisecond);

void gunzip_and_parse(benchmark::State& state) {
    SavedPool& saved = saved_pool();
    for (auto _ : state) {
        const std::string packed = base::read_file(saved.file);
        json doc = base::parse_strict(gzip_decompress(packed, PREPARED_CACHE_MAX_BYTES));
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(gunzip_and_parse)->Unit(benchmark::kMillisecond);

// The load's own share: rebuilding and checking the pool from a parsed document.
void plan_rebuild(benchmark::State& state) {
    SavedPool& saved = saved_pool();
    const json doc = base::parse_strict(gzip_decompress(base::read_file(saved.file), PREPARED_CACHE_MAX_BYTES));
    for (auto _ : state) {
        state.PauseTiming();
        json plan = doc.at("plan");
        state.ResumeTiming();
        benchmark::DoNotOptimize(pool_from_cache_plan(std::move(plan)));
    }
}
BENCHMARK(plan_rebuild)->Unit(benchmark::kMillisecond);

// One aspect check on a fresh runtime: cold compiles (empty cache folder each
// time), warm loads what the first check saved.
void aspect_check(benchmark::State& state, bool warm) {
    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    fixtures::FakeRouteWindow window;
    fixtures::TempDir folder;
    UiRouteRuntimeOptions options;
    options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
    options.require_prepared = true;
    options.cache_folder = folder.path();
    options.rules = rules.snapshot();
    if (warm) UiRouteRuntime(options).prepare_all(window);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixtures::TempDir cold;
        if (!warm) options.cache_folder = cold.path() / std::to_string(n++);
        UiRouteRuntime runtime(options);
        state.ResumeTiming();
        const json status = runtime.prepare_all(window);
        if (status["cache_hit"] != warm) state.SkipWithError("unexpected cache outcome");
    }
}
BENCHMARK_CAPTURE(aspect_check, cold, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(aspect_check, warm, true)->Unit(benchmark::kMillisecond)->Iterations(5);

// A runtime prepared on the tiny pool: the per-input path does not depend on
// the pool's size.
struct Prepared {
    fixtures::RulesScope rules{json::object()};
    fixtures::FakeRouteWindow window;
    UiRouteRuntime runtime;
    Prepared() : runtime(options()) { runtime.prepare_all(window, fixtures::TinyCompiler{}); }
    static UiRouteRuntimeOptions options() {
        UiRouteRuntimeOptions o;
        o.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        o.require_prepared = true;
        o.cache = false;
        o.rules = fixtures::rule_snapshot(json::object());
        return o;
    }
};

void ref_and_resolve(benchmark::State& state) {
    Prepared p;
    const json selector = json::object();
    for (auto _ : state) {
        const CoordinateRef ref = p.runtime.prepared_ref("demo", "demo.ok", selector);
        benchmark::DoNotOptimize(p.runtime.resolve_input(ref, p.window));
    }
}
BENCHMARK(ref_and_resolve);

void bare_hash_lookup(benchmark::State& state) {
    std::unordered_map<std::string, int> table;
    for (int i = 0; i < 4000; ++i) table.emplace("prepared:demo:" + std::to_string(i) + ":demo.ok", i);
    const std::string key = "prepared:demo:1234:demo.ok";
    for (auto _ : state) benchmark::DoNotOptimize(table.find(key));
}
BENCHMARK(bare_hash_lookup);

}  // namespace

BENCHMARK_MAIN();
