// One map snapshot through a live broker child (BrokerSession::read over the
// authenticated pipe) against MapMemorySession::read in this process, on the
// same fixture game showing the open map with 200 markers, in the same run.
// Counter: the reply's size.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_readonly_broker.hpp"

namespace {

namespace fs = std::filesystem;

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::FixtureGame> game;
    platform::RunasStandIn shell{fs::path(TORVEK_BIN_DIR) / "torvek-app"};
    mini_torvek::ElevationSources sources;

    World() {
        image.image_path = client.exe().string();
        fixtures::Il2cppBuilder b(image, client.game_assembly());
        auto character = fixtures::build_character_scene(b, client);
        fixtures::QuestDesc none;
        fixtures::build_quest_scene(b, character, none);
        fixtures::MapDesc desc = fixtures::open_map(200);
        for (auto& m : desc.markers) m.builder = m.detail;
        fixtures::build_map_scene(b, character, desc);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
        sources.shell = &shell;
        sources.executable = fs::path(TORVEK_BIN_DIR) / "torvek-app";
        sources.installed = false;
        sources.reads.resources = fs::path(TORVEK_SOURCE_DIR) / "resources";
    }
};

World& world() {
    static World w;
    return w;
}

void BM_BrokerSessionRead(benchmark::State& state) {
    auto& w = world();
    mini_torvek::MapReaderBroker broker(w.sources);
    broker.prepare(w.game->pid(), w.dir / "user-data" / "runtime", {});
    auto session = broker.open_session(w.game->pid(), {});
    nlohmann::json snapshot;
    for (auto _ : state) {
        snapshot = session->read();
        benchmark::DoNotOptimize(snapshot);
    }
    // The reply's size, written once: encoding it again here is no part of a read.
    state.counters["reply_bytes"] = static_cast<double>(
        base::dump_canonical(nlohmann::json{{"ok", true}, {"snapshot", snapshot}}, {true, false, -1}).size());
}
BENCHMARK(BM_BrokerSessionRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_InProcessRead(benchmark::State& state) {
    auto& w = world();
    mini_torvek::MapMemorySession session(w.game->pid(), {}, {}, w.sources.reads);
    for (auto _ : state) benchmark::DoNotOptimize(session.read());
}
BENCHMARK(BM_InProcessRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
