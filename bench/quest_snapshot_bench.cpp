// One quest engine observation snapshot (GameObserver::read) for a dialogue
// node and for a map-move node: the real tool client on the fake game tool,
// the stand-in capture of a 1920 x 1080 field screen with the HUD glyphs, the
// HUD context reader, and the map provider on the fixture game process
// showing the open map with 200 markers (identity read without the map, map
// read with it); every other provider absent. Against, in the same run, the
// bare work those reads stand for:
// - the same tool spawns with the same arguments, output read to the end;
// - one stand-in capture of the client and cv::cvtColor of that buffer;
// - the 24 masked cv::matchTemplate calls on the same grey cuts with the
//   needles and masks made beforehand;
// - process_vm_readv of exactly the ranges the two map opens touched, each
//   open batched as a plain reader written from scratch would batch it (one
//   call per pointer hop).
// The stages are measured alone too, so a snapshot's time splits into them.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "map_bench_kit.hpp"
#include "read_bench_kit.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_glyphs.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/read_ranges.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/window/screen_capture.hpp"
#include "platform/process.hpp"
#include "platform/desktop.hpp"
#include "torvek2/io/cli_readonly.hpp"
#include "torvek2/snapshot/current_context.hpp"
#include "torvek2/snapshot/game_observer.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/snapshot/map_observer.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t GAME_CREATION = 116'444'736'000'000'000ull + 17'775'936'000'000'000ull;
constexpr int HUD_PERCENT = 90;

struct World {
    fixtures::TempDir dir;
    fixtures::ClientFolder client;
    fixtures::MemoryImage image;
    std::unique_ptr<fixtures::FixtureGame> game;
    std::optional<torvek2::paths::RootSourceScope> root;
    fixtures::TouchedRanges identity_ranges, map_ranges;
    base::VirtualClock clock;
    std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>(clock);
    std::optional<platform::DesktopScope> scope;
    std::unique_ptr<torvek2::WindowsInputAdapter> adapter;
    std::unique_ptr<torvek2::AdapterWindow> window;
    std::unique_ptr<fixtures::FakeCli> cli;
    std::unique_ptr<torvek2::CliReadOnlyClient> client_tool;
    std::vector<std::vector<std::string>> tool_arguments;  // of one get_quests and one get_items
    json graph = fixtures::quest_core::small_graph();

    explicit World(int markers) : client(fixtures::write_client_folder(dir / "client")) {
        // The engine's data: the shipped HUD rules and templates, the quest
        // map's reader rules with the shipped layout, HUD and control rules.
        const json shipped = base::read_json_file_strict(fixtures::shipped_data() / "arbeit-movement-map.json");
        json extra = {{"hud_rules", shipped["hud_rules"]}, {"map_rules", shipped["map_rules"]}};
        for (const char* key : {"orientation", "screen_padding"}) extra["current_map_layout"][key] = shipped["current_map_layout"][key];
        bench_kit::build_quest_open_map(image, client, dir.path(), markers, extra);
        fs::copy(fixtures::shipped_data() / "arbeit-context", dir / "data/arbeit-context");
        root.emplace([path = dir.path()] { return path; });

        // The ranges each of the two map opens touches.
        fixtures::FakeProcess fake(image);
        const mini_torvek::ReadSources traced{&fake, dir / "resources", &clock, dir.path()};
        for (const bool include_map : {false, true}) {
            torvek2::MapObservationProvider provider(dir.path(), json(image.pid), "bench", std::nullopt, torvek2::engine_map_sessions(traced), {}, clock);
            torvek2::MapReadRequest request;
            request.allow_process_read = true;
            request.include_map = include_map;
            provider.read(request);  // warms what the factory and the process-wide caches keep
            fake.clear_log();
            const json read = provider.read(request);
            if (read["status"] != "observed") throw std::logic_error("bench map read: " + read.dump());
            (include_map ? map_ranges : identity_ranges) = fixtures::touched_ranges(fake);
        }
        game = std::make_unique<fixtures::FixtureGame>(image, client.root);

        // The game window showing the field HUD, bound to the adapter.
        scope.emplace(desktop);
        fixtures::FrameBuilder field(1920, 1080, {60, 96, 140});
        const json geometry = torvek2::prepare_hud_geometry(dir.path(), 1920, 1080, HUD_PERCENT);
        fixtures::field_hud(field, geometry, geometry["canvas_scale"].get<double>());
        const fixtures::InstalledGame installed = fixtures::install_game(*desktop, field.image());
        desktop->set_process_creation(installed.pid, GAME_CREATION);
        torvek2::InputAdapterOptions options;
        options.clock = &clock;
        adapter = std::make_unique<torvek2::WindowsInputAdapter>(dir / "ledger" / torvek2::INPUT_LEDGER_FILE, fixtures::GAME_IMAGE_PATH, options);
        window = std::make_unique<torvek2::AdapterWindow>(*adapter);

        // The fake tool with a quest list and a bag, and the argument lists
        // the client runs it with.
        cli = std::make_unique<fixtures::FakeCli>(dir / "tool");
        cli->reply("get_quests", {{"quests", json::array({{{"QuestId", 7001}, {"Title", "Eggs"}}})}});
        cli->reply("get_items", {{"items", json::array({{{"DisplayName", "Egg"}, {"Category", "재료"}, {"Location", "inventory"}, {"Count", 3},
                                                         {"IsLocked", false}}})}});
        torvek2::CliRunner recording = [this](const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
            tool_arguments.push_back(arguments);
            return torvek2::child_process_runner()(arguments, timeout);
        };
        torvek2::CliReadOnlyClient probe(cli->executable(), dir / "probe-evidence", recording);
        probe.query("get_quests");
        probe.query("get_items");
        client_tool = std::make_unique<torvek2::CliReadOnlyClient>(cli->executable(), dir / "evidence");
    }

