// OfflineOCR.read of a 400 x 60 crop of a drawn frame holding a Korean
// caption (shipped models, 2 intra-op threads) against the bare pipeline run
// on the same crop, already in blue-green-red order.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/game_frames.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "torvek2/planners/arbeit_targets.hpp"

namespace {

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";
const cv::Rect CROP(760, 500, 400, 60);

cv::Mat caption_frame() {
    fixtures::FrameBuilder b(1920, 1080);
    b.capsule(cv::Rect(800, 506, 320, 48), {40, 170, 90}).centred_text("가공하기", cv::Rect(800, 506, 320, 48), 26, {255, 255, 255});
    return b.image().clone();
}

void BM_OfflineOcrRead(benchmark::State& state) {
    torvek2::OfflineOCR reader(MODELS);
    const cv::Mat image = caption_frame();
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = reader.read(image(CROP)).size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OfflineOcrRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePipelineRun(benchmark::State& state) {
    mini_torvek::OcrPipeline pipeline(mini_torvek::ocr_folder_config(MODELS, 2, 1));
    cv::Mat bgr;
    cv::cvtColor(caption_frame()(CROP), bgr, cv::COLOR_RGB2BGR);
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = pipeline.run(bgr)->txts.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BarePipelineRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
