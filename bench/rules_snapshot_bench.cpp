// One execution-rule accessor call against the active snapshot, from 1 and
// from 8 threads at once. The accessors must not contend on a lock: each
// thread keeps its own reference to the active snapshot and only rereads it
// when a new snapshot is published.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/execution_rules.hpp"

namespace {

namespace fs = std::filesystem;
namespace rules = mini_torvek::execution_rules;

void install_shipped() {
    static const bool once = [] {
        const fs::path folder = fs::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules";
        rules::install_manager(std::make_shared<mini_torvek::ExecutionRules>(
            fs::temp_directory_path() / "torvek-bench-no-user" / "execution.json", folder / "execution-default.json"));
        return true;
    }();
    (void)once;
}

void BM_NumberAccessor(benchmark::State& state) {
    install_shipped();
    for (auto _ : state) benchmark::DoNotOptimize(rules::number("dungeon.result.retry_seconds", 2.0));
}
BENCHMARK(BM_NumberAccessor)->Threads(1)->Threads(8)->UseRealTime();

void BM_GeometryAccessor(benchmark::State& state) {
    install_shipped();
    for (auto _ : state) benchmark::DoNotOptimize(rules::geometry("neutral.ui"));
}
BENCHMARK(BM_GeometryAccessor)->Threads(1)->Threads(8)->UseRealTime();

void BM_SnapshotAccessor(benchmark::State& state) {
    install_shipped();
    for (auto _ : state) benchmark::DoNotOptimize(rules::snapshot());
}
BENCHMARK(BM_SnapshotAccessor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
