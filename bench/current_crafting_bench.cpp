// One crafting read as the craft supplier makes it: a session of its own
// (opened on the process, client pins checked), current_crafting, then
// the native geometry of every row of a facility panel with 60 and 240
// layout elements (each a button with native geometry) and the final
// stability check, on the fixture game process, against bare
// process_vm_readv of exactly the ranges that read touched (taken from the
// in-memory image's read log), each once and batched into system calls as
// the read batched them, in the same run. Counters: ranges
// and bytes per read, read calls per read, contiguous watched runs and the
// read calls of the final check.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "read_bench_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "mini_torvek/memory/mmml_source.hpp"

namespace {

using nlohmann::json;

// One read: the crafting read, native rows of every panel, the final check.
void read_once(mini_torvek::CurrentCraftSession& session, const fixtures::ScreenDesc& desc) {
    json read = session.current_crafting();
    for (auto& [name, panel] : read.at("panels").items()) {
        mini_torvek::detail::native_rows(session, panel, fixtures::CraftScreenBuilder::viewport(desc), fixtures::CraftScreenBuilder::frame(desc));
    }
    session.assert_stable();
    benchmark::DoNotOptimize(read);
}

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::Il2cppBuilder> b;
    std::unique_ptr<fixtures::UnityUiScene> scene;
    std::unique_ptr<fixtures::CurrentUiBuilder> ui;
    std::unique_ptr<fixtures::CraftScreenBuilder> screen;
    fixtures::ScreenDesc desc;
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t bytes = 0;
    std::size_t calls = 0;
    std::size_t runs = 0;
    std::size_t check_calls = 0;

    explicit World(int elements) : client(fixtures::write_client_folder(dir / "client")) {
        image.image_path = client.exe().string();
        b = std::make_unique<fixtures::Il2cppBuilder>(image, client.game_assembly());
        scene = std::make_unique<fixtures::UnityUiScene>(image, *b, client.root);
        ui = std::make_unique<fixtures::CurrentUiBuilder>(*b);
        screen = std::make_unique<fixtures::CraftScreenBuilder>(*ui, *scene);
        fixtures::write_client_package(client.root);
        ui->source["craft"]["ui-source"]["source_sha256"] = mini_torvek::source_contract().at("canonical_sha256");
        ui->source["craft"]["declarations"]["model_attributes"] = mini_torvek::crafting_model_attributes();
        ui->source["craft"]["recipes"]["client_revision_checks"] = {
            fixtures::CraftScreenBuilder::sheet_check(client.root, "ResourcesPackage/Starter/index", 0, 8, "CraftingRecipeSheet")};

        // A grid of recipe buttons, each bound to an event, under a model of
        // one recipe item per row.
        std::vector<std::int32_t> items;
        for (int i = 0; i < elements; ++i) {
            fixtures::ScreenElement e;
            e.tag = "Button.Base.Big";
            e.name = std::to_string(i);
            e.rect_ui = {10.0f + 150.0f * static_cast<float>(i % 12), 10.0f + 50.0f * static_cast<float>(i / 12), 140, 40};
            e.attributes = {{"onclick", fixtures::XKind::Event, 100 + i}};
            desc.elements.push_back(e);
            items.push_back(2 + i);
        }
        desc.model.push_back({1, {{"displayName", fixtures::XKind::String, 0, "제작소"}}, {}});
        // Children spans hold at most 128 ids: chain them through holders.
        std::vector<std::int32_t> holders;
        for (std::size_t start = 0; start < items.size(); start += 100) {
            const auto holder = static_cast<std::int32_t>(100000 + start);
            holders.push_back(holder);
            std::vector<std::int32_t> kids(items.begin() + static_cast<std::ptrdiff_t>(start),
                                           items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + 100)));
            desc.model.push_back({holder, {}, kids});
        }
        desc.model.front().children = holders;
        for (const std::int32_t id : items) {
            desc.model.push_back({id, {{"name", fixtures::XKind::Int32, id}, {"onclick", fixtures::XKind::Event, id}}, {}});
        }
        screen->add(desc);

        // One read in memory, on a session of its own as the supplier opens
        // one per read, gives the ranges it touches.
        fixtures::FakeProcess fake(image);
        const mini_torvek::ReadSources in_memory{&fake, dir / "resources", nullptr, {}};
        {
            mini_torvek::CurrentCraftSession warm(image.pid, {}, {}, in_memory, &ui->source);  // the client files' digests
            read_once(warm, desc);
        }
        fake.clear_log();
        const auto before = fake.read_calls();
        mini_torvek::CurrentCraftSession session(image.pid, {}, {}, in_memory, &ui->source);
        read_once(session, desc);
        calls = fake.read_calls() - before;
        check_calls = session.last_check_calls();
        const auto touched = fixtures::touched_ranges(fake);
        ranges = touched;
        bytes = touched.bytes;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> guards;
        for (const auto& g : session.guards()) guards.emplace_back(g.address, g.address + g.bytes.size());
        runs = fixtures::contiguous_runs(guards);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }
};

World& world(int elements) { return bench_kit::world_for<World>(elements); }

void BM_CurrentCrafting(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    std::size_t check_calls = 0;
    for (auto _ : state) {
        mini_torvek::CurrentCraftSession session(w.game->pid(), {}, {}, sources, &w.ui->source);
        read_once(session, w.desc);
        check_calls = session.last_check_calls();
    }
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(w.bytes);
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
    state.counters["watched_runs"] = static_cast<double>(w.runs);
    state.counters["final_check_calls"] = static_cast<double>(check_calls);
}
BENCHMARK(BM_CurrentCrafting)->Arg(60)->Arg(240)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareRangesOnce(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.bytes);
}
BENCHMARK(BM_BareRangesOnce)->Arg(60)->Arg(240)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
