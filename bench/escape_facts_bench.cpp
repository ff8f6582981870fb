// The Escape receiver's native facts and the price of proving its lossy
// scale:
// - read_back_graphic_native for 16 back-button handlers, as the Escape
//   planner reads them in one observation: one typed quest UI session on the
//   fixture game process (opened on the process, client pins checked) and
//   the 16 graphics' facts, against bare process_vm_readv of exactly the
//   ranges that observation touched (taken from the in-memory image's read
//   log), each once and batched into system calls as the read batched them,
//   in the same run;
// - the bounded double-precision replay with an error ball per step over a
//   128-level transform chain, against the same chain multiplied in plain
//   float (the client's own arithmetic, no bounds), in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/float_transform_chain.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unity_ui.hpp"
#include "map_bench_kit.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/ui/material_escape_native.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace {

namespace me = torvek2::material_escape_native;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int HANDLERS = 16;

// The open quest map's client with 16 back-button handler graphics, each
// under a three-level transform chain, all tagged "Back1".
struct GraphicsWorld {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::Il2cppBuilder> b;
    std::unique_ptr<fixtures::UnityUiScene> scene;
    std::vector<std::uint64_t> graphics;
    torvek2::paths::RootSourceScope root{[this] { return dir.path(); }};
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;

    explicit GraphicsWorld(int handlers) : client(fixtures::write_client_folder(dir / "client")) {
        image.image_path = client.exe().string();
        b = std::make_unique<fixtures::Il2cppBuilder>(image, client.game_assembly());
        scene = std::make_unique<fixtures::UnityUiScene>(image, *b, client.root);
        bench_kit::build_quest_open_map(*b, client, dir.path(), 4);
        scene->tag_manager({{0, "Untagged"}, {5, "MainCamera"}, {7, "Back1"}, {12, "Respawn"}});
        for (int i = 0; i < handlers; ++i) {
            const std::uint64_t h = scene->hierarchy(4);
            b->u64(h, 0);
            scene->transform(h, 0, -1, {{0, 0, 0}, {0, 0, 0, 1}, {1.5f, 1.5f, 1}});
            scene->transform(h, 1, 0, {{0, 0, 0}, {0, 0, 0.2588190451f, 0.9659258263f}, {1, 1, 1}});
            scene->transform(h, 2, 1);
            graphics.push_back(scene->back_graphic({h, 2, 7, 100 + i, static_cast<std::int16_t>(i % 4), i}).graphic);
        }
        bench_kit::write_quest_ui_root(dir.path(), json::array({b->declaration_row(scene->graphic_class())}),
                                       {torvek2::quest_ui_actions::SOURCE_REF, me::SOURCE_REF});
        // One observation in memory gives the ranges it touches.
        bench_kit::touched_by(
            image, dir / "resources", [this](const mini_torvek::ReadSources& sources) { observe(image.pid, sources); }, ranges, calls);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }

    // One session and every handler's facts.
    json observe(std::uint32_t pid, const mini_torvek::ReadSources& sources) {
        torvek2::quest_ui_actions::QuestUIActionSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        json out = json::array();
        for (const std::uint64_t g : graphics) out.push_back(me::read_back_graphic_native(session, g, json::object(), "Back1"));
        return out;
    }
};

GraphicsWorld& graphics_world() { return bench_kit::world_for<GraphicsWorld>(HANDLERS); }

void BM_BackGraphicFacts16(benchmark::State& state) {
    auto& w = graphics_world();
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    sources.data_root = w.dir.path();
    for (auto _ : state) benchmark::DoNotOptimize(w.observe(w.game->pid(), sources));
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(w.ranges.bytes);
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
}
BENCHMARK(BM_BackGraphicFacts16)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// What the observation spends before its first fact: opening the typed
// session and its pins-bound native reader (the share of the total that is
// not a read of the handlers).
void BM_TypedSessionOpen(benchmark::State& state) {
    auto& w = graphics_world();
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    sources.data_root = w.dir.path();
    for (auto _ : state) {
        torvek2::quest_ui_actions::QuestUIActionSession session(w.game->pid(), std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        benchmark::DoNotOptimize(&session.native_ui());
    }
}
BENCHMARK(BM_TypedSessionOpen)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_BackGraphicBareRanges16(benchmark::State& state) {
    auto& w = graphics_world();
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_BackGraphicBareRanges16)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

std::vector<me::TransformLevel> chain_of(int levels) {
    std::vector<me::TransformLevel> chain;
    for (int i = 0; i < levels; ++i) {
        const double half = 0.05 * (i % 9) / 2;
        chain.push_back({{0, 0, std::sin(half), std::cos(half)}, {1.0 + 0.001 * (i % 5), i % 17 == 3 ? -1.0 : 1.0, 1.0}});
    }
    return chain;
}

void BM_LossyScaleBounded(benchmark::State& state) {
    const auto chain = chain_of(128);
    for (auto _ : state) benchmark::DoNotOptimize(me::lossy_scale_from_chain(chain));
}
BENCHMARK(BM_LossyScaleBounded);

// The bare path: the client's own float arithmetic over the same chain.
void BM_LossyScalePlainFloat(benchmark::State& state) {
    const auto chain = chain_of(128);
    for (auto _ : state) benchmark::DoNotOptimize(fixtures::float_lossy_scale(chain));
}
BENCHMARK(BM_LossyScalePlainFloat);

}  // namespace

BENCHMARK_MAIN();
