// The pointer guard's last-moment re-read of the HUD Interaction button on
// the fixture game process: a fresh HUD interaction session of the guard's
// one factory (class facts, the read plan and the kept whole read from the
// last re-reads), the whole bound observation (character root, hot-patch
// guard, the HUD read with the button's geometry and the pointer cache, the
// join, the spawned target's recheck, the root again and the final
// stability check; once settled, the kept one after one batched read of
// every range it rested on, joined to the frame again) and the comparison
// of its candidate and scene with the proposal's. Against bare
// process_vm_readv of exactly the distinct ranges that re-read touched,
// each once, batched in as few calls as the system allows, same run.
// The same for the Talk entry's re-read of the Talk button (its dialogue,
// HUD and NPC reads; the guard's view of the observation). The data files
// are let settle first, as a live client's are, so a session opening keeps
// them by identity. Counters: read calls per re-read, distinct ranges.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "fixtures/read_ranges.hpp"
#include "torvek2/observers/hud_read_kit.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/direct_dialogue_entry_session.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/settled_file.hpp"

namespace {

using nlohmann::json;
namespace wi = torvek2::world_object_interaction;
namespace wu = torvek2::world_ui;
namespace entry = torvek2::direct_dialogue_entry;
namespace qa = torvek2::quest_ui_actions;

// The Interaction button of the owned prop (world interaction) or the Talk
// button of the offer's sender NPC (Talk entry, whose re-read also reads
// the character's dialogue and the NPC).
template <typename Kit>
struct HudWorld {
    static constexpr bool TALK = std::is_same_v<Kit, torvek2::testing::TalkEntryKit>;
    Kit k;
    json frame;
    json binding;
    json candidate;
    fixtures::TouchedRanges distinct;
    std::size_t calls = 0;
    std::unique_ptr<fixtures::FixtureGame> game;

    static qa::PointerSessionFactory sessions(mini_torvek::ReadSources sources) {
        if constexpr (TALK) {
            return entry::direct_entry_session_factory(std::move(sources));
        } else {
            return wu::world_object_session_factory(std::move(sources));
        }
    }

    explicit HudWorld(int) {
        // One factory, as the guard family holds it: the first re-read
        // learns the classes and the plan the later ones start from.
        const qa::PointerSessionFactory in_memory = sessions(k.clocked_sources());
        json typed;
        if constexpr (TALK) {
            frame = k.entry_frame();
            typed = dynamic_cast<entry::DirectEntryRead&>(*in_memory(k.image.pid)).current_direct_entry(frame);
            binding = entry::build_entry_proposal(k.sources().data_root, typed, frame, Kit::accept_node())["action_proposals"]["accept-501"]["action"]["probe_context"];
        } else {
            frame = k.frame();
            typed = dynamic_cast<wi::WorldInteractionRead&>(*in_memory(k.image.pid)).current_world_ui(frame);
            binding = wi::build_world_proposal(k.sources().data_root, typed, frame, frame["world_object_node"], k.clock)["action_proposals"]["inspect-0"]["action"]["probe_context"];
        }
        candidate = typed["candidate"];
        // Two re-reads reach the steady state the live loop runs in: the
        // first one after the read above still learns class metadata, and
        // the Talk entry keeps its dialogue read once two reads agree.
        recheck(k.image.pid, in_memory);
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
        // The kit has just written its data files; a live client's are old,
        // and a session opening keeps a file by its identity once settled.
        std::this_thread::sleep_for(std::chrono::nanoseconds(torvek2::SETTLED_FILE_NS));
    }

    // The guard's re-read on a fresh session; the scene must be the bound one.
    void recheck(std::uint32_t pid, const qa::PointerSessionFactory& open) const {
        const std::unique_ptr<qa::PointerSceneSession> session = open(pid);
        const auto [seen, observation] = TALK ? entry::direct_dialogue_entry_scene(*session, binding, frame)
                                              : wi::world_object_scene_reader(*session, binding, frame);
        if (seen != candidate || qa::detail::pointer_scene(session->data_root(), seen, observation) != binding["scene_signature"]) {
            throw std::logic_error("the bench HUD changed between reads");
        }
    }
};

template <typename Kit>
void hud_recheck(benchmark::State& state) {
    HudWorld<Kit>& w = bench_kit::world_for<HudWorld<Kit>>(0);
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.MemoryKit::dir.path(); }};
    const qa::PointerSessionFactory live = HudWorld<Kit>::sessions(w.k.live_sources());
    for (auto _ : state) w.recheck(w.game->pid(), live);
    state.counters["calls_per_recheck"] = static_cast<double>(w.calls);
    state.counters["ranges"] = static_cast<double>(w.distinct.ranges.size());
}

template <typename Kit>
void hud_bare_ranges(benchmark::State& state) {
    HudWorld<Kit>& w = bench_kit::world_for<HudWorld<Kit>>(0);
    bench_kit::bare_ranges(state, w.game->pid(), w.distinct, w.distinct.bytes);
}

void BM_HudInteractionRecheck(benchmark::State& state) { hud_recheck<torvek2::testing::HudReadKit>(state); }
BENCHMARK(BM_HudInteractionRecheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
void BM_HudInteractionBareRanges(benchmark::State& state) { hud_bare_ranges<torvek2::testing::HudReadKit>(state); }
BENCHMARK(BM_HudInteractionBareRanges)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_TalkEntryRecheck(benchmark::State& state) { hud_recheck<torvek2::testing::TalkEntryKit>(state); }
BENCHMARK(BM_TalkEntryRecheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
void BM_TalkEntryBareRanges(benchmark::State& state) { hud_bare_ranges<torvek2::testing::TalkEntryKit>(state); }
BENCHMARK(BM_TalkEntryBareRanges)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
