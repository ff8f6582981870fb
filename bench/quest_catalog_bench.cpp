// The developer tools load one definition catalog per command: the pinned
// snapshots are verified and parsed with the contracts, coverage document and
// dependency table. Measured against the bare path over the same shipped
// files: read each once, SHA-256 the pinned ones, parse every one. The
// coverage report is measured against compiling the catalog alone, which it
// does afresh on every call.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/dev/arbeit_coverage.hpp"
#include "torvek2/dev/catalog.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path ROOT = TORVEK_SOURCE_DIR;

void BM_CatalogLoad(benchmark::State& state) {
    for (auto _ : state) {
        const torvek2::Catalog catalog(ROOT);
        benchmark::DoNotOptimize(catalog.fingerprint());
    }
}
BENCHMARK(BM_CatalogLoad)->Unit(benchmark::kMillisecond);

void BM_BareHashAndParse(benchmark::State& state) {
    const nlohmann::json sources = nlohmann::json::parse(base::read_file(ROOT / "data/sources.json"));
    std::vector<fs::path> pinned;
    for (const auto& source : sources["sources"]) pinned.push_back(ROOT / source["snapshot"].get<std::string>());
    const std::vector<fs::path> others = {ROOT / "data/sources.json", ROOT / "data/contracts.json",
                                          ROOT / "data/coverage.json", ROOT / "data/dependencies.json"};
    for (auto _ : state) {
        for (const fs::path& file : pinned) {
            const std::string bytes = base::read_file(file);
            benchmark::DoNotOptimize(base::sha256_hex(bytes));
            benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
        }
        for (const fs::path& file : others) benchmark::DoNotOptimize(nlohmann::json::parse(base::read_file(file)));
    }
}
BENCHMARK(BM_BareHashAndParse)->Unit(benchmark::kMillisecond);

void BM_CoverageReport(benchmark::State& state) {
    const nlohmann::json catalog = torvek2::load_catalog(ROOT);
    for (auto _ : state) benchmark::DoNotOptimize(torvek2::coverage(catalog));
}
BENCHMARK(BM_CoverageReport)->Unit(benchmark::kMillisecond);

void BM_CompileAllOnly(benchmark::State& state) {
    const nlohmann::json catalog = torvek2::load_catalog(ROOT);
    for (auto _ : state) benchmark::DoNotOptimize(torvek2::compile_all(catalog));
}
BENCHMARK(BM_CompileAllOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
