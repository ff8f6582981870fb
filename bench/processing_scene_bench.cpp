// The quest engine's processing read at the recipe-list stage: one
// processing session opened on the fixture game process, its guarded
// current read of an open facility (a queue of four slots and a list of
// two recipes) and the stage resolution of that read for the node's one
// recipe; against the bare open its fresh session needs (BareOpen) and bare
// process_vm_readv of exactly the ranges the read
// touched (taken from the in-memory image's read log), each once and
// batched as the read batched them, in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/observers/processing_screen_kit.hpp"
#include "torvek2/observers/processing_session.hpp"
#include "torvek2/records/screen_reads.hpp"

namespace {

using fixtures::XKind;
using nlohmann::json;
namespace pr = torvek2::processing;

// A facility "식재료 가공" with four queue slots and the rows "상급 요리 2"
// and "중급 요리 1" (the node's recipe, food-01).
std::vector<fixtures::XElementDesc> facility_model() {
    std::vector<fixtures::XElementDesc> model = {{1,
                                                  {{"currentFacilityName", XKind::String, 0, "식재료 가공"},
                                                   {"isMoveToFacilityVisible", XKind::Boolean, 0},
                                                   {"isGetAll", XKind::Boolean, 1},
                                                   {"canGoBack", XKind::Boolean, 0},
                                                   {"closeEvent", XKind::Event, 12},
                                                   {"processingQueue", XKind::Element, 3},
                                                   {"itemRecipeList", XKind::Element, 4}},
                                                  {3, 4}},
                                                 {3, {}, {100, 101, 102, 103}},
                                                 {4, {}, {200, 201}}};
    for (int i = 0; i < 4; ++i) model.push_back({100 + i, {}, {}});
    const char* names[] = {"상급 요리 2", "중급 요리 1"};
    for (int i = 0; i < 2; ++i) {
        model.push_back({200 + i,
                         {{"itemData", XKind::Element, 300 + i},
                          {"isFacilityLevelValid", XKind::Boolean, 1},
                          {"isSkillLevelValid", XKind::Boolean, 1},
                          {"onclick", XKind::Event, 30 + i}},
                         {}});
        model.push_back({300 + i, {{"displayName", XKind::String, 0, names[i]}}, {}});
    }
    return model;
}

struct SceneWorld {
    torvek2::testing::ProcessingScreenKit k;
    json snapshot;
    json frame = {{"captured_at", "2026-12-16T03:00:00.500Z"}, {"session_id", "s-1"}, {"character_id", "c-1"}, {"source", "capture"}};
    json candidates = json::array({{{"kind", "native_alter"}, {"route_id", "food-01"}}});
    bench_kit::KitRead measured;

    explicit SceneWorld(int) {
        k.panel(k.facility_class, facility_model());
        const json owner = {{"pid", k.image.pid}, {"process_started_at", "2026-12-16T01:00:00Z"}, {"session_id", "s-1"}, {"character_id", "c-1"}};
        snapshot = {{"now", "2026-12-16T03:00:01Z"},
                    {"session_id", "s-1"},
                    {"character_id", "c-1"},
                    {"layout", {{"viewport", {2880, 1620}}, {"safe_rect", {0, 0, 2880, 1620}}}},
                    {"window_preflight", {{"selected", {{"pid", k.image.pid}, {"process_started_at", "2026-12-16T01:00:00Z"}}}}},
                    {"input_owner",
                     {{"epoch", 7}, {"continuous", true}, {"observed_at", "2026-12-16T03:00:00Z"}, {"source", "input adapter"},
                      {"session_id", "s-1"}, {"character_id", "c-1"}, {"owner", owner}}}};
        measured = bench_kit::kit_read(k, [this](std::uint32_t pid, const mini_torvek::ReadSources& sources) {
            if (observe(pid, sources)["stage"] != "recipe_list") throw std::runtime_error("processing bench scene is not the recipe list");
        });
    }

    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) const {
        pr::CurrentProcessingSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        const json current = session.current_processing();
        return pr::resolve_processing_current_scene(
            sources.data_root, current, json::object(), snapshot, frame, candidates,
            [](torvek2::ScreenScene scene, const json&, const json&, const std::string&, const std::string&, const std::string&) { return scene; });
    }
};

SceneWorld& world() { return bench_kit::world_for<SceneWorld>(0); }

void BM_ProcessingRecipeListScene(benchmark::State& state) { bench_kit::kit_observe(state, world()); }
BENCHMARK(BM_ProcessingRecipeListScene)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_ProcessingRecipeListBareRanges(benchmark::State& state) { bench_kit::kit_bare(state, world()); }
BENCHMARK(BM_ProcessingRecipeListBareRanges)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
