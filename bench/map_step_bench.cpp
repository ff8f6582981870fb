// One step of a map move in its pan phase on the fixture game process showing
// the open map with 200 markers: the engine's guarded snapshot read (with its
// owner checks), the pose, the touch area, the pan step towards a point
// outside the touch area and the publication of the drag's two map targets,
// no input sent; against the bare MapMemorySession::read of the same snapshot
// on the same process, in the same run. The snapshot read is the cost the
// step cannot avoid; everything else is the engine's own share.
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "fixtures/client_files.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/layout/source_map_layouts.hpp"
#include "mini_torvek/map/map_movement.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "map_bench_kit.hpp"
#include "read_bench_kit.hpp"

namespace {

using nlohmann::json;

// The fixture game with the open map, and its layouts beside it.
struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::FixtureGame> game;

    explicit World(int markers) : client(fixtures::write_client_folder(dir / "client")) {
        bench_kit::build_open_map(image, client, dir / "resources", markers);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
    std::unique_ptr<mini_torvek::MapMemorySession> session() {
        mini_torvek::ReadSources sources;
        sources.resources = dir / "resources";
        return std::make_unique<mini_torvek::MapMemorySession>(game->pid(), std::stop_token{}, mini_torvek::ReaderFactory{},
                                                               sources);
    }
};

World& world(int markers) { return bench_kit::world_for<World>(markers); }

// The engine's pan-phase step, put together from its own parts.
class PanStep final : public mini_torvek::MapMovementEngine {
public:
    using MapMovementEngine::MapMovementEngine;
    // True when a drag was planned (and, with `publish`, its targets published).
    bool step(mini_torvek::MapSnapshotSession& session, const json& target, bool publish = true) {
        const json& snapshot = observe(session, true);
        const mini_torvek::MapPose shown = pose(snapshot);
        const mini_torvek::Rect area = touch_area(snapshot, shown.canvas_scale());
        const auto drag = mini_torvek::pan_step(shown, target, area);
        if (!drag) return false;
        if (!publish) return true;
        const auto refs = publish_targets(
            {{"map.pan.start", mini_torvek::point_rect(json::array({drag->first.x, drag->first.y}))},
             {"map.pan.end", mini_torvek::point_rect(json::array({drag->second.x, drag->second.y}))}});
        return refs.size() == 2;
    }
};

fixtures::PopupPoolOptions shipped_1080p() {
    fixtures::PopupPoolOptions o;
    o.shipped_client = fixtures::CLIENT_1080P;
    return o;
}

// Far outside the touch area of the open map (centre 512, 384, zoom 1.25),
// inside the world: every step plans a drag.
const json TARGET = json::array({1500.0, 1500.0});

void BM_PanStep(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    mini_torvek::PopupDesk desk{shipped_1080p()};
    mini_torvek::MapMovementOptions options;
    options.publish = [](const json& snapshot) { benchmark::DoNotOptimize(snapshot); };
    PanStep engine(desk.service, options);
    const auto session = w.session();
    if (!engine.step(*session, TARGET)) {
        state.SkipWithError("the target lies inside the touch area");
        return;
    }
    const bool publish = state.range(1) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(engine.step(*session, TARGET, publish));
    // The map targets join every prepared record in one published batch.
    state.counters["published_records"] = static_cast<double>(desk.runtime->coordinates().snapshot()->size());
    desk.runtime->clear_map_batch();
}
// The second argument 0 leaves the publication out: the engine's decision alone.
BENCHMARK(BM_PanStep)->Args({200, 1})->Args({200, 0})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The second argument 1 reads with the engine's prepared desk alive in the
// process, as the step does (the same heap of prepared records beside it).
void BM_BareSnapshotRead(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    std::optional<mini_torvek::PopupDesk> desk;
    if (state.range(1) != 0) desk.emplace(shipped_1080p());
    const auto session = w.session();
    session->read();
    for (auto _ : state) benchmark::DoNotOptimize(session->read());
}
BENCHMARK(BM_BareSnapshotRead)->Args({200, 0})->Args({200, 1})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
