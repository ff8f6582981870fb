// The typed programs of an active quest of 8 objectives read on the fixture
// game process (each objective's data object with its optional value, list
// and nested object, its autoplay descriptor and its native effect, then the
// final batched re-read), against bare process_vm_readv of exactly the
// ranges one read touched, batched as the read batched them, same run.
// Counters: objects decoded, read calls and ranges per read.
#include <memory>
#include <optional>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "torvek2/programs/quest_program.hpp"

namespace {

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::optional<fixtures::Il2cppBuilder> b;
    fixtures::QuestProgramScene scene;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::size_t objects = 0;

    explicit World(int objectives) : client(fixtures::write_client_folder(dir / "client")) {
        b.emplace(image, client.game_assembly());
        fixtures::QuestProgramDesc desc;
        desc.objectives = objectives;
        scene = fixtures::build_quest_programs(*b, desc);
        fixtures::write_text(dir / std::string(torvek2::quest_program::SCHEMA_FILE), scene.schema.dump());
        fixtures::write_text(dir / std::string(torvek2::quest_program::EFFECT_RULES_FILE), scene.effect_rules.dump());
        image.image_path = client.exe().string();
        fixtures::FakeProcess fake(image);
        mini_torvek::QuestReader reader(image.pid, {}, &fake);
        const auto classes = map(reader);
        torvek2::quest_program::read_owned_programs(dir.path(), reader, b->base(), scene.active, classes, 1);  // warm the layouts
        fake.clear_log();
        const auto before = fake.read_calls();
        const auto rows = torvek2::quest_program::read_owned_programs(dir.path(), reader, b->base(), scene.active, classes, 1);
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        if (rows.size() != static_cast<std::size_t>(objectives) || rows[0]["typed_effect"]["confirmed"] != true) {
            throw std::logic_error("the bench quest does not read as built");
        }
        // Per objective: the data object, its nested story box and the autoplay descriptor.
        objects = 3 * static_cast<std::size_t>(objectives);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
    torvek2::quest_program::QuestClassMap map(mini_torvek::QuestReader& reader) const {
        return {{"ActiveQuest", {scene.active_class, reader.layout(scene.active_class)}},
                {"QuestObjective", {scene.objective_class, reader.layout(scene.objective_class)}}};
    }
};

World& world(int objectives) { return bench_kit::world_for<World>(objectives); }

void BM_OwnedPrograms(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    mini_torvek::QuestReader reader(w.game->pid());
    const auto classes = w.map(reader);
    for (auto _ : state) {
        benchmark::DoNotOptimize(torvek2::quest_program::read_owned_programs(w.dir.path(), reader, w.b->base(), w.scene.active, classes, 1));
    }
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["objects"] = static_cast<double>(w.objects);
}
BENCHMARK(BM_OwnedPrograms)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareProgramRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges);
}
BENCHMARK(BM_BareProgramRanges)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
