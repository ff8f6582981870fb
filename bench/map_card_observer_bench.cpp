// The map quest panel observed on the fixture game process: a panel of 12
// Arbeit cards of which 5 are rendered, so that the scroll step runs. One
// fresh map quest card session opened on the process (no class records
// shared and nothing read ahead, as a factory's first session opens),
// observe_current (the source
// pins, the character and its panel components, the card list and its
// rendered controls, every card's geometry, the scroll step with the list's
// binding, layout and wheel axis, the pointer state, the final stability
// check). Against the bare open its fresh session needs (BareOpen) and bare
// process_vm_readv of exactly the ranges that
// observation touched (taken from the in-memory image's read log), each once
// and batched as the read batched them, in the same run. The guard's scene
// reader (the same observation and the bound candidate's selection) is
// timed on its own, as it runs between the capture and the input.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_panel_kit.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
namespace mqa = torvek2::map_quest_accept_observer;

constexpr int CARDS = 12;

struct MapCardObserverWorld {
    torvek2::testing::MapPanelKit k;
    bench_kit::KitRead measured;

    explicit MapCardObserverWorld(int cards) : k(cards, {0, 1, 2, 3, 4}) {
        const torvek2::paths::RootSourceScope root{[this] { return k.dir.path(); }};
        measured = bench_kit::kit_read(k, [this, cards](std::uint32_t pid, const mini_torvek::ReadSources& sources) {
            const json out = observe(pid, sources);
            if (out.at("cards").size() != static_cast<std::size_t>(cards) || out.at("scroll_candidates").size() != static_cast<std::size_t>(cards - 5)) {
                throw std::runtime_error("map card bench panel is not the built one: " + out.value("scroll_missing", std::string()));
            }
        });
    }

    static std::unique_ptr<mqa::MapQuestCardSession> session(std::uint32_t pid, const mini_torvek::ReadSources& sources) {
        auto s = std::make_unique<mqa::MapQuestCardSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        s->set_list_scroll_views(torvek2::map_scroll::list_scroll_views());
        return s;
    }
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const { return session(pid, sources)->observe_current(k.frame); }
};

MapCardObserverWorld& world() { return bench_kit::world_for<MapCardObserverWorld>(CARDS); }

void BM_MapCardObserve12(benchmark::State& state) { bench_kit::kit_observe(state, world()); }
BENCHMARK(BM_MapCardObserve12)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_MapCardObserve12BareRanges(benchmark::State& state) { bench_kit::kit_bare(state, world()); }
BENCHMARK(BM_MapCardObserve12BareRanges)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The same observation on the kit's in-memory image (no process calls): the
// engine's own work alone, for repeatable profiles. Its world holds no live
// game process, so a profiler that cannot follow another process's reads
// runs it.
struct InImageWorld {
    torvek2::testing::MapPanelKit k;
    explicit InImageWorld(int cards) : k(cards, {0, 1, 2, 3, 4}) {}
};

void BM_MapCardObserve12InImage(benchmark::State& state) {
    InImageWorld& w = bench_kit::world_for<InImageWorld>(CARDS);
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const mini_torvek::ReadSources in_image = w.k.sources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MapCardObserverWorld::session(w.k.image.pid, in_image)->observe_current(w.k.frame));
        w.k.fake.clear_log();
    }
}
BENCHMARK(BM_MapCardObserve12InImage)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The guard's scene reader for the wheel notch toward the last card.
void BM_MapCardSceneReader12(benchmark::State& state) {
    MapCardObserverWorld& w = world();
    const mini_torvek::ReadSources live{nullptr, w.k.dir / "resources", nullptr, w.k.dir.path()};
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const std::uint32_t pid = w.measured.game->pid();
    const auto sessions = mqa::map_quest_card_scene_sessions([&live](std::uint32_t p) { return MapCardObserverWorld::session(p, live); });
    const json snapshot = {{"character_id", w.observe(pid, live).at("character_id")}, {"process_started_at", mini_torvek::Reader(pid).started_at_text()}};
    const json binding = {{"target_id", "map_quest_card.scroll"},
                          {"source_guard_kind", "map_quest_card"},
                          {"map_quest_card_scope",
                           {{"quest_id", 55}, {"instance_id", 100 + CARDS - 1}, {"session_id", "s"}, {"character_id", snapshot["character_id"]},
                            {"process_started_at", snapshot["process_started_at"]}}}};
    for (auto _ : state) {
        auto session = sessions(pid);
        benchmark::DoNotOptimize(mqa::map_quest_card_scene_reader(*session, binding, w.k.frame));
    }
}
BENCHMARK(BM_MapCardSceneReader12)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
