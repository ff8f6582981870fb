// Appending display-log rows through Store::log, as a running job does:
// context fields, label and conditions, the three streams and compaction.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/store.hpp"

namespace {
namespace fs = std::filesystem;

void BM_LogAppend(benchmark::State& state) {
    mini_torvek::use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources");
    const fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    {
        mini_torvek::Store store(root);
        store.set_preference({"history", "keywords"}, "사과, apple");
        {
            std::lock_guard lock(store.lock());
            store.log_context() = {{"job", "gather"}, {"run_id", base::random_hex(32)},
                                   {"detail", R"({"node_id":"apple-tree","goal_kind":"quantity","goal":1200})"}};
        }
        long long i = 0;
        for (auto _ : state) {
            store.log("채집 진행 " + std::to_string(++i), {{"event", "gather_progress"}, {"count", i}});
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(root);
}
BENCHMARK(BM_LogAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
