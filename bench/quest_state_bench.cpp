// The quest state session on the fixture game process: construction (pins,
// plans, classes) and one read (both decodes with 3 active quests and 2,000
// completed ones, runtime step ids, offers, descriptors and programs, and
// every re-check), against bare process_vm_readv of exactly the ranges one
// construction and read touched, batched as they batched them, same run.
// Counters: read calls per construction and read, ranges.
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
#include "torvek2/observers/quest_state_observer.hpp"
#include "torvek2/programs/quest_program.hpp"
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

    explicit World(int completed) : client(fixtures::write_client_folder(dir / "client")) {
        b.emplace(image, client.game_assembly());
        fixtures::CharacterDesc c;
        c.autoplay_component = true;
        auto character = fixtures::build_character_scene(*b, client, c);
        fixtures::QuestDesc desc;
        desc.state_layout = true;
        desc.active = {{.instance_id = 501, .static_id = 7658096, .title = "offer", .step_index = -1, .waits = {{true, 10}}},
                       {.instance_id = 502, .static_id = 9002, .title = "carry", .step_index = 2, .objectives = {{0, 3, 5}, {1, 0, 2}}},
                       {.instance_id = 503, .static_id = 9003, .title = "report", .step_index = 1, .objectives = {{0, 1, 1}}}};
        for (int i = 0; i < completed; ++i) desc.completed.push_back({.static_id = 100000 + static_cast<std::uint64_t>(i), .title = "done"});
        const auto quests = fixtures::build_quest_scene(*b, character, desc);
        const auto put = [&](std::string_view file, const json& doc) { fixtures::write_text(dir / std::string(file), doc.dump()); };
        put(torvek2::quest_state::LAYOUT_FILE, quests.state_plan);
        put(torvek2::quest_state::STEP_PREDICATE_FILE, quests.step_plan);
        put(torvek2::quest_state::DESCRIPTOR_FILE, quests.descriptor_plan);
        put(torvek2::quest_program::SCHEMA_FILE, quests.programs.schema);
        put(torvek2::quest_program::EFFECT_RULES_FILE, quests.programs.effect_rules);
        put(torvek2::MOVEMENT_MAP_FILE, {{"reader_rules", {{"character-memory-layout", character.plan}}}});
        put(torvek2::quest_state::CATALOG_FILE, quests.catalog);
        root.emplace([path = dir.path()] { return path; });
        image.image_path = client.exe().string();

        fixtures::FakeProcess fake(image);
        const torvek2::QuestReaderFactory readers = [&](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<torvek2::QuestPayloadReader>(pid, std::move(stop), &fake);
        };
        torvek2::QuestStateMemorySession(image.pid, {}, dir.path(), readers).read();  // documents and digests cached
        fake.clear_log();
        const auto before = fake.read_calls();
        const json snapshot = torvek2::QuestStateMemorySession(image.pid, {}, dir.path(), readers).read();
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        if (snapshot["completed"].size() != static_cast<std::size_t>(completed) || snapshot["active"].size() != 3 ||
            snapshot["active"][1].value("runtime_programs", json::array()).size() != 2) {
            throw std::logic_error("the bench quests do not read as built");
        }
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int completed) { return bench_kit::world_for<World>(completed); }

void BM_QuestStateSessionRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        torvek2::QuestStateMemorySession session(w.game->pid(), {}, w.dir.path());
        benchmark::DoNotOptimize(session.read());
    }
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
}
BENCHMARK(BM_QuestStateSessionRead)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareQuestStateRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_BareQuestStateRanges)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
