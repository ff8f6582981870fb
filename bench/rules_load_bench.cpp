// Loading and validating the whole shipped rule set: the layered execution
// rules (eight geometry documents and the default document) and the UI rule
// pack with its endpoint probe. Both happen at engine start and at every
// rules or layout refresh.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "mini_torvek/layout/ui_rule_pack.hpp"
#include "mini_torvek/store/execution_rules.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path RULES = fs::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules";

void BM_ExecutionRulesShippedBase(benchmark::State& state) {
    const fs::path user = fs::temp_directory_path() / "torvek-bench-no-user" / "execution.json";
    for (auto _ : state) {
        mini_torvek::ExecutionRules rules(user, RULES / "execution-default.json");
        benchmark::DoNotOptimize(rules.active());
    }
}
BENCHMARK(BM_ExecutionRulesShippedBase)->Unit(benchmark::kMicrosecond);

void BM_RulePackLoad(benchmark::State& state) {
    for (auto _ : state) {
        const mini_torvek::RulePack pack = mini_torvek::load_rule_pack(RULES / "default.json");
        benchmark::DoNotOptimize(pack.content_sha256());
    }
}
BENCHMARK(BM_RulePackLoad)->Unit(benchmark::kMicrosecond);

void BM_FullShippedRuleSet(benchmark::State& state) {
    const fs::path user = fs::temp_directory_path() / "torvek-bench-no-user" / "execution.json";
    for (auto _ : state) {
        mini_torvek::ExecutionRules rules(user, RULES / "execution-default.json");
        const mini_torvek::RulePack pack = mini_torvek::load_rule_pack(RULES / "default.json");
        benchmark::DoNotOptimize(rules.active());
        benchmark::DoNotOptimize(pack.content_sha256());
    }
}
BENCHMARK(BM_FullShippedRuleSet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
