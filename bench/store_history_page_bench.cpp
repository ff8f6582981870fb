// One history page at 1,000,000 basic rows: the query index against the scan
// path, in the same run over the same files. Offsets rotate so that the
// index's page cache does not answer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_streams.hpp"

namespace {
namespace fs = std::filesystem;
using mini_torvek::ExecutionHistory;
using mini_torvek::WriterLock;

constexpr long long ROWS = 1000000;

struct Logs {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    WriterLock indexed_lock, scanned_lock;
    std::unique_ptr<ExecutionHistory> indexed, scanned;

    Logs() {
        mini_torvek::use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources");
        for (const char* side : {"indexed", "scanned"}) fs::create_directories(root / side / "logs");
        {
            std::ofstream out(root / "indexed" / "logs" / "execution-log.jsonl", std::ios::binary);
            for (long long i = 0; i < ROWS; ++i) {
                const long long run = i / 500;
                nlohmann::ordered_json row = {
                    {"at", "2027-01-01T00:00:00." + std::to_string(100000 + i % 900000) + "+00:00"},
                    {"job", run % 3 ? "gather" : "dungeon"},
                    {"run_id", "run" + std::to_string(run)},
                    {"message", "진행 " + std::to_string(i)},
                    {"job_label", run % 3 ? "채집" : "던전 반복"},
                    {"task_conditions", "조건"}};
                if (i % 500 == 0) row["event"] = "job_start";
                out << row.dump() << '\n';
            }
        }
        fs::copy_file(root / "indexed" / "logs" / "execution-log.jsonl", root / "scanned" / "logs" / "execution-log.jsonl");
        // The scan side cannot open an index: a folder stands in its place.
        fs::create_directories(root / "scanned" / "logs" / "execution-query-cache.sqlite3");
        indexed = std::make_unique<ExecutionHistory>(root / "indexed" / "logs", indexed_lock);
        scanned = std::make_unique<ExecutionHistory>(root / "scanned" / "logs", scanned_lock);
        indexed->read("basic", "", 0, 1, ROWS);  // builds the index once
    }
    ~Logs() { fs::remove_all(root); }
};

Logs& logs() {
    static Logs instance;
    return instance;
}

void BM_HistoryPageIndex(benchmark::State& state) {
    auto& l = logs();
    long long i = 0;
    for (auto _ : state) {
        const auto page = l.indexed->read("basic", "", (i++ % 100) * 200, 200, ROWS);
        benchmark::DoNotOptimize(page.rows.data());
    }
    if (!l.indexed->query_metadata().indexed) state.SkipWithError("the index did not answer");
}
BENCHMARK(BM_HistoryPageIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HistoryPageScan(benchmark::State& state) {
    auto& l = logs();
    long long i = 0;
    for (auto _ : state) {
        const auto page = l.scanned->read("basic", "", (i++ % 100) * 200, 200, ROWS);
        benchmark::DoNotOptimize(page.rows.data());
    }
    if (l.scanned->query_metadata().indexed) state.SkipWithError("the scan side used an index");
}
BENCHMARK(BM_HistoryPageScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
