// The collection layout output cache and wheel axis of a card list of 60
// elements on the fixture game process: one map card session opened on the
// process; through its scroll view the list's receiver binding (which the
// axis is taken for), current_layout (the map card source check, the
// alignment entry, fitter, converters and pivot, the model's linked element
// list, every laid-out element) and layout_scroll_axis (the content's world
// corners and its parents' rotations); and the final stability check.
// Against the bare open its fresh session needs (BareOpen) and bare
// process_vm_readv of exactly the ranges that read touched
// (taken from the in-memory image's read log), each once and batched as the
// read batched them, in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_card_kit.hpp"
#include "torvek2/planners/map_list_kit.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;

constexpr int ELEMENTS = 60;

// A list of Arbeit cards laid out down the content, 100 units apart, whose
// scroll control takes the wheel on the vertical axis.
struct LayoutWorld {
    torvek2::testing::MapListKit k;
    bench_kit::KitRead measured;

    explicit LayoutWorld(int elements) : k(elements) {
        const torvek2::paths::RootSourceScope root{[this] { return k.dir.path(); }};
        measured = bench_kit::kit_read(k, [this, elements](std::uint32_t pid, const mini_torvek::ReadSources& sources) {
            const json out = observe(pid, sources);
            if (out.at("layout").at("rows").size() != static_cast<std::size_t>(elements) || out.at("axis").at("axis_index") != 1) {
                throw std::runtime_error("layout bench list is not the built one");
            }
        });
    }

    // One map card session on `pid`; through its scroll view the list's
    // binding, layout and wheel axis; the session's final check.
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        torvek2::map_quest_accept_observer::MapQuestCardSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        const auto view = torvek2::map_scroll::map_scroll_session(session);
        const json binding = view->collection_binding(k.l.control);
        const json layout = view->current_layout(k.l.control, k.c.collection);
        json out = {{"layout", layout}, {"axis", view->layout_scroll_axis(layout, binding)}};
        session.assert_stable();
        return out;
    }
};

LayoutWorld& world() { return bench_kit::world_for<LayoutWorld>(ELEMENTS); }

void BM_CollectionLayout60(benchmark::State& state) { bench_kit::kit_observe(state, world()); }
BENCHMARK(BM_CollectionLayout60)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_CollectionLayout60BareRanges(benchmark::State& state) { bench_kit::kit_bare(state, world()); }
BENCHMARK(BM_CollectionLayout60BareRanges)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
