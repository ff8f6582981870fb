// FocusedOCR.read of a 300 x 40 footer band holding a Korean caption (real
// models, 2 intra-op threads) against the bare ONNX Runtime runs of
// detection and recognition on the same prepared tensors; and the same read
// again on the same frame (a cache hit) against a first read.
#include <benchmark/benchmark.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace {

const std::filesystem::path MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";
const std::array<double, 4> BAND{810.0 / 1920, 1000.0 / 1080, 1110.0 / 1920, 1040.0 / 1080};

cv::Mat footer_frame() {
    fixtures::FrameBuilder b(1920, 1080);
    b.capsule(cv::Rect(820, 1002, 280, 36), {40, 170, 90})
        .centred_text("다시하기", cv::Rect(820, 1002, 280, 36), 24, {255, 255, 255});
    return b.image().clone();
}

mini_torvek::GameFrame frame_of(const cv::Mat& image, double at) {
    return mini_torvek::GameFrame(image, nlohmann::json{{"game_frame_captured_at", at}, {"game_layout_generation", 1}});
}

void BM_FocusedRead(benchmark::State& state) {
    fixtures::RulesScope rules(nlohmann::json::object());
    auto reader = mini_torvek::FocusedOCR::create(MODELS);
    const cv::Mat image = footer_frame();
    double at = 1;
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto frame = frame_of(image, at++);  // a new capture each time
        rows = reader->read(fixtures::scoped_rules(), frame, BAND)->boxes.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FocusedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FocusedReadCached(benchmark::State& state) {
    fixtures::RulesScope rules(nlohmann::json::object());
    auto reader = mini_torvek::FocusedOCR::create(MODELS);
    const auto frame = frame_of(footer_frame(), 1);
    reader->read(fixtures::scoped_rules(), frame, BAND);
    for (auto _ : state) benchmark::DoNotOptimize(reader->read(fixtures::scoped_rules(), frame, BAND)->txts.size());
}
BENCHMARK(BM_FocusedReadCached)->Unit(benchmark::kMicrosecond);

// The two bare session runs on tensors prepared once, the way the pipeline
// prepares them for this band.
void BM_BareSessionRuns(benchmark::State& state) {
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    Ort::Session det(env, (MODELS / "det.onnx").c_str(), options);
    Ort::Session rec(env, (MODELS / "rec.onnx").c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    const std::string det_in = det.GetInputNameAllocated(0, allocator).get();
    const std::string det_out = det.GetOutputNameAllocated(0, allocator).get();
    const std::string rec_in = rec.GetInputNameAllocated(0, allocator).get();
    const std::string rec_out = rec.GetOutputNameAllocated(0, allocator).get();

    const cv::Mat image = footer_frame();
    const cv::Rect crop(810, 1000, 300, 40);
    cv::Mat bgr;
    cv::cvtColor(image(crop), bgr, cv::COLOR_RGB2BGR);
    // Detection: sides to multiples of 32, ImageNet mean and deviation.
    const int h = std::max(32, static_cast<int>(std::lround(bgr.rows / 32.0)) * 32);
    const int w = std::max(32, static_cast<int>(std::lround(bgr.cols / 32.0)) * 32);
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(w, h));
    const float mean[3] = {0.485f, 0.456f, 0.406f}, dev[3] = {0.229f, 0.224f, 0.225f};
    std::vector<float> det_tensor(static_cast<std::size_t>(3) * h * w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                det_tensor[(static_cast<std::size_t>(c) * h + y) * w + x] =
                    (resized.at<cv::Vec3b>(y, x)[c] / 255.0f - mean[c]) / dev[c];
            }
        }
    }
    // Recognition of the caption row: height 32, padded to at least 320.
    const cv::Mat row = bgr(cv::Rect(60, 2, 180, 36));
    const int rw = static_cast<int>(std::ceil(32.0 * row.cols / row.rows));
    const int tw = std::max(320, rw);
    cv::Mat row32;
    cv::resize(row, row32, cv::Size(rw, 32));
    std::vector<float> rec_tensor(static_cast<std::size_t>(3) * 32 * tw, 0.0f);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < rw; ++x) {
            for (int c = 0; c < 3; ++c) {
                rec_tensor[(static_cast<std::size_t>(c) * 32 + y) * tw + x] = (row32.at<cv::Vec3b>(y, x)[c] / 255.0f - 0.5f) / 0.5f;
            }
        }
    }
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> det_shape{1, 3, h, w}, rec_shape{1, 3, 32, tw};
    for (auto _ : state) {
        Ort::Value d = Ort::Value::CreateTensor<float>(memory, det_tensor.data(), det_tensor.size(), det_shape.data(), 4);
        const char* di[] = {det_in.c_str()};
        const char* dout[] = {det_out.c_str()};
        auto det_result = det.Run(Ort::RunOptions{nullptr}, di, &d, 1, dout, 1);
        Ort::Value r = Ort::Value::CreateTensor<float>(memory, rec_tensor.data(), rec_tensor.size(), rec_shape.data(), 4);
        const char* ri[] = {rec_in.c_str()};
        const char* rout[] = {rec_out.c_str()};
        auto rec_result = rec.Run(Ort::RunOptions{nullptr}, ri, &r, 1, rout, 1);
        benchmark::DoNotOptimize(det_result[0].GetTensorData<float>());
        benchmark::DoNotOptimize(rec_result[0].GetTensorData<float>());
    }
}
BENCHMARK(BM_BareSessionRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
