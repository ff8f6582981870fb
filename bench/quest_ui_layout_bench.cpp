// The typed quest UI read that sits inside the pointer guard: the dialogue
// window's layout (its keyword buttons' laid-out rectangles, the view
// model, the dialogue context, the callback binding and an occlusion
// observation per button) and then the geometry step with the game's
// pointer state, in one typed quest UI session on the fixture game process,
// for a dialogue of 8 and of 32 keyword buttons; against bare
// process_vm_readv of exactly the ranges that read touched (taken from the
// in-memory image's read log), each once and batched as the read batched
// them, in the same run. Also: the UI map file's read and parse alone (the
// read parses it anew at every layout), and opening the session.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "fixtures/fixture_game.hpp"
#include "fixtures/read_ranges.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/ui/paths.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_map.hpp"

namespace {

using nlohmann::json;
namespace qa = torvek2::quest_ui_actions;

struct LayoutWorld {
    fixtures::quest_ui::DialoguePointerKit k;
    json frame;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    std::size_t check_calls = 0;
    std::size_t touched_runs = 0;
    std::unique_ptr<fixtures::FixtureGame> game;

    explicit LayoutWorld(int buttons) {
        k.keyword_buttons(buttons);
        k.publish();
        frame = k.frame("bench");
        // One read in memory gives the ranges it touches.
        const mini_torvek::ReadSources in_memory = k.sources();
        observe(k.image.pid, in_memory);
        k.fake.clear_log();
        const std::size_t before = k.fake.read_calls();
        {
            qa::QuestUIActionSession session(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, in_memory);
            session.attach_current_geometry(session.current_layout("dialogue.accept"), frame);
            check_calls = session.last_check_calls();
        }
        calls = k.fake.read_calls() - before;
        ranges = fixtures::touched_ranges(k.fake);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (const auto& [address, size] : ranges.ranges) spans.emplace_back(address, address + size);
        touched_runs = fixtures::contiguous_runs(spans);
        game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
    }

    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        qa::QuestUIActionSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        return session.attach_current_geometry(session.current_layout("dialogue.accept"), frame);
    }
    mini_torvek::ReadSources live() { return {nullptr, k.dir / "resources", nullptr, k.dir.path()}; }
};

LayoutWorld& world(int buttons) { return bench_kit::world_for<LayoutWorld>(buttons); }

void BM_DialogueLayoutAndGeometry(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const mini_torvek::ReadSources sources = w.live();
    for (auto _ : state) benchmark::DoNotOptimize(w.observe(w.game->pid(), sources));
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["final_check_calls"] = static_cast<double>(w.check_calls);
    state.counters["touched_runs"] = static_cast<double>(w.touched_runs);
}
BENCHMARK(BM_DialogueLayoutAndGeometry)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_DialogueLayoutBareRanges(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_DialogueLayoutBareRanges)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The UI map file read and parsed, as each layout read does once.
void BM_UiMapParse(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(torvek2::current_ui_map(w.k.dir.path()));
}
BENCHMARK(BM_UiMapParse)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Opening the typed session on the process, before its first read.
void BM_TypedSessionOpen(benchmark::State& state) {
    auto& w = world(8);
    const torvek2::paths::RootSourceScope root{[&w] { return w.k.dir.path(); }};
    const mini_torvek::ReadSources sources = w.live();
    for (auto _ : state) {
        qa::QuestUIActionSession session(w.game->pid(), std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        benchmark::DoNotOptimize(&session);
    }
}
BENCHMARK(BM_TypedSessionOpen)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