    // The observer's owner keeps one session factory for the game, as it
    // would for its whole run; each read still opens a fresh session.
    torvek2::MapSessionFactory sessions;
    torvek2::MapObservationProvider provider(const std::string& session) {
        if (!sessions) sessions = torvek2::engine_map_sessions({nullptr, dir / "resources", &clock, dir.path()});
        return torvek2::MapObservationProvider(dir.path(), json(game->pid()), session, std::nullopt, sessions, {}, clock);
    }

    torvek2::ObserverProviders providers() {
        torvek2::ObserverProviders p;
        p.identity_provider = [this](const torvek2::IdentityRequest&) {
            torvek2::MapReadRequest request;
            request.allow_process_read = true;
            request.include_map = false;
            const json read = provider("bench").read(request);
            if (read["ok"] != true) return torvek2::ProviderAnswer::from_json({{"ok", false}, {"reason", read["reason"]}, {"source", read["source"]}});
            const json& snapshot = read["snapshot"];
            return torvek2::ProviderAnswer::from_json({{"ok", true},
                        {"character_id", snapshot["identity"]["character_id"]},
                        {"current_autoplay", snapshot.value("current_autoplay", json())},
                        {"process_started_at", snapshot["process_started_at"]},
                        {"source", read["source"]},
                        {"observed_at", read["observed_at"]},
                        {"source_version", read["source_version"]}});
        };
        p.map_provider = [this](const torvek2::MapStageRequest& ask) {
            const json& window_record = ask.window;
            const json& started = ask.process_started_at;
            torvek2::MapReadRequest request;
            request.allow_process_read = true;
            // The stand-in desktop's game window and the fixture process are
            // one game here: the HUD layout names the window's process.
            request.layout = ask.layout;
            if (request.layout.is_object()) request.layout["pid"] = game->pid();
            request.expected_character_id = ask.character_id;
            request.expected_process_started_at = started;
            const json& rect = window_record["client_rect"];
            request.viewport = {rect[2].get<int>() - rect[0].get<int>(), rect[3].get<int>() - rect[1].get<int>()};
            request.window_owner = {{"pid", game->pid()},
                                    {"hwnd", window_record["hwnd"]},
                                    {"observed_at", window_record["observed_at"]},
                                    {"source", "current_win32_client_geometry"},
                                    {"certainty", "confirmed"},
                                    {"process_started_at", started}};
            request.region_requests = ask.region_requests;
            return torvek2::ProviderAnswer::from_json(provider(ask.session_id).read(request));
        };
        p.context_reader = torvek2::CurrentContextReader(dir.path());
        return p;
    }

    torvek2::GameObserver observer() {
        return torvek2::GameObserver(graph, [this](const std::string& method) { return torvek2::ProviderAnswer::from_json(client_tool->query(method)); }, *window, providers(), 0,
                                     nullptr, clock);
    }
};

World& world() { return bench_kit::world_for<World>(200); }

