// detect_popup on a 1920 x 1080 field frame without an overlay (a fake
// reader counts the OCR calls, which must stay at zero) against the bare
// inRange + countNonZero of the same bands; and PopupEpisode.match on a
// repeated Stella frame against one detect_popup of it with the real models.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/fake_ocr.hpp"
#include "fixtures/popup_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/fullscreen_popup.hpp"

namespace {

namespace fp = mini_torvek::fullscreen_popup;
using nlohmann::json;

cv::Mat field_image() {
    fixtures::FrameBuilder b(1920, 1080);
    b.gradient({60, 90, 120}, {40, 70, 40});
    b.text("마을 광장", cv::Point(80, 60), 24, {230, 230, 230});
    return b.image().clone();
}

void BM_DetectPopupField(benchmark::State& state) {
    fixtures::RulesScope rules(json::object());
    auto engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    mini_torvek::FocusedOCR reader(engine);
    const mini_torvek::GameFrame frame(field_image(), json{{"game_frame_captured_at", 1.0}});
    for (auto _ : state) benchmark::DoNotOptimize(fp::detect_popup(fixtures::scoped_rules(), frame, reader));
    state.counters["ocr_calls"] = engine->calls;
}
BENCHMARK(BM_DetectPopupField)->Unit(benchmark::kMicrosecond);

// The bands a field frame makes detect_popup look at, masked the bare way.
void BM_BareBandMasks(benchmark::State& state) {
    fixtures::RulesScope rules(json::object());
    const cv::Mat image = field_image();
    const fp::Bands bands = fp::merge_bands(fixtures::scoped_rules());
    std::vector<std::pair<cv::Mat, int>> crops;
    for (const auto& [name, minimum] : std::vector<std::pair<std::string, int>>{
             {"attendance_skip", 150}, {"attendance_intro", 220}, {"attendance_intro", 70}, {"close", 210},
             {"cooperative_confirm", 190}, {"event_footer", 150}}) {
        const auto b = mini_torvek::crop_bounds(bands.at(name), {1920, 1080}, json());
        crops.emplace_back(image(cv::Rect(static_cast<int>(b.left), static_cast<int>(b.top),
                                          static_cast<int>(b.right - b.left), static_cast<int>(b.bottom - b.top))),
                           minimum);
    }
    cv::Mat mask;
    for (auto _ : state) {
        int total = 0;
        for (const auto& [crop, minimum] : crops) {
            cv::inRange(crop, cv::Scalar(minimum, minimum, minimum), cv::Scalar(255, 255, 255), mask);
            total += cv::countNonZero(mask);
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_BareBandMasks)->Unit(benchmark::kMicrosecond);

const std::filesystem::path POPUP_MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

void BM_EpisodeMatchStella(benchmark::State& state) {
    fixtures::RulesScope rules(json::object());
    const cv::Mat image = fixtures::stella_popup(fixtures::StellaPhase::select).image().clone();
    fp::PopupEpisode episode;
    episode.remember(fixtures::scoped_rules(), "stella", mini_torvek::GameFrame(image, json::object()), nullptr, "job");
    double at = 1;
    for (auto _ : state) {
        const mini_torvek::GameFrame frame(image, json{{"game_frame_captured_at", at++}});  // a new capture each time
        benchmark::DoNotOptimize(episode.match(fixtures::scoped_rules(), frame, nullptr, "job"));
    }
}
BENCHMARK(BM_EpisodeMatchStella)->Unit(benchmark::kMicrosecond);

void BM_DetectStellaWithModels(benchmark::State& state) {
    fixtures::RulesScope rules(json::object());
    auto reader = mini_torvek::FocusedOCR::create(POPUP_MODELS);
    const cv::Mat image = fixtures::stella_popup(fixtures::StellaPhase::select).image().clone();
    double at = 1;
    for (auto _ : state) {
        const mini_torvek::GameFrame frame(image, json{{"game_frame_captured_at", at++}});
        benchmark::DoNotOptimize(fp::detect_popup(fixtures::scoped_rules(), frame, *reader));
    }
}
BENCHMARK(BM_DetectStellaWithModels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
