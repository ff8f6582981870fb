// One save of a 100 KB state.json: the synced save the store uses (file
// synced before the rename, folder after it) against the same write unsynced.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "mini_torvek/store/store.hpp"

namespace {
namespace fs = std::filesystem;

struct Fixture {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    std::unique_ptr<mini_torvek::Store> store;
    Fixture() {
        store = std::make_unique<mini_torvek::Store>(root);
        store->update([](mini_torvek::StateDocument& doc) {
            nlohmann::json items = nlohmann::json::array();
            // Sized as the saved file will be: nested, indented, with the rest of the document.
            auto saved_size = [&] {
                return nlohmann::json{{"life_queue", {{"items", items}, {"running_id", nullptr}}}}.dump(2).size();
            };
            for (int i = 0; saved_size() < 100000; ++i) {
                items.push_back({{"id", "item-" + std::to_string(i)}, {"status", "pending"},
                                 {"name", "채집 항목 " + std::to_string(i)}, {"target", i * 3}, {"repeat", i % 2 == 0}});
            }
            doc["life_queue"] = {{"items", items}, {"running_id", nullptr}};
        });
    }
    ~Fixture() {
        store.reset();
        fs::remove_all(root);
    }
};

void BM_StateSaveSynced(benchmark::State& state) {
    Fixture f;
    state.counters["bytes"] = static_cast<double>(f.store->snapshot().dump(2).size());
    for (auto _ : state) f.store->save();
}
BENCHMARK(BM_StateSaveSynced)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_StateSaveUnsynced(benchmark::State& state) {
    Fixture f;
    state.counters["bytes"] = static_cast<double>(f.store->snapshot().dump(2).size());
    for (auto _ : state) {
        base::write_file_atomic(f.store->path(), f.store->snapshot().dump(2),
                                base::AtomicWriteOptions{false, "state.tmp", 0644});
    }
}
BENCHMARK(BM_StateSaveUnsynced)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
