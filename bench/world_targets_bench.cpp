// One world target read on the fixture game process (the replicated
// stage-object container with 4,096 used slots of which 3 hold present
// InstantProps) and one group NPC read (a static NPC table of 16,890 rows,
// 4 of them members, 2 spawned with a local location), the pinned checks
// and the final stability check included, each against bare
// process_vm_readv of exactly the ranges one read touched, batched as it
// batched them, same run. Counters: read calls per read, ranges.
#include <memory>
#include <optional>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "read_bench_kit.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/world_target_scene.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
namespace wt = torvek2::world_targets;
namespace gn = torvek2::group_npcs;

// The rows of the NPC table for `slots` (0: the prop world): every 4,000th
// row of the group.
fixtures::WorldTargetDesc scene(int slots, int rows) {
    fixtures::WorldTargetDesc desc;
    desc.used_slots = slots;
    desc.props = {{.slot = 17, .generation = 3, .definition = 51001, .x = 1, .y = 2},
                  {.slot = static_cast<std::uint32_t>(slots / 2), .generation = 9, .definition = 51001, .x = 3, .y = 4},
                  {.slot = static_cast<std::uint32_t>(slots - 1), .generation = 1, .definition = 51002, .x = 5, .y = 6}};
    for (int i = 0; i < rows; ++i) desc.npc_rows.push_back({20000 + i, i % 4000 == 0 ? "Villagers" : "Guards"});
    if (rows > 0) {
        desc.npcs = {{.slot = 20, .generation = 2, .npc_id = 20000, .x = 7, .y = 8}, {.slot = 21, .generation = 1, .npc_id = 24000, .x = 9, .y = 1}};
    }
    return desc;
}

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::optional<fixtures::Il2cppBuilder> b;
    std::optional<torvek2::paths::RootSourceScope> root;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;

    // `rows` 0: a world target read; else a group read over that many rows.
    explicit World(int slots, int rows = 0) : client(fixtures::write_client_folder(dir / "client")) {
        b.emplace(image, client.game_assembly());
        fixtures::CharacterDesc c;
        c.autoplay_component = true;
        auto character = fixtures::build_character_scene(*b, client, c);
        fixtures::build_world_target_scene(*b, character, scene(slots, rows));
        for (const std::string_view ref : {wt::SOURCE_REF, gn::SOURCE_REF}) {
            fixtures::write_text(dir / std::string(ref), base::read_file(fixtures::shipped_data() / std::string(ref).substr(std::string("data/").size())));
        }
        const json pins = fixtures::Il2cppBuilder::pins();
        fixtures::write_text(dir / std::string(torvek2::MOVEMENT_MAP_FILE),
                             json({{"reader_rules", {{"map-memory-layout", pins}, {"character-memory-layout", character.plan}, {"map-key-layout", pins}}}})
                                 .dump());
        root.emplace([path = dir.path()] { return path; });
        image.image_path = client.exe().string();

        fixtures::FakeProcess fake(image);
        const mini_torvek::ReadSources sources{&fake, dir / "resources", nullptr, dir.path()};
        wt::WorldTargetSession world_session(image.pid, {}, {}, sources);
        gn::GroupNPCSession group_session(image.pid, {}, {}, sources);
        const auto read = [&] {
            return rows == 0 ? world_session.read_targets(nullptr, std::nullopt) : group_session.read_group_targets("Villagers", nullptr);
        };
        read();  // documents loaded, as in a session's later reads
        fake.clear_log();
        const auto before = fake.read_calls();
        const json out = read();
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        if (out["targets"].size() != (rows == 0 ? 3u : 2u) || (rows > 0 && out["members"].size() != 5u)) {
            throw std::logic_error("the bench world does not read as built");
        }
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int slots) { return bench_kit::world_for<World>(slots); }

struct GroupWorld : World {
    explicit GroupWorld(int rows) : World(64, rows) {}
};
GroupWorld& group_world(int rows) { return bench_kit::world_for<GroupWorld>(rows); }

void BM_WorldTargetsRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    wt::WorldTargetSession session(w.game->pid());
    session.read_targets(nullptr, std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(session.read_targets(nullptr, std::nullopt));
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
}
BENCHMARK(BM_WorldTargetsRead)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareWorldTargetsRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_BareWorldTargetsRanges)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GroupNPCRead(benchmark::State& state) {
    auto& w = group_world(static_cast<int>(state.range(0)));
    gn::GroupNPCSession session(w.game->pid());
    session.read_group_targets("Villagers", nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(session.read_group_targets("Villagers", nullptr));
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
}
BENCHMARK(BM_GroupNPCRead)->Arg(gn::NPC_TABLE_LIMIT)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareGroupNPCRanges(benchmark::State& state) {
    auto& w = group_world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_BareGroupNPCRanges)->Arg(gn::NPC_TABLE_LIMIT)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
