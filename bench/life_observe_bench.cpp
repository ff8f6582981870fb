// SourceLife.state of a processing facility seen from elsewhere (title,
// move button) on a new capture each time, with the real models: every band
// test of the fixed order runs, each band read once per capture; against a
// bare FocusedOCR.read of the same prepared bands on the same frames. The
// counters give the OCR engine runs per decision.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/game_frames.hpp"
#include "fixtures/life_screen.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"

namespace {

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

// The real engine, counted.
class CountingEngine final : public mini_torvek::OcrEngine {
public:
    explicit CountingEngine(std::unique_ptr<mini_torvek::FocusedOCR> real) : real_(std::move(real)) {}
    mini_torvek::OcrResultPtr operator()(const cv::Mat& bgr) override {
        ++runs;
        return real_->engine()(bgr);
    }
    mini_torvek::OcrResultPtr run_crop(const cv::Mat& bgr, const mini_torvek::OcrCropOrigin& origin) override {
        ++runs;
        return real_->engine().run_crop(bgr, origin);
    }
    long runs = 0;

private:
    std::unique_ptr<mini_torvek::FocusedOCR> real_;
};

// The bands the decision reads on this screen, in its order.
const char* const BANDS[] = {"processing.slot.detail", "processing.result.title", "processing.facility.heading",
                             "processing.recipe.body", "processing.facility.travel"};

cv::Mat facility_frame(fixtures::PoolLifeScreen& screen) {
    fixtures::FrameBuilder b(1920, 1080);
    const cv::Rect heading = screen.band("processing.facility.heading");
    b.centred_text("금속 가공", cv::Rect(heading.x + 8, heading.y + heading.height / 2 - 15, 240, 30), 22, {245, 245, 245});
    const cv::Rect travel = screen.band("processing.facility.travel");
    b.rect(travel, {60, 120, 150});
    b.centred_text("설비로 이동", travel, 22, {245, 245, 245});
    return b.image().clone();
}

void BM_SourceLifeState(benchmark::State& state) {
    auto engine = std::make_shared<CountingEngine>(mini_torvek::FocusedOCR::create(MODELS));
    fixtures::PoolLifeScreen screen(engine);
    screen.show(facility_frame(screen));
    mini_torvek::life::SourceLife life(screen);
    mini_torvek::ProcessingView decided = mini_torvek::ProcessingView::unknown;
    long decisions = 0;
    const long before = engine->runs;
    for (auto _ : state) {
        decided = life.state("metal", life.image());
        ++decisions;
    }
    if (decided != mini_torvek::ProcessingView::remote) {
        state.SkipWithError(("decided " + std::string(mini_torvek::view_text(decided))).c_str());
    }
    state.counters["ocr_runs_per_decision"] = static_cast<double>(engine->runs - before) / static_cast<double>(decisions);
}
BENCHMARK(BM_SourceLifeState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareBandReads(benchmark::State& state) {
    auto engine = std::make_shared<CountingEngine>(mini_torvek::FocusedOCR::create(MODELS));
    fixtures::PoolLifeScreen screen(engine);
    screen.show(facility_frame(screen));
    std::vector<mini_torvek::NormalizedRegion> bands;
    for (const char* role : BANDS) bands.push_back(screen.band_region(role));
    long reads = 0;
    const long before = engine->runs;
    for (auto _ : state) {
        const mini_torvek::GameFrame frame = screen.capture();
        for (const auto& band : bands) benchmark::DoNotOptimize(screen.ocr().read(screen.rules(), frame, band));
        ++reads;
    }
    state.counters["ocr_runs_per_decision"] = static_cast<double>(engine->runs - before) / static_cast<double>(reads);
}
BENCHMARK(BM_BareBandReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
