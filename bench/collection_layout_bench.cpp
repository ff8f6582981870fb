// The collection layout output cache of a card list of 60 elements:
// current_layout of the map card scroll session on the fixture game
// process (one map card session opened on the process, the map card source
// check, the alignment entry, fitter, converters and pivot, the model's
// linked element list, every laid-out element, and the final stability
// check), against bare process_vm_readv of exactly the ranges that read
// touched (taken from the in-memory image's read log), each once and
// batched as the read batched them, in the same run.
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
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;

constexpr int ELEMENTS = 60;

// A list of Arbeit cards laid out down the content, 100 units apart.
struct LayoutWorld {
    torvek2::testing::MapCardKit k;
    fixtures::MapCardBuilder::Collection c;
    fixtures::MapCardBuilder::Layout l;
    bench_kit::KitRead measured;

    explicit LayoutWorld(int elements) {
        k.ship(torvek2::recipe_scroll::SOURCE_REF);
        k.ship(torvek2::collection_scroll_axis::SOURCE_REF);
        k.ship("data/r7-scroll-source/receiver.json");
        std::vector<std::uint64_t> datas;
        std::vector<std::array<float, 4>> rects;
        for (int i = 0; i < elements; ++i) {
            datas.push_back(k.cards.arbeit_card({.instance_id = 1000 + i}));
            rects.push_back({0.0f, -100.0f * static_cast<float>(i), 300.0f, 100.0f});
        }
        c = k.cards.collection(datas);
        l = k.cards.layout(c, rects);
        const torvek2::paths::RootSourceScope root{[this] { return k.dir.path(); }};
        measured = bench_kit::kit_read(k, [this, elements](std::uint32_t pid, const mini_torvek::ReadSources& sources) {
            const json out = observe(pid, sources);
            if (out.at("rows").size() != static_cast<std::size_t>(elements)) throw std::runtime_error("layout bench list is not the built one");
        });
    }

    // One map card session on `pid`, its scroll view's layout read, and the
    // session's final check.
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        torvek2::map_quest_accept_observer::MapQuestCardSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        json out = torvek2::map_scroll::map_scroll_session(session)->current_layout(l.control, c.collection);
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
