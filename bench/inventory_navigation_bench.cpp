// The inventory read the story observer makes every tick while a quest fake
// item's card is not open: InventoryEntryView's inventory on a 200-item
// model whose wanted item is listed but not rendered, through the whole
// navigation (the navigation source's checks, its pinned routines, the
// category and sub-category state, the item filter with its popup lookup,
// the exact item among the model's icons) and the list's decision: the
// game's layout output of the item list, its 10 rendered rows' geometry,
// the list's wheel receiver and the one notch toward the row; in one story
// UI session on the fixture game process; against the bare open its fresh session needs (BareOpen) and bare
// process_vm_readv of
// exactly the ranges that read touched (taken from the in-memory image's
// read log), each once and batched as the read batched them, in the same
// run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "torvek2/planners/inventory_navigation_kit.hpp"
#include "torvek2/observers/story_inventory_entry.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
using torvek2::testing::InventoryWalkDesc;
using torvek2::testing::InventoryWalkKit;

constexpr int ITEMS = 200;
constexpr int RENDERED = 10;  // the rows the list renders now (6 in its viewport)
constexpr int WANTED = 150;   // the wanted item's place in the model

InventoryWalkDesc inventory_walk_desc() {
    InventoryWalkDesc d;
    d.dynamic_selected = 0;
    for (int i = 0; i < ITEMS; ++i) {
        fixtures::StoryInventoryRowDesc row;
        row.id = i + 1;
        row.sheet = i == WANTED ? InventoryWalkKit::ITEM : 4000 + i;
        row.proxies = i < RENDERED ? 1 : 0;
        d.rows.rows.push_back(row);
    }
    return d;
}

struct InventoryWorld {
    InventoryWalkKit k{inventory_walk_desc()};
    json frame;
    bench_kit::KitRead measured;

    explicit InventoryWorld(int) {
        frame = k.walk_frame();
        measured = bench_kit::kit_read(k, [this](std::uint32_t pid, const mini_torvek::ReadSources& sources) { observe(pid, sources); });
        // The measured read is the one that ends in the list's notch.
        if (observe(k.image.pid, k.sources())["stage"] != "inventory_scroll") throw std::runtime_error("inventory bench read made no scroll step");
    }
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        torvek2::story_ui::StoryUISession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        torvek2::inventory_entry::InventoryEntryView view(session);
        return torvek2::story_ui::inventory_entry_record(view, k.inv.instance, frame, InventoryWalkKit::ITEM);
    }
};

InventoryWorld& world() { return bench_kit::world_for<InventoryWorld>(0); }

void BM_InventoryNavigation200(benchmark::State& state) { bench_kit::kit_observe(state, world()); }
BENCHMARK(BM_InventoryNavigation200)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_InventoryNavigationBareRanges200(benchmark::State& state) { bench_kit::kit_bare(state, world()); }
BENCHMARK(BM_InventoryNavigationBareRanges200)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
