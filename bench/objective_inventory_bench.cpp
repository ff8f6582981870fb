// One objective inventory read on the fixture game process: 300 quest fake
// items with their use-target map and 200 identified equipment rows with
// their rune attributes, the final stability check included, against bare
// process_vm_readv of exactly the ranges one read touched, batched as it
// batched them, same run. Counters: read calls per read, ranges.
#include <memory>
#include <optional>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::optional<fixtures::Il2cppBuilder> b;
    std::optional<torvek2::paths::RootSourceScope> root;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;

    explicit World(int items) : client(fixtures::write_client_folder(dir / "client")) {
        b.emplace(image, client.game_assembly());
        fixtures::CharacterDesc c;
        c.autoplay_component = true;
        auto character = fixtures::build_character_scene(*b, client, c);
        fixtures::InventoryDesc desc;
        for (int i = 0; i < items; ++i) desc.fake_items.push_back({.id = 70000 + i, .name = "item", .amount = i % 7});
        for (int i = 0; i < items; i += 3) desc.use_targets.emplace_back(70000 + i, static_cast<std::uint8_t>(i % 2));
        const int equipment = items * 2 / 3;
        for (int i = 0; i < equipment; ++i) {
            desc.equipment.push_back({.non_stackable_id = 900000 + static_cast<std::uint64_t>(i), .sheet_id = 50 + i, .rune_id = i % 4 == 0 ? 0 : 30 + i % 8});
        }
        for (int r = 30; r < 38; ++r) desc.runes.push_back({.id = r, .rarity = 2, .season = 1});
        const auto inventory = fixtures::build_inventory_scene(*b, character, desc);
        const auto put = [&](std::string_view file, const json& doc) { fixtures::write_text(dir / std::string(file), doc.dump()); };
        namespace oi = torvek2::objective_inventory;
        put(oi::SOURCE_SHAPES_FILE, inventory.source_shapes);
        put(oi::RUNE_SOURCE_SHAPES_FILE, inventory.rune_source_shapes);
        put(oi::SEMANTIC_RULES_FILE, inventory.semantic_rules);
        put(oi::RUNE_SEMANTIC_RULES_FILE, inventory.rune_semantic_rules);
        const json pins = fixtures::Il2cppBuilder::pins();
        put(torvek2::MOVEMENT_MAP_FILE,
            {{"reader_rules", {{"map-memory-layout", pins}, {"character-memory-layout", character.plan}, {"map-key-layout", pins}}}});
        root.emplace([path = dir.path()] { return path; });
        image.image_path = client.exe().string();

        fixtures::FakeProcess fake(image);
        torvek2::CurrentObjectiveInventorySession session(image.pid, {}, {}, {&fake, dir / "resources", nullptr, dir.path()});
        session.read_inventory();  // field checks and documents cached, as in a session's later reads
        fake.clear_log();
        const auto before = fake.read_calls();
        const json out = session.read_inventory();
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        if (out["fake_items"]["rows"].size() != static_cast<std::size_t>(items) ||
            out["equipment"]["rows"].size() != static_cast<std::size_t>(equipment) || out["equipment"]["rows"][1]["constraints_status"] != "observed") {
            throw std::logic_error("the bench inventory does not read as built");
        }
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int items) { return bench_kit::world_for<World>(items); }

void BM_ObjectiveInventoryRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    torvek2::CurrentObjectiveInventorySession session(w.game->pid(), {}, {}, {nullptr, w.dir / "resources", nullptr, w.dir.path()});
    session.read_inventory();
    for (auto _ : state) benchmark::DoNotOptimize(session.read_inventory());
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
}
BENCHMARK(BM_ObjectiveInventoryRead)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareObjectiveInventoryRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_BareObjectiveInventoryRanges)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
