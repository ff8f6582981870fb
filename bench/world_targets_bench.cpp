// One world target read on the fixture game process: the replicated
// stage-object container with 4,096 used slots of which 3 hold present
// InstantProps, the pinned checks and the final stability check included,
// against bare process_vm_readv of exactly the ranges one read touched,
// batched as it batched them, same run. Counters: read calls per read,
// ranges.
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
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
namespace wt = torvek2::world_targets;

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::optional<fixtures::Il2cppBuilder> b;
    std::optional<torvek2::paths::RootSourceScope> root;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;

    explicit World(int slots) : client(fixtures::write_client_folder(dir / "client")) {
        b.emplace(image, client.game_assembly());
        fixtures::CharacterDesc c;
        c.autoplay_component = true;
        c.world_targets = true;
        auto character = fixtures::build_character_scene(*b, client, c);
        fixtures::WorldTargetDesc desc;
        desc.used_slots = slots;
        desc.props = {{.slot = 17, .generation = 3, .definition = 51001, .x = 1, .y = 2},
                      {.slot = static_cast<std::uint32_t>(slots / 2), .generation = 9, .definition = 51001, .x = 3, .y = 4},
                      {.slot = static_cast<std::uint32_t>(slots - 1), .generation = 1, .definition = 51002, .x = 5, .y = 6}};
        fixtures::build_world_target_scene(*b, character, desc);
        fixtures::write_text(dir / std::string(wt::SOURCE_REF),
                             base::read_file(fixtures::shipped_data() / std::string(wt::SOURCE_REF).substr(std::string("data/").size())));
        const json pins = fixtures::Il2cppBuilder::pins();
        fixtures::write_text(dir / std::string(torvek2::MOVEMENT_MAP_FILE),
                             json({{"reader_rules", {{"map-memory-layout", pins}, {"character-memory-layout", character.plan}, {"map-key-layout", pins}}}})
                                 .dump());
        root.emplace([path = dir.path()] { return path; });
        image.image_path = client.exe().string();

        fixtures::FakeProcess fake(image);
        wt::WorldTargetSession session(image.pid, {}, {}, {&fake, dir / "resources", nullptr});
        session.read_targets(nullptr, std::nullopt);  // documents loaded, as in a session's later reads
        fake.clear_log();
        const auto before = fake.read_calls();
        const json out = session.read_targets(nullptr, std::nullopt);
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        if (out["targets"].size() != 3) throw std::logic_error("the bench props do not read as built");
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int slots) { return bench_kit::world_for<World>(slots); }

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

}  // namespace

BENCHMARK_MAIN();
