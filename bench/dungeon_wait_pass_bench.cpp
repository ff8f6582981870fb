// One OCR pass of the dungeon result wait on an in-run frame without a
// result footer (real models, the pool the shipped data prepares for a
// 1920 x 1080 client): the observation context, a fresh capture, the footer
// read, the frame's signal and the field HUD. Against the bare path of the
// same work: one capture and one FocusedOCR::read of each crop the pass ran
// the engine on (recorded from the engine's own calls in a first pass),
// measured alternately in the same run. Counters: the means in ms, their
// ratio, captures and engine runs per pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace {

using namespace mini_torvek;
using Steady = std::chrono::steady_clock;

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

// The real engine, counting its runs and, while asked, noting the crops.
class CountingEngine final : public OcrEngine {
public:
    explicit CountingEngine(std::shared_ptr<OcrEngine> inner) : inner_(std::move(inner)) {}
    OcrResultPtr operator()(const cv::Mat& bgr) override {
        ++runs;
        return (*inner_)(bgr);
    }
    OcrResultPtr run_crop(const cv::Mat& bgr, const OcrCropOrigin& origin) override {
        ++runs;
        if (recording) {
            const NormalizedRegion region{origin.left / 1920.0, origin.top / 1080.0,
                                          (origin.left + bgr.cols / origin.scale) / 1920.0,
                                          (origin.top + bgr.rows / origin.scale) / 1080.0};
            crops.push_back({region, origin.scale});
        }
        return inner_->run_crop(bgr, origin);
    }
    int runs = 0;
    bool recording = false;
    std::vector<std::pair<NormalizedRegion, double>> crops;

private:
    std::shared_ptr<OcrEngine> inner_;
};

struct WaitPass {
    BasicPopupDesk<dungeon::DungeonAutomation> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    std::shared_ptr<OcrEngine> models = std::make_shared<MiniOcrEngine>(MODELS);
    std::shared_ptr<CountingEngine> counting = std::make_shared<CountingEngine>(models);
    std::shared_ptr<FocusedOCR> reader = std::make_shared<FocusedOCR>(counting, d.g.clock);
    std::shared_ptr<FocusedOCR> bare_reader = std::make_shared<FocusedOCR>(models, d.g.clock);
    int captures = 0;

    WaitPass() {
        d.service.set_ocr(reader);
        d.service.dungeon().module = "dungeon";
        // The run going on: the field HUD, no result footer.
        d.show_field();
        counting->recording = true;
        pass();
        counting->recording = false;
        captures = 0;
    }
    // A new frame each time, so no reading is reused from the last one.
    GameFrame capture() {
        d.g.clock.advance(std::chrono::milliseconds(1));
        ++captures;
        return d.service.capture_frame();
    }
    bool pass() {
        const dungeon::ObservationContext context = d.service.dungeon_observation_context();
        benchmark::DoNotOptimize(context);
        const GameFrame frame = capture();
        const auto footer = d.service.frame_result_buttons(frame);
        const std::string signal = footer ? "result" : d.service.dungeon_signal(frame);
        return signal == "unknown" && d.service.field_ready(frame);
    }
    std::size_t bare() {
        d.g.clock.advance(std::chrono::milliseconds(1));
        const GameFrame frame = d.window->capture();
        std::size_t rows = 0;
        const RuleSnapshot& rules = *d.service.rules();
        for (const auto& [crop, scale] : counting->crops) rows += bare_reader->read(rules, frame, crop, scale)->txts.size();
        return rows;
    }
};

void BM_ResultWaitPassAgainstBareReads(benchmark::State& state) {
    WaitPass wait;
    double pass_ms = 0, bare_ms = 0;
    bool hud = false;
    const int runs_before = wait.counting->runs;
    for (auto _ : state) {
        const auto t0 = Steady::now();
        hud = wait.pass();
        const auto t1 = Steady::now();
        benchmark::DoNotOptimize(wait.bare());
        const auto t2 = Steady::now();
        pass_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        bare_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hud_seen"] = hud;
    state.counters["pass_ms"] = pass_ms / n;
    state.counters["bare_ms"] = bare_ms / n;
    state.counters["ratio"] = pass_ms / bare_ms;
    state.counters["captures_per_pass"] = static_cast<double>(wait.captures) / n;
    state.counters["engine_runs_per_pass"] = static_cast<double>(wait.counting->runs - runs_before) / n;
    state.counters["bare_reads"] = static_cast<double>(wait.counting->crops.size());
}
BENCHMARK(BM_ResultWaitPassAgainstBareReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
