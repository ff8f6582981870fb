// One read of the character's current dialogue on the fixture game process
// under the shipped dialogue documents: six prompt selections and a root
// action with two chained continuations (three levels of operands), the
// request component and the final stability check included, against bare
// process_vm_readv of exactly the ranges one read touched, batched as it
// batched them, same run. A second pair opens a fresh session per read, as
// the reader and the last-moment recheck do. Counters: read calls per read,
// ranges.
#include <memory>
#include <optional>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "dialogue_bench_kit.hpp"
#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/dialogue_scene.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/ui/paths.hpp"
#include "engine_child_main.hpp"
#include "platform/process.hpp"

namespace {

using nlohmann::json;
using torvek2::dialogue_binding::DialogueBindingSession;

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::optional<fixtures::Il2cppBuilder> b;
    std::optional<torvek2::paths::RootSourceScope> root;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::unique_ptr<fixtures::FakeProcess> in_image;

    explicit World(int selections) : client(fixtures::write_synthetic_client(dir / "client")) {
        b.emplace(image, client.game_assembly());
        bench_kit::build_dialogue(*b, client, selections);
        root.emplace([] { return std::filesystem::path(TORVEK_BIN_DIR); });
        image.image_path = client.exe().string();

        in_image = std::make_unique<fixtures::FakeProcess>(image);
        fixtures::FakeProcess& fake = *in_image;
        DialogueBindingSession session(image.pid, {}, {}, {&fake, dir / "resources", nullptr, TORVEK_BIN_DIR});
        session.current_dialogue();  // shapes validated and documents loaded, as in a session's later reads
        fake.clear_log();
        const auto before = fake.read_calls();
        const json out = session.current_dialogue();
        calls = fake.read_calls() - before;
        ranges = fixtures::touched_ranges(fake);
        const json& tree = out["player"]["play_data"]["direct_action_structure"];
        if (out["replicated"]["selections"].size() != static_cast<std::size_t>(selections) ||
            tree["branches"][0]["branches"][0]["explicit_operands"]["Text"] != "다음 2" || out["stable"] != true) {
            throw std::logic_error("the bench dialogue does not read as built");
        }
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int selections) { return bench_kit::world_for<World>(selections); }

void BM_DialogueRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    DialogueBindingSession session(w.game->pid(), {}, {}, {nullptr, w.dir / "resources", nullptr, TORVEK_BIN_DIR});
    session.current_dialogue();
    for (auto _ : state) benchmark::DoNotOptimize(session.current_dialogue());
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
}
BENCHMARK(BM_DialogueRead)->Arg(6)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareDialogueRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_BareDialogueRanges)->Arg(6)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_DialogueReadFreshSession(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(DialogueBindingSession(w.game->pid(), {}, {}, {nullptr, {}, nullptr, TORVEK_BIN_DIR}).current_dialogue());
}
BENCHMARK(BM_DialogueReadFreshSession)->Arg(6)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same read on the in-memory image (no process calls): the engine's own
// work alone, for profiles.
void BM_DialogueReadInImage(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    DialogueBindingSession session(w.image.pid, {}, {}, {w.in_image.get(), w.dir / "resources", nullptr, TORVEK_BIN_DIR});
    session.current_dialogue();
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.current_dialogue());
        w.in_image->clear_log();
    }
}
BENCHMARK(BM_DialogueReadInImage)->Arg(6)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

TORVEK_ENGINE_CHILD_BENCHMARK_MAIN()
