// The story provider's tick on the fixture game process: StoryUIProvider on
// a four-page story box at its Next stage (the character root before and
// after, the pinned story methods, the client resource range, the active UI
// instances, the box with its pages, layout, control geometry and pointer
// state, the binding to the objective, the probe proposal and the final
// stability check), and the pointer guard's scene reader re-reading the same
// box for the bound stage; each against the bare open its fresh session needs (BareOpen) and bare
// process_vm_readv of exactly
// the ranges that read touched (taken from the in-memory image's read log),
// each once and batched as the read batched them, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/planners/story_binding_kit.hpp"
#include "torvek2/planners/story_kit.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "torvek2/records/pointer_scene.hpp"

namespace {

using nlohmann::json;
namespace su = torvek2::story_ui;
using torvek2::testing::StoryBindingWorld;

// Argument 0: the provider's tick; 1: the guard's scene reader.
struct StoryObserverWorld {
    torvek2::testing::StoryKit k;
    StoryBindingWorld w{&k.dir.path()};
    int kind = 0;
    json frame;
    mutable base::VirtualClock clock{torvek2::evidence::stamp(StoryBindingWorld::SEEN)};
    mutable std::map<std::uint32_t, std::string> started;
    bench_kit::KitRead measured;

    explicit StoryObserverWorld(int kind_) : kind(kind_) {
        k.controls();
        k.add_handle(k.box(torvek2::testing::story_pages_of(4), torvek2::testing::StoryKit::box_model(4, 1, true)), 2);
        k.publish();
        frame = k.frame("bench");
        const json tick = w.frame(w.story_program(StoryBindingWorld::four_rows()));
        for (const auto& [key, value] : tick.items()) frame[key] = value;
        measured = bench_kit::kit_read(k, [this](std::uint32_t pid, const mini_torvek::ReadSources& sources) { observe(pid, sources); });
    }
    std::unique_ptr<su::StoryUISession> session(std::uint32_t pid, mini_torvek::ReadSources sources) const {
        sources.clock = &clock;
        return std::make_unique<su::StoryUISession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    }
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        json tick = frame;
        tick["pid"] = pid;
        auto known = started.find(pid);
        if (known == started.end()) known = started.emplace(pid, session(pid, sources)->reader().started_at_text()).first;
        tick["process_started_at"] = known->second;
        if (kind == 1) {
            tick["story_ui_node"] = StoryBindingWorld::node();
            su::StoryScene scene(session(pid, sources));
            const json binding = {{"source_guard_kind", "story-ui"}, {"target_id", "story.next"}, {"node_id", "story-node"}};
            return su::story_ui_scene_reader(scene, binding, tick).snapshot;
        }
        const su::StoryUIProvider provider(true, [this, sources](std::uint32_t p) { return session(p, sources); });
        json result = provider({}, StoryBindingWorld::node(), tick, tick);
        // A tick that failed measures nothing worth comparing.
        if (!result["missing"].empty() || result["action_proposals"].empty()) throw std::runtime_error(result["missing"].dump());
        return result;
    }
};

StoryObserverWorld& world(int kind) { return bench_kit::world_for<StoryObserverWorld>(kind); }

void BM_StoryProviderTick(benchmark::State& state) { bench_kit::kit_observe(state, world(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_StoryProviderTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_StoryProviderBareRanges(benchmark::State& state) { bench_kit::kit_bare(state, world(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_StoryProviderBareRanges)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The same tick on the in-memory image (no process calls): the engine's own
// work alone, for profiles (callgrind cannot follow the process reads).
void BM_StoryProviderTickInImage(benchmark::State& state) {
    StoryObserverWorld& w = world(static_cast<int>(state.range(0)));
    const mini_torvek::ReadSources in_image = w.k.sources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.observe(w.k.image.pid, in_image));
        w.k.fake.clear_log();
    }
}
BENCHMARK(BM_StoryProviderTickInImage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
