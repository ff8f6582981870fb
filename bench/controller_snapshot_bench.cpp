// The page's poll: an unchanged delta snapshot answered by the engine's
// controller (a 100 KB state with 200 saved queue items), against the bare
// reads its sections come from, a copy of the state document and of the
// status ring. Also the first full snapshot and the poll after one queue
// save, when the saved queue's section is computed again.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

struct Fixture {
    fixtures::ShippedResourceScope resources;
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    std::unique_ptr<mini_torvek::IntegratedController> controller;
    json known;  // the page's delta request after the first poll

    Fixture() {
        mini_torvek::EngineControllerOptions options;
        options.data_path = root;
        controller = std::make_unique<mini_torvek::IntegratedController>(options);
        for (int i = 0; i < 200; ++i) {
            controller->life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", i + 1}});
        }
        // The rest of a 100 KB state: the page's saved preferences.
        json notes = json::array();
        while (controller->store().snapshot().dump(2).size() + notes.dump(2).size() < 100'000) {
            notes.push_back("메모 " + std::to_string(notes.size()) + " · 채집과 가공 순서를 확인합니다.");
        }
        controller->request("settings_save", {{"settings", {{"notes", notes}}}});
        for (int i = 0; i < 250; ++i) controller->set_status("상태 " + std::to_string(i));
        const json first = controller->request("snapshot", {{"snapshot_protocol", 1}})["data"];
        known = {{"snapshot_protocol", 1},
                 {"snapshot_epoch", first["_snapshot_epoch"]},
                 {"known_sections", first["_section_revisions"]}};
    }
    ~Fixture() {
        controller->close(base::Seconds(1.0));
        controller.reset();
        fs::remove_all(root);
    }
    json poll() {
        json answer = controller->request("snapshot", known)["data"];
        known["known_sections"] = answer["_section_revisions"];
        return answer;
    }
};

void BM_SnapshotDeltaUnchanged(benchmark::State& state) {
    Fixture f;
    f.poll();
    state.counters["state_bytes"] = static_cast<double>(f.controller->store().snapshot().dump(2).size());
    for (auto _ : state) benchmark::DoNotOptimize(f.poll());
}
BENCHMARK(BM_SnapshotDeltaUnchanged)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The bare path: the two copies the sections are made from.
void BM_BareStateAndRingCopy(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.controller->store().snapshot());
        benchmark::DoNotOptimize(f.controller->status_ring());
    }
}
BENCHMARK(BM_BareStateAndRingCopy)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Every section sent: a page that holds another epoch.
void BM_SnapshotFull(benchmark::State& state) {
    Fixture f;
    json stranger = f.known;
    stranger["snapshot_epoch"] = "0123456789abcdef0123456789abcdef";
    for (auto _ : state) benchmark::DoNotOptimize(f.controller->request("snapshot", stranger));
}
BENCHMARK(BM_SnapshotFull)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The poll after the life queue was saved once (the save is not timed).
void BM_SnapshotAfterQueueSave(benchmark::State& state) {
    Fixture f;
    f.poll();
    const json first_id = f.controller->life_queue().snapshot()["items"][0]["id"];
    int goal = 1;
    for (auto _ : state) {
        state.PauseTiming();
        f.controller->life_queue().update(first_id, {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", goal}});
        goal = goal % 999 + 1;
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.poll());
    }
}
BENCHMARK(BM_SnapshotAfterQueueSave)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