void snapshot_of(benchmark::State& state, const json& node, bool expect_map) {
    auto& w = world();
    torvek2::GameObserver observer = w.observer();
    const json first = observer.read(node);
    if (first["ok"] != true || first["current_context"]["ok"] != true || first.value("layout", json()).is_null()) {
        state.SkipWithError(("snapshot not whole: " + first.dump().substr(0, 600)).c_str());
        return;
    }
    if (expect_map && first["map"]["planner_ready"] != true) {
        state.SkipWithError(("map not ready: " + first["map"].dump().substr(0, 600)).c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(observer.read(node));
}

void BM_SnapshotDialogue(benchmark::State& state) { snapshot_of(state, fixtures::quest_core::node_of("dialogue.talk"), true); }
BENCHMARK(BM_SnapshotDialogue)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SnapshotMapMove(benchmark::State& state) { snapshot_of(state, fixtures::quest_core::node_of("objective.move"), true); }
BENCHMARK(BM_SnapshotMapMove)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The stages alone.
void BM_StageToolQueries(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.client_tool->query("get_quests"));
}
BENCHMARK(BM_StageToolQueries)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StageCapture(benchmark::State& state) {
    auto& w = world();
    w.observer().read(fixtures::quest_core::node_of("dialogue.talk"));  // binds the adapter
    cv::Mat image;
    for (auto _ : state) benchmark::DoNotOptimize(w.window->capture_image(&image));
}
BENCHMARK(BM_StageCapture)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StageHudContext(benchmark::State& state) {
    auto& w = world();
    w.observer().read(fixtures::quest_core::node_of("dialogue.talk"));
    cv::Mat image;
    w.window->capture_image(&image);
    const json window_record = w.adapter->bound_window()->to_json();
    const torvek2::CurrentContextReader reader(w.dir.path());
    for (auto _ : state) benchmark::DoNotOptimize(reader(image, window_record));
}
BENCHMARK(BM_StageHudContext)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StageMapReads(benchmark::State& state) {
    auto& w = world();
    torvek2::MapReadRequest identity;
    identity.allow_process_read = true;
    identity.include_map = false;
    torvek2::MapReadRequest map;
    map.allow_process_read = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.provider("bench").read(identity));
        benchmark::DoNotOptimize(w.provider("bench").read(map));
    }
}
BENCHMARK(BM_StageMapReads)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The bare paths.
void BM_BareToolSpawns(benchmark::State& state) {
    auto& w = world();
    // A dialogue snapshot asks the quest list; a hold also the bag.
    for (auto _ : state) {
        platform::SpawnOptions options;
        options.arguments = w.tool_arguments[0];
        options.environment = platform::current_environment();
        options.pipe_output = true;
        auto child = platform::ChildProcess::spawn(options);
        child->wait_for(std::chrono::seconds(20));
        benchmark::DoNotOptimize(child->output(std::chrono::seconds(5)).output);
    }
}
BENCHMARK(BM_BareToolSpawns)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_BareCaptureAndGrey(benchmark::State& state) {
    auto& w = world();
    const auto bound = w.adapter->bound_window();
    if (!bound) w.observer().read(fixtures::quest_core::node_of("dialogue.talk"));
    const torvek2::WindowSnapshot window = *w.adapter->bound_window();
    cv::Mat grey;
    for (auto _ : state) {
        const cv::Mat rgb = mini_torvek::capture_region(
            mini_torvek::CaptureBounds{window.client_rect[0], window.client_rect[1], window.client_rect[2], window.client_rect[3]});
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(grey.data);
    }
}
BENCHMARK(BM_BareCaptureAndGrey)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_BareMaskedMatches(benchmark::State& state) {
    auto& w = world();
    const auto bound = w.adapter->bound_window();
    if (!bound) w.observer().read(fixtures::quest_core::node_of("dialogue.talk"));
    cv::Mat image;
    w.window->capture_image(&image);
    // The 24 cuts, needles and masks of one read, made once.
    struct Match {
        cv::Mat cut, needle, mask;
    };
    std::vector<Match> matches;
    for (const int percent : torvek2::HUD_UI_PERCENTS) {
        const json geometry = torvek2::prepare_hud_geometry(w.dir.path(), 1920, 1080, percent);
        const double s = geometry["canvas_scale"].get<double>();
        for (const auto& [id, glyph] : {std::pair{"hud_menu", fixtures::HudGlyph::menu}, std::pair{"hud_map_key", fixtures::HudGlyph::map_key}}) {
            const json& r = geometry["regions"][id];
            const cv::Rect box(cv::Point(static_cast<int>(r[0].get<double>()), static_cast<int>(r[1].get<double>())),
                               cv::Point(static_cast<int>(r[2].get<double>()), static_cast<int>(r[3].get<double>())));
            cv::Mat cut;
            cv::cvtColor(image(box), cut, cv::COLOR_RGB2GRAY);
            for (const double factor : {1.0, 0.97, 1.03}) {
                cv::Mat needle;
                cv::cvtColor(fixtures::hud_glyph(glyph, s * factor), needle, cv::COLOR_RGB2GRAY);
                cv::Mat mask;
                cv::threshold(needle, mask, 200, 255, cv::THRESH_BINARY);
                cv::dilate(mask, mask, cv::Mat::ones(5, 5, CV_8U));
                matches.push_back({cut, needle, mask});
            }
        }
    }
    cv::Mat scores;
    for (auto _ : state) {
        for (const Match& m : matches) {
            cv::matchTemplate(m.cut, m.needle, scores, cv::TM_CCOEFF_NORMED, m.mask);
            benchmark::DoNotOptimize(scores.data);
        }
    }
    state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_BareMaskedMatches)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_BareMapRanges(benchmark::State& state) {
    auto& w = world();
    fixtures::PlainReads identity(w.identity_ranges, w.image);
    fixtures::PlainReads map(w.map_ranges, w.image);
    for (auto _ : state) {
        identity.read(w.game->pid());
        map.read(w.game->pid());
    }
    state.counters["ranges"] = static_cast<double>(w.identity_ranges.ranges.size() + w.map_ranges.ranges.size());
    state.counters["calls"] = static_cast<double>(identity.calls() + map.calls());
}
BENCHMARK(BM_BareMapRanges)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
