// The quest engine's map snapshot, read through the session the map
// observer opens (its class facts shared by the factory, each read reading
// ahead what the last read of its kind touched), on the fixture game
// process showing the open map with 200 markers (half with a location detail whose builder names
// a quest, whose quest data carries its marker key and whose move button
// asks auto-play of it), against the
// application's map snapshot of the same scene and against its bare reads,
// in the same run: process_vm_readv of exactly the ranges one quest snapshot
// read, each byte once and batched as a plain reader written from scratch
// would batch them (one call per pointer hop), then the ranges the read
// watched read again in one batched call, merged where they touch: the
// read's contract ends with that final check that nothing it relied on
// moved, so a bare path without it would measure a different contract.
// Counters: ranges and read calls per snapshot. Further figures: the bare
// memory session without reading ahead, and the observer's read on the
// image in this process, whose instruction counts a profiler that cannot
// follow a second process (callgrind) can take. The program frees and
// reuses memory as the engine child does (platform::keep_freed_memory_for_reuse),
// the process the read runs in when the shipped program reads the map.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "map_bench_kit.hpp"
#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "engine_child_main.hpp"
#include "platform/process.hpp"
#include "torvek2/snapshot/map_observer.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::FixtureGame> game;
    std::optional<torvek2::paths::RootSourceScope> root;
    fixtures::TouchedRanges ranges;
    // The final check's ranges: what the read watched, merged.
    fixtures::TouchedRanges check;
    std::size_t quest_calls = 0;
    std::size_t landed_calls = 0;
    std::size_t engine_calls = 0;  // the observer's read, reading ahead
    std::unique_ptr<fixtures::FakeProcess> in_image;

    explicit World(int markers) : client(fixtures::write_client_folder(dir / "client")) {
        bench_kit::build_quest_open_map(image, client, dir.path(), markers);
        root.emplace([path = dir.path()] { return path; });

        in_image = std::make_unique<fixtures::FakeProcess>(image);
        fixtures::FakeProcess& fake = *in_image;
        {
            mini_torvek::MapMemorySession landed(image.pid, {}, {}, {&fake, dir / "resources", nullptr, {}});
            landed.read();
            const auto before = fake.read_calls();
            landed.read();
            landed_calls = fake.read_calls() - before;
        }
        torvek2::MapMemorySession session(image.pid, {}, {}, {&fake, dir / "resources", nullptr, dir.path()});
        // Warm the caches as a long-lived session has them.
        const nlohmann::json warm = session.read();
        if (!warm.contains("current_map_layout")) throw std::logic_error("the bench scene lacks its shared layout");
        if (warm["markers"][2]["detail"]["quest_marker_scope"].value("available", false) != true) {
            throw std::logic_error("the bench scene lacks its quest marker keys");
        }
        fake.clear_log();
        const auto before = fake.read_calls();
        session.read();
        quest_calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        std::vector<std::pair<std::uint64_t, std::size_t>> watched;
        for (const auto& guard : session.guards()) watched.emplace_back(guard.address, guard.bytes.size());
        if (watched.empty()) throw std::logic_error("the bench read watched nothing");
        check = fixtures::merged_check(std::move(watched));
        {
            const auto engine = torvek2::engine_map_sessions({&fake, dir / "resources", nullptr, dir.path()})(image.pid, {}, {});
            engine->read(true, nullptr);
            const auto at = fake.read_calls();
            engine->read(true, nullptr);
            engine_calls = fake.read_calls() - at;
        }
        fake.clear_log();
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int markers) { return bench_kit::world_for<World>(markers); }

void BM_QuestMapRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    const torvek2::MapSessionFactory sessions = torvek2::engine_map_sessions({nullptr, w.dir / "resources", nullptr, w.dir.path()});
    const std::unique_ptr<torvek2::MapReadSession> session = sessions(w.game->pid(), {}, {});
    const nlohmann::json none;
    session->read(true, none);
    for (auto _ : state) benchmark::DoNotOptimize(session->read(true, none));
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(w.engine_calls);
}
BENCHMARK(BM_QuestMapRead)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_QuestMapReadNoReadAhead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    torvek2::MapMemorySession session(w.game->pid(), {}, {}, {nullptr, w.dir / "resources", nullptr, w.dir.path()});
    session.read();
    for (auto _ : state) benchmark::DoNotOptimize(session.read());
    state.counters["calls_per_read"] = static_cast<double>(w.quest_calls);
}
BENCHMARK(BM_QuestMapReadNoReadAhead)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_LandedMapRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    mini_torvek::MapMemorySession session(w.game->pid(), {}, {}, sources);
    session.read();
    for (auto _ : state) benchmark::DoNotOptimize(session.read());
    state.counters["calls_per_read"] = static_cast<double>(w.landed_calls);
}
BENCHMARK(BM_LandedMapRead)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareQuestRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    fixtures::PlainReads reads(w.ranges, w.image);
    fixtures::BareReads check(w.check);
    for (auto _ : state) {
        reads.read(w.game->pid());
        check.read(w.game->pid());
    }
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["runs"] = static_cast<double>(reads.runs());
    state.counters["check_runs"] = static_cast<double>(w.check.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(reads.calls() + check.calls());
}
BENCHMARK(BM_BareQuestRanges)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_QuestMapReadInImage(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    const torvek2::MapSessionFactory sessions = torvek2::engine_map_sessions({w.in_image.get(), w.dir / "resources", nullptr, w.dir.path()});
    const std::unique_ptr<torvek2::MapReadSession> session = sessions(w.image.pid, {}, {});
    const nlohmann::json none;
    session->read(true, none);
    for (auto _ : state) {
        benchmark::DoNotOptimize(session->read(true, none));
        w.in_image->clear_log();
    }
}
BENCHMARK(BM_QuestMapReadInImage)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The provider's whole observation of the same map on the image in this
// process, a fresh session each read as the engine opens one per map stage:
// the session's read, the identity checks, the answer's stamps and the
// snapshot's digest. No window owner is given, so the answer waits for the
// canvas layout; the digest is taken all the same.
void BM_QuestMapProviderReadInImage(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    const torvek2::MapSessionFactory sessions = torvek2::engine_map_sessions({w.in_image.get(), w.dir / "resources", nullptr, w.dir.path()});
    torvek2::MapObservationProvider provider(w.dir.path(), w.image.pid, "bench", std::nullopt, sessions);
    torvek2::MapReadRequest request;
    request.allow_process_read = true;
    if (provider.read(request).value("status", "") != "observed") throw std::logic_error("the bench provider read observed nothing");
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.read(request));
        w.in_image->clear_log();
    }
}
BENCHMARK(BM_QuestMapProviderReadInImage)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

TORVEK_ENGINE_CHILD_BENCHMARK_MAIN()
