// The lookup that runs before every input: `ref` and `resolve` of one
// prepared reference in a batch of 1,000 and of 100,000 records, beside a bare
// std::unordered_map lookup of the same identifier in a map of the same size.
// Also the cost of a publish per record and of one safe click point.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/coords/interaction_regions.hpp"
#include "mini_torvek/core/rule_snapshot_parts.hpp"

namespace {

using namespace mini_torvek;

struct Record : CoordinateRecord {
    explicit Record(int v) : value(v) {}
    int value;
};

std::string id_of(int i) { return "prepared:abyss.entry:0123456789abcdef01234567:role." + std::to_string(i); }

CoordinateRecords batch(int size) {
    CoordinateRecords records;
    records.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) records.emplace(id_of(i), std::make_shared<Record>(i));
    return records;
}

const std::string SIGNATURE = "prepared:" + std::string(64, 'a');

void BM_StoreRefResolve(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    CoordinateStore store;
    store.publish(batch(size), SIGNATURE);
    const std::string id = id_of(size / 2);
    for (auto _ : state) {
        const CoordinateRef ref = store.ref(id);
        benchmark::DoNotOptimize(store.resolve(ref));
    }
}
BENCHMARK(BM_StoreRefResolve)->Arg(1000)->Arg(100000);

void BM_BareMapLookup(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    std::unordered_map<std::string, std::shared_ptr<const CoordinateRecord>> map;
    for (auto& [id, record] : batch(size)) map.emplace(id, record);
    const std::string id = id_of(size / 2);
    for (auto _ : state) benchmark::DoNotOptimize(map.find(id)->second.get());
}
BENCHMARK(BM_BareMapLookup)->Arg(1000)->Arg(100000);

void BM_PublishPerRecord(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const CoordinateRecords records = batch(size);
    CoordinateStore store;
    for (auto _ : state) benchmark::DoNotOptimize(store.publish(records, SIGNATURE));
    state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_PublishPerRecord)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SafeClickPoint(benchmark::State& state) {
    RuleSnapshot::Parts parts;
    parts.revision = "bench";
    parts.values = {{"coordinates.interaction.CLICK_KEEP_OUT_REGIONS", {{0.42, 0.6, 0.58, 0.68}}},
                    {"coordinates.interaction.HALF_WINDOW_QUIT_ENVELOPE", {0.3, 0.55, 0.7, 0.62}},
                    {"coordinates.interaction._PIXEL_CLEARANCE", {0.004, 0.006}}};
    const RuleSnapshot rules(std::move(parts));
    base::SeededRandom random(1);
    const double region[4] = {0.4, 0.62, 0.6, 0.7};  // half covered by the keep-out region
    for (auto _ : state) benchmark::DoNotOptimize(interaction_regions::safe_click_point(rules, region, &random));
}
BENCHMARK(BM_SafeClickPoint);

}  // namespace

BENCHMARK_MAIN();
