// The last-moment Escape receiver read, which sits between the input
// guard and the key: read_escape_receiver on the fixture game process with
// 32 registered back-button handlers (one typed quest UI session opened on
// the process, the pinned methods, the Stage path, the registry with every
// handler's graphic facts, the chosen callback and the final stability
// check), against bare process_vm_readv of exactly the ranges that read
// touched (taken from the in-memory image's read log), each once and
// batched as the read batched them, in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unity_ui.hpp"
#include "map_bench_kit.hpp"
#include "read_bench_kit.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/planners/material_escape.hpp"
#include "torvek2/ui/material_escape_native.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace {

namespace mes = torvek2::material_escape;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int HANDLERS = 32;

// The open quest map's client with an open crafting detail popup and 32
// back-button handlers, each graphic under a two-level chain tagged "Back1";
// the last one (highest sorting order) closes the popup through a SetOnClick
// wrapper, the others close another popup.
struct EscapeWorld {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::Il2cppBuilder> b;
    std::unique_ptr<fixtures::UnityUiScene> scene;
    std::unique_ptr<fixtures::PointerProcessorBuilder> pointer;
    std::unique_ptr<fixtures::EscapeReceiverBuilder> esc;
    torvek2::paths::RootSourceScope root{[this] { return dir.path(); }};
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::TouchedRanges ranges;
    std::size_t calls = 0;
    mes::DetailPanel panel;
    json frame = {{"frame_id", "frame-7"}, {"window_signature", "sig"}, {"input_owner", {{"epoch", 3}}}};
    json binding;

    explicit EscapeWorld(int handlers) : client(fixtures::write_client_folder(dir / "client")) {
        image.image_path = client.exe().string();
        b = std::make_unique<fixtures::Il2cppBuilder>(image, client.game_assembly());
        scene = std::make_unique<fixtures::UnityUiScene>(image, *b, client.root);
        esc = std::make_unique<fixtures::EscapeReceiverBuilder>(*b);
        bench_kit::build_quest_open_map(*b, client, dir.path(), 4, json::object(), [this](json& plan) { esc->stage(plan); });
        pointer = std::make_unique<fixtures::PointerProcessorBuilder>(*b, *scene);
        pointer->build({{1, {5, 5}, 10.0f, {}}}, {});
        scene->tag_manager({{0, "Untagged"}, {5, "MainCamera"}, {7, "Back1"}, {12, "Respawn"}});
        const fixtures::EscapePopup owned = esc->popup();
        const fixtures::EscapePopup other = esc->popup();
        std::vector<std::pair<std::int32_t, std::uint64_t>> rows;
        for (int i = 0; i < handlers; ++i) {
            const std::uint64_t h = scene->hierarchy(4);
            b->u64(h, 0);
            scene->transform(h, 0, -1, {{0, 0, 0}, {0, 0, 0, 1}, {1.5f, 1.5f, 1}});
            scene->transform(h, 1, 0);
            const auto g = scene->back_graphic({h, 1, 7, 100 + i, static_cast<std::int16_t>(i), i % 3});
            const std::uint64_t closes = i + 1 == handlers ? owned.popup : other.popup;
            const std::uint64_t callback = esc->wrapped(esc->delegate(closes, esc->entry(mes::POPUP_CLOSE_RVA)));
            rows.emplace_back(100 + i, esc->handler(esc->node(false), g.graphic, callback));
        }
        b->u64(pointer->system + 24, esc->registry("Back1", rows).binder);
        panel = {owned.popup, 5001, 31, 943};

        json shapes = pointer->shapes();
        shapes.push_back(b->declaration_row(scene->graphic_class()));
        bench_kit::write_quest_ui_root(dir.path(), shapes,
                                       {torvek2::quest_ui_actions::SOURCE_REF, torvek2::material_escape_native::SOURCE_REF, mes::SOURCE_REF});

        // The binding as the observer made it, then one read in memory gives
        // the ranges the last-moment read touches.
        {
            fixtures::FakeProcess fake(image);
            const mini_torvek::ReadSources in_memory{&fake, dir / "resources", nullptr, dir.path()};
            torvek2::quest_ui_actions::QuestUIActionSession session(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, in_memory);
            const json ui = {{"surface", "detail"},      {"source_family", "native_craft"}, {"recipe_id", 5001},
                             {"ui_pointer", owned.popup}, {"panel_id", owned.popup},         {"window_id", 31},
                             {"close", {{"callback", {{"event_id", 943}}}}}};
            binding = mes::attach_material_escape(session, ui, frame, panels()).at("escape_binding");
        }
        bench_kit::touched_by(
            image, dir / "resources", [this](const mini_torvek::ReadSources& sources) { read(image.pid, sources); }, ranges, calls);
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);
    }

    mes::PanelRead panels() const {
        return [this](const std::string&) { return panel; };
    }
    json read(std::uint32_t pid, const mini_torvek::ReadSources& sources) {
        torvek2::quest_ui_actions::QuestUIActionSession session(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        return mes::read_escape_receiver(session, binding, frame, panels());
    }
};

EscapeWorld& escape_world() { return bench_kit::world_for<EscapeWorld>(HANDLERS); }

void BM_EscapeReceiverRead32(benchmark::State& state) {
    auto& w = escape_world();
    mini_torvek::ReadSources sources;
    sources.resources = w.dir / "resources";
    sources.data_root = w.dir.path();
    for (auto _ : state) benchmark::DoNotOptimize(w.read(w.game->pid(), sources));
    state.counters["ranges"] = static_cast<double>(w.ranges.ranges.size());
    state.counters["bytes"] = static_cast<double>(w.ranges.bytes);
    state.counters["calls_per_read"] = static_cast<double>(w.calls);
}
BENCHMARK(BM_EscapeReceiverRead32)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The bare path: the same ranges read once each, batched as the read batched them.
void BM_EscapeReceiverBareRanges32(benchmark::State& state) {
    auto& w = escape_world();
    bench_kit::bare_ranges(state, w.game->pid(), w.ranges, w.ranges.bytes);
}
BENCHMARK(BM_EscapeReceiverBareRanges32)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
