// One route-step decision of the dungeon port on an Abyss entry frame (real
// models): a fresh capture of the game, the screen's classification and the
// reference of the entry button the next step would press, on the pool the
// shipped data prepares for a 1920 x 1080 client. Against the bare path of
// the same work: one capture and one FocusedOCR::read of each prepared crop
// the classification reads on that frame, measured alternately in the same
// run. Without the port's own entry click owning the screen the
// classification asks, in order, for the Abyss list (its title crop), the
// field (the HUD's menu, map and shortcut crops at scales 1 and 3) and the
// entry screen (its title crop); the bare path reads exactly those. Counters:
// the means in ms and their ratio. A second case measures the decision right
// after the port's own clicks, where the owned entry screen is judged from
// pixels, against the bare capture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/game_frames.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace {

using namespace mini_torvek;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

cv::Rect box(const Rect& r) {
    return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()), static_cast<int>(r.height())};
}

struct RouteStep {
    BasicPopupDesk<dungeon::DungeonAutomation> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    dungeon::SourceDungeon port{d.service};
    std::shared_ptr<FocusedOCR> reader = FocusedOCR::create(MODELS, d.g.clock);
    std::vector<std::pair<NormalizedRegion, double>> crops;  // with the scale they are read at

    RouteStep() {
        d.service.set_ocr(reader);
        const json state = {{"module", "abyss"},          {"selected_party", "solo"},      {"play_mode_visible", true},
                            {"entry_button_visible", true}, {"left_button_visible", false}, {"chance_meeting_active", true},
                            {"has_unique_rewards", true}};
        fixtures::FrameBuilder b(1920, 1080, {40, 90, 160});
        for (const auto& [role, r] : d.runtime->prepared_bundle("abyss.entry", state)) {
            if (r.visible() && r.metadata().value("ocr_purpose", "") == "title") {
                b.centred_text("광기의 동굴", box(r.rect()), 30, {250, 250, 250});
                break;
            }
        }
        const cv::Rect button = box(find_prepared_role(d.runtime->prepared_bundle("abyss.entry", state), "abyss.entry.confirm")->rect());
        b.capsule(button, {129, 99, 255}).centred_text("입장하기", button, 26, {250, 250, 250});
        // The Chance Meeting toggle, off.
        const cv::Rect t = box(find_prepared_role(d.runtime->prepared_bundle("abyss.entry", state), "abyss.entry.match")->rect());
        b.rect(t, {100, 104, 108}).rect({t.x, t.y, t.height, t.height}, {245, 245, 245});
        d.show(b);
        // The solo route up to this entry screen, so the port holds its destination.
        port.configure_abyss({{"name", "광기의 동굴"}, {"difficulty", "입문"}, {"party", "혼자하기"}}, false);
        const auto titles = [this](const char* scene, const json& s) {
            for (const auto& [role, r] : d.runtime->prepared_bundle(scene, s)) {
                if (!r.visible() || r.metadata().value("ocr_purpose", "") != "title") continue;
                const json& n = r.metadata().at("normalized_roi");
                crops.push_back({{n[0].get<double>(), n[1].get<double>(), n[2].get<double>(), n[3].get<double>()}, 1.0});
            }
        };
        titles("abyss.list", json::object());
        const auto hud = adaptive_ui::prepared_hud_regions(d.window->capture());
        for (const double scale : {1.0, 3.0}) {
            for (const NormalizedRegion& r : {hud->menu, hud->map, hud->shortcuts}) crops.push_back({r, scale});
        }
        titles("abyss.entry", state);
    }
    // A user input: the screen is no longer the port's own.
    void disown() {
        d.g.clock.advance(std::chrono::milliseconds(5));
        d.g.desktop->user_move(d.g.now(), 300, 300);
    }
    // A new frame each time, so no reading is reused from the last one.
    GameFrame capture() {
        d.g.clock.advance(std::chrono::milliseconds(1));
        return d.window->capture();
    }
    bool decide() {
        const GameFrame frame = capture();
        const auto label = port.classify_entry_screen(frame);
        const CoordinateRef next = d.runtime->prepared_ref("abyss.entry", "abyss.entry.confirm",
                                                          port.prepared_state("abyss.entry", json::object()));
        benchmark::DoNotOptimize(next);
        return label == "entry";
    }
    std::size_t bare() {
        const GameFrame frame = capture();
        std::size_t rows = 0;
        const RuleSnapshot& rules = *d.service.rules();
        for (const auto& [crop, scale] : crops) rows += reader->read(rules, frame, crop, scale)->txts.size();
        return rows;
    }
};

// Each iteration times the program's path, then the bare path right after it
// on the same screen, and adds both in milliseconds.
template <class Decide, class Bare>
void alternate(benchmark::State& state, Decide decide, Bare bare_path, double& decision, double& bare) {
    for (auto _ : state) {
        const auto t0 = Steady::now();
        decide();
        const auto t1 = Steady::now();
        bare_path();
        const auto t2 = Steady::now();
        decision += std::chrono::duration<double, std::milli>(t1 - t0).count();
        bare += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
}

void BM_RouteStepAgainstBareReads(benchmark::State& state) {
    RouteStep step;
    step.disown();
    double decision = 0, bare = 0;
    bool entry = false;
    const int before = step.port.observer().crop_reads();
    alternate(state, [&] { entry = step.decide(); }, [&] { benchmark::DoNotOptimize(step.bare()); }, decision, bare);
    const double n = static_cast<double>(state.iterations());
    state.counters["entry_seen"] = entry;
    state.counters["decision_ms"] = decision / n;
    state.counters["bare_ms"] = bare / n;
    state.counters["ratio"] = decision / bare;
    state.counters["observer_engine_runs"] = static_cast<double>(step.port.observer().crop_reads() - before) / n;
    state.counters["bare_reads"] = static_cast<double>(step.crops.size());
}
BENCHMARK(BM_RouteStepAgainstBareReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_OwnedRouteStepAgainstBareCapture(benchmark::State& state) {
    RouteStep step;
    double decision = 0, bare = 0;
    bool entry = false;
    alternate(state, [&] { entry = step.decide(); }, [&] { benchmark::DoNotOptimize(step.capture()); }, decision, bare);
    const double n = static_cast<double>(state.iterations());
    state.counters["entry_seen"] = entry;
    state.counters["decision_ms"] = decision / n;
    state.counters["capture_ms"] = bare / n;
}
BENCHMARK(BM_OwnedRouteStepAgainstBareCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
