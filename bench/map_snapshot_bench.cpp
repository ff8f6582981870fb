// The map snapshot on the fixture game process showing the open map with
// 50, 200 and 1,000 markers (half with a location detail and an event
// builder), against bare process_vm_readv of exactly the ranges one snapshot
// read (taken from the in-memory image's read log), each once and batched
// into system calls as the snapshot batched them, in the same run.
// Counters: ranges, read calls per snapshot, guarded runs and the read
// calls of the final check.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "map_bench_kit.hpp"
#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"

namespace {

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::size_t runs = 0;

    explicit World(int markers) : client(fixtures::write_client_folder(dir / "client")) {
        bench_kit::build_open_map(image, client, dir / "resources", markers);
        // One snapshot in memory gives the ranges it reads.
        fixtures::FakeProcess fake(image);
        mini_torvek::MapMemorySession session(image.pid, {}, {}, {&fake, dir / "resources", nullptr, {}});
        session.read();  // warm the session's caches as a long-lived session has them
        fake.clear_log();
        const auto before = fake.read_calls();
        session.read();
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        // Contiguous guarded runs of the final check.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> guards;
        for (const auto& g : session.guards()) guards.emplace_back(g.address, g.address + g.bytes.size());
        runs = fixtures::contiguous_runs(guards);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int markers) { return bench_kit::world_for<World>(markers); }

void BM_MapSnapshot(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    mini_torvek::MapMemorySession session(w.game->pid(), {}, {}, sources);
    session.read();
    for (auto _ : state) benchmark::DoNotOptimize(session.read());
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["calls_per_snapshot"] = static_cast<double>(w.calls);
    state.counters["guarded_runs"] = static_cast<double>(w.runs);
    state.counters["final_check_calls"] = static_cast<double>(session.last_check_calls());
}
BENCHMARK(BM_MapSnapshot)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareRangesOnce(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges);
}
BENCHMARK(BM_BareRangesOnce)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
