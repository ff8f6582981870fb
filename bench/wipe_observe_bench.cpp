// The party-wipe check every Abyss frame of the start and result waits
// runs (real models, the pool the shipped data prepares for a 1920 x 1080
// client, the shipped detection file): `observe_wipe` on an in-run frame
// with no revive screen (the field HUD and the dungeon-exit button). Against
// the bare path of the same frame: one capture and one FocusedOCR::read of
// each of its two prepared regions (the revive header band and the footer),
// measured alternately in the same run. Counters: the means in ms and their
// ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/dungeon_stand_in.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace {

using namespace mini_torvek;
using Steady = std::chrono::steady_clock;

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

struct WipeCheck {
    BasicPopupDesk<dungeon::DungeonAutomation> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    std::shared_ptr<OcrEngine> models = std::make_shared<MiniOcrEngine>(MODELS);
    std::shared_ptr<FocusedOCR> reader = std::make_shared<FocusedOCR>(models, d.g.clock);
    std::shared_ptr<FocusedOCR> bare_reader = std::make_shared<FocusedOCR>(models, d.g.clock);
    NormalizedRegion title{};
    NormalizedRegion footer{};

    WipeCheck() {
        d.service.set_ocr(reader);
        d.service.dungeon().module = "abyss";
        fixtures::FrameBuilder frame = fixtures::hud_field_frame(d.runtime->prepared_hud_regions(), 1920, 1080);
        fixtures::draw_exit_glyph(frame, *d.runtime, fixtures::shipped_exit_glyph());
        d.show(frame);
        const PreparedBundle& records = d.service.wipe_bundle();
        title = find_prepared_role(records, "abyss.wipe.title")->metadata().at("normalized_roi").get<NormalizedRegion>();
        footer = find_prepared_role(records, "abyss.wipe.footer")->metadata().at("normalized_roi").get<NormalizedRegion>();
    }
    // A new frame each time, so no reading is reused from the last one.
    bool observe() {
        d.g.clock.advance(std::chrono::milliseconds(1));
        const dungeon::ObservationContext context = d.service.dungeon_observation_context();
        return d.service.observe_wipe(d.service.capture_frame(), context);
    }
    std::size_t bare() {
        d.g.clock.advance(std::chrono::milliseconds(1));
        const GameFrame frame = d.window->capture();
        const RuleSnapshot& rules = *d.service.rules();
        return bare_reader->read(rules, frame, title)->txts.size() + bare_reader->read(rules, frame, footer)->txts.size();
    }
};

void BM_ObserveWipeAgainstBareReads(benchmark::State& state) {
    WipeCheck check;
    double observe_ms = 0, bare_ms = 0;
    bool wipe = false;
    for (auto _ : state) {
        const auto t0 = Steady::now();
        wipe = wipe || check.observe();
        const auto t1 = Steady::now();
        benchmark::DoNotOptimize(check.bare());
        const auto t2 = Steady::now();
        observe_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        bare_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wipe_seen"] = wipe;
    state.counters["observe_ms"] = observe_ms / n;
    state.counters["bare_ms"] = bare_ms / n;
    state.counters["ratio"] = observe_ms / bare_ms;
}
BENCHMARK(BM_ObserveWipeAgainstBareReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
