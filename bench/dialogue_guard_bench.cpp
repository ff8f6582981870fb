// The dialogue share of the last-moment recheck of a direct dialogue
// request on the fixture game process under the shipped documents: a fresh
// input session, the dialogue read, the dialogue read again and the final
// comparison of every range both reads watched (the layout read between
// them is the typed quest UI session's own and is measured with it).
// Against bare process_vm_readv of the distinct ranges the recheck touched,
// read three times, one batch each in as few calls as the system allows,
// same run: the recheck's contract reads them three times (each dialogue
// read, then the final check that nothing moved since), so a bare path
// that read them once would measure a different contract. Counters: read
// calls per recheck, distinct ranges. Further figures: the input session's
// opening alone, and the recheck whose dialogue reads both walk the
// dialogue, as when no proven read stands for them.
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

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
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/ui/paths.hpp"
#include "engine_child_main.hpp"
#include "platform/process.hpp"

namespace {

using nlohmann::json;

// Two dialogue reads and the final check on a fresh session. The session
// holds each record until its next dialogue read, as the recheck uses it;
// the setup checks that the two reads agree (a copy the recheck itself
// does not make, so the timed rechecks leave it out).
void recheck(torvek2::DirectDialogueScene& session, bool agree = false) {
    json first;
    const json& read = session.current_request_dialogue();
    if (agree) first = read["replicated"];
    const json& second = session.current_request_dialogue();
    session.assert_stable();
    if (agree && first != second["replicated"]) throw std::logic_error("the bench dialogue changed between reads");
}

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::optional<fixtures::Il2cppBuilder> b;
    std::optional<torvek2::paths::RootSourceScope> root;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges distinct;
    std::size_t calls = 0;

    explicit World(int selections) : client(fixtures::write_synthetic_client(dir / "client")) {
        b.emplace(image, client.game_assembly());
        bench_kit::build_dialogue(*b, client, selections);
        root.emplace([] { return std::filesystem::path(TORVEK_BIN_DIR); });
        image.image_path = client.exe().string();
        // Started first: its executable stands in the client folder, as an
        // open of the in-memory image expects it.
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);

        fixtures::FakeProcess fake(image);
        const mini_torvek::ReadSources sources{&fake, dir / "resources", nullptr, TORVEK_BIN_DIR};
        // Documents loaded, classes learned and the unchanged dialogue's
        // read proven, as in a running engine after its first rechecks.
        const torvek2::DirectDialogueSessionFactory sessions = torvek2::direct_dialogue_session_factory(sources);
        recheck(*sessions(image.pid), true);
        recheck(*sessions(image.pid), true);
        fake.clear_log();
        const auto before = fake.read_calls();
        recheck(*sessions(image.pid), true);
        calls = fake.read_calls() - before;
        std::set<std::pair<std::uint64_t, std::size_t>> seen;
        for (const auto& range : fixtures::touched_ranges(fake).ranges) {
            if (!seen.insert(range).second) continue;
            distinct.ranges.push_back(range);
            distinct.calls.push_back(1);  // one batch: the bare path reads each range once
            distinct.bytes += range.second;
        }
    }
};

World& world(int selections) { return bench_kit::world_for<World>(selections); }

void BM_DialogueRecheckFreshSession(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    // As the guard opens them: one factory for the run, a fresh session per recheck.
    const torvek2::DirectDialogueSessionFactory sessions = torvek2::direct_dialogue_session_factory({nullptr, {}, nullptr, TORVEK_BIN_DIR});
    for (auto _ : state) {
        const std::unique_ptr<torvek2::DirectDialogueScene> session = sessions(w.game->pid());
        recheck(*session);
    }
    state.counters["calls_per_recheck"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.distinct.ranges.size());
}
BENCHMARK(BM_DialogueRecheckFreshSession)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The recheck's reads bare: the distinct ranges three times (two dialogue
// reads and the final check), one batch each.
void BM_BareRecheckRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    fixtures::BareReads reads(w.distinct);
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) reads.read(w.game->pid());
    }
    state.counters["ranges"] = static_cast<double>(w.distinct.ranges.size());
    state.counters["bytes"] = static_cast<double>(3 * w.distinct.bytes);
}
BENCHMARK(BM_BareRecheckRanges)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The recheck when no proven read stands for it (the dialogue changed since
// the last recheck, or none before): both dialogue reads walk the dialogue.
void BM_DialogueRecheckUnproven(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    const mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>());
    const auto plans = std::make_shared<torvek2::dialogue_binding::DialogueReadPlans>();
    for (auto _ : state) {
        torvek2::DirectDialogueInputSession session(w.game->pid(), std::stop_token{}, readers, {nullptr, {}, nullptr, TORVEK_BIN_DIR}, plans,
                                                    std::make_shared<torvek2::dialogue_binding::ProvenDialogue>());
        recheck(session);
    }
}
BENCHMARK(BM_DialogueRecheckUnproven)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The share of the recheck spent opening the input session alone.
void BM_InputSessionOpen(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    const torvek2::DirectDialogueSessionFactory sessions = torvek2::direct_dialogue_session_factory({nullptr, {}, nullptr, TORVEK_BIN_DIR});
    for (auto _ : state) benchmark::DoNotOptimize(sessions(w.game->pid())->process_id());
}
BENCHMARK(BM_InputSessionOpen)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

TORVEK_ENGINE_CHILD_BENCHMARK_MAIN()
