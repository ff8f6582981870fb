// The pointer guard's last-moment re-read of the HUD Interaction button on
// the fixture game process: a fresh HUD interaction session of the guard's
// one factory (class facts and the read plan kept from the last re-read), the whole
// bound observation (character root, hot-patch guard, the HUD read with the
// button's geometry and the pointer cache, the join, the spawned target's
// recheck, the root again and the final stability check) and the comparison
// of its candidate and scene with the proposal's. Against bare
// process_vm_readv of exactly the distinct ranges that re-read touched,
// each once, batched in as few calls as the system allows, same run.
// Counters: read calls per re-read, distinct ranges.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "fixtures/read_ranges.hpp"
#include "torvek2/observers/hud_read_kit.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace {

using nlohmann::json;
namespace wi = torvek2::world_object_interaction;
namespace wu = torvek2::world_ui;
namespace qa = torvek2::quest_ui_actions;

struct HudWorld {
    torvek2::testing::HudReadKit k;
    json frame;
    json binding;
    json candidate;
    fixtures::TouchedRanges distinct;
    std::size_t calls = 0;
    std::unique_ptr<fixtures::FixtureGame> game;

    explicit HudWorld(int) {
        frame = k.frame();
        json typed;
        {
            const std::unique_ptr<qa::PointerSceneSession> first = wu::world_object_session_factory(k.clocked_sources())(k.image.pid);
            typed = dynamic_cast<wi::WorldInteractionRead&>(*first).current_world_ui(frame);
        }
        candidate = typed["candidate"];
        binding = wi::build_world_proposal(typed, frame, frame["world_object_node"], k.clock)["action_proposals"]["inspect-0"]["action"]["probe_context"];
        // One factory, as the guard family holds it: the first re-read
        // learns the classes and the plan the later ones start from.
        const qa::PointerSessionFactory in_memory = wu::world_object_session_factory(k.clocked_sources());
        recheck(k.image.pid, in_memory);
        k.fake.clear_log();
        const std::size_t before = k.fake.read_calls();
        recheck(k.image.pid, in_memory);
        calls = k.fake.read_calls() - before;
        std::set<std::pair<std::uint64_t, std::size_t>> seen;
        for (const auto& range : fixtures::touched_ranges(k.fake).ranges) {
            if (!seen.insert(range).second) continue;
            distinct.ranges.push_back(range);
            distinct.calls.push_back(1);  // one batch: the bare path reads each range once
            distinct.bytes += range.second;
        }
        game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
    }

    // The guard's re-read on a fresh session; the scene must be the bound one.
    void recheck(std::uint32_t pid, const qa::PointerSessionFactory& sessions) const {
        const std::unique_ptr<qa::PointerSceneSession> session = sessions(pid);
        const auto [seen, observation] = wi::world_object_scene_reader(*session, binding, frame);
        if (seen != candidate || qa::detail::pointer_scene(seen, observation) != binding["scene_signature"]) {
            throw std::logic_error("the bench HUD changed between reads");
        }
    }
};

HudWorld& world() { return bench_kit::world_for<HudWorld>(0); }

void BM_HudInteractionRecheck(benchmark::State& state) {
    HudWorld& w = world();
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.MemoryKit::dir.path(); }};
    const qa::PointerSessionFactory live = wu::world_object_session_factory(w.k.live_sources());
    for (auto _ : state) w.recheck(w.game->pid(), live);
    state.counters["calls_per_recheck"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.distinct.ranges.size());
}
BENCHMARK(BM_HudInteractionRecheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_HudInteractionBareRanges(benchmark::State& state) {
    HudWorld& w = world();
    bench_kit::bare_ranges(state, w.game->pid(), w.distinct, w.distinct.bytes);
}
BENCHMARK(BM_HudInteractionBareRanges)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
