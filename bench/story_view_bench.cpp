// The story box read that the story observer makes every tick: StoryView's
// story on a 12-page box (the pinned story methods, the stackable parent,
// the twelve pages and their texts, the view model's page state, the MMML
// layout with its runtime callbacks, the stage's one control with its
// client geometry, the pointer state and the final stability check) in one
// typed quest UI session on the fixture game process, for the reveal stage
// (the body's raycast click) and the next stage (the Next button), and
// StoryReadView's read of the same twelve pages from the character's
// replicated entity (the pinned transfer methods, the singleton chain, the
// page list and texts, the stability check); each against the bare open its fresh session needs (BareOpen) and
// bare process_vm_readv of exactly the ranges that read touched (taken from
// the in-memory image's read log), each once and batched as the read
// batched them, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/planners/story_kit.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/observers/story_ui_observer.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace {

using nlohmann::json;
namespace qa = torvek2::quest_ui_actions;

constexpr int PAGES = 12;

// Argument 0: the box's buttons hidden (reveal); 1: shown on page 4 (next);
// 2: the server's replicated copy of the pages.
struct StoryWorld {
    torvek2::testing::StoryKit k;
    int kind = 0;
    std::uint64_t ui = 0;
    json frame;
    mini_torvek::CharacterContext context;
    bench_kit::KitRead measured;

    explicit StoryWorld(int kind_) : kind(kind_) {
        k.controls();
        const fixtures::StoryPagesDesc pages = torvek2::testing::story_pages_of(PAGES);
        ui = k.box(pages, torvek2::testing::StoryKit::box_model(PAGES, 3, kind == 1));
        k.story.replicated(k.character.singleton, {pages.pages});
        k.publish();
        frame = k.frame("bench");
        {
            auto session = k.quest_session();
            context = mini_torvek::active_context(session->reader(), session->base(), k.character.plan);
        }
        measured = bench_kit::kit_read(k, [this](std::uint32_t pid, const mini_torvek::ReadSources& sources) { observe(pid, sources); });
    }
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        qa::QuestUIActionSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        if (kind == 2) return torvek2::story_read::StoryReadView(session).read(frame, context);
        return torvek2::story_ui::StoryView(session).story(ui, frame);
    }
};

StoryWorld& world(int shown) { return bench_kit::world_for<StoryWorld>(shown); }

void BM_StoryBoxRead12(benchmark::State& state) { bench_kit::kit_observe(state, world(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_StoryBoxRead12)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_StoryBoxBareRanges12(benchmark::State& state) { bench_kit::kit_bare(state, world(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_StoryBoxBareRanges12)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
