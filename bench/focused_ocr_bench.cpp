// The OCR reader with the real models (2 intra-op threads).
//
// FocusedOCR.read of a 300 x 40 footer band holding a Korean caption against
// the bare ONNX Runtime runs of detection and recognition on the same
// prepared tensors (the recogniser's declared height, 32 when left open);
// and the same read again on the same frame (a cache hit).
//
// The two recognisers: the pipeline with the Latin recogniser against the
// pipeline with the Korean recogniser alone, alternating on the same input
// in one run, on the HUD's shortcut band of the stand-in's field frame (as
// field readiness reads it, at scale 1 and 3) and on a band of Korean
// captions; and a Latin caption row (the menu's "ESC", the minimap key "M")
// against a Korean caption row, both with the Latin recogniser. Targets:
// Korean bands within 1.1x (the Latin recogniser runs on no row the Korean
// one reads), a Latin row within 6x a Korean row. Counters give ms per band
// and per row and how often the Latin recogniser ran.
//
// Once (one iteration): the character error rate of both pipelines on 100
// of the program's own Korean captions (gathering nodes, then processing
// recipes, as the shipped catalogs list them) drawn by the test frame
// builder at 16 and 20 px, spaces left out of both texts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using mini_torvek::OcrPipeline;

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
    const int64_t declared = rec.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape().at(2);
    const int rh = declared > 0 ? static_cast<int>(declared) : 32;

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
    // Recognition of the caption row: the declared height, padded to at least 320.
    const cv::Mat row = bgr(cv::Rect(60, 2, 180, 36));
    const int rw = static_cast<int>(std::ceil(static_cast<double>(rh) * row.cols / row.rows));
    const int tw = std::max(320, rw);
    cv::Mat scaled;
    cv::resize(row, scaled, cv::Size(rw, rh));
    std::vector<float> rec_tensor(static_cast<std::size_t>(3) * rh * tw, 0.0f);
    for (int y = 0; y < rh; ++y) {
        for (int x = 0; x < rw; ++x) {
            for (int c = 0; c < 3; ++c) {
                rec_tensor[(static_cast<std::size_t>(c) * rh + y) * tw + x] = (scaled.at<cv::Vec3b>(y, x)[c] / 255.0f - 0.5f) / 0.5f;
            }
        }
    }
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> det_shape{1, 3, h, w}, rec_shape{1, 3, rh, tw};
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

// ---- the two recognisers ----

// The shipped pipeline, and the same without its Latin recogniser.
struct Pipelines {
    OcrPipeline with_latin{mini_torvek::ocr_folder_config(MODELS)};
    OcrPipeline korean_alone{[] {
        mini_torvek::OcrPipelineConfig config = mini_torvek::ocr_folder_config(MODELS);
        config.latin_recognition_model.clear();
        config.latin_dictionary.clear();
        return config;
    }()};
};

Pipelines& pipelines() {
    static Pipelines p;
    return p;
}

// The crop of `region` of an RGB frame in blue-green-red order, enlarged as
// the reader enlarges it.
cv::Mat crop_bgr(const cv::Mat& rgb, const std::array<double, 4>& region, double scale) {
    cv::Mat crop = rgb(fixtures::region_box(region, rgb.cols, rgb.rows)).clone();
    if (scale != 1) cv::resize(crop, crop, cv::Size(), scale, scale, cv::INTER_LANCZOS4);
    cv::Mat bgr;
    cv::cvtColor(crop, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

// The stand-in's field frame of the 1080p pool with the shortcut row's keys.
cv::Mat field_frame() {
    const nlohmann::json hud = fixtures::hud_regions(fixtures::pool_1080p());
    fixtures::FrameBuilder b = fixtures::hud_field_frame(hud, 1920, 1080);
    fixtures::hud_shortcut_keys(b, fixtures::hud_key_band(fixtures::CLIENT_1080P));
    return b.image().clone();
}

std::array<double, 4> hud_region(const char* name) {
    return fixtures::hud_regions(fixtures::pool_1080p()).at(name).get<std::array<double, 4>>();
}

// Alternates the pipeline with the Latin recogniser and the Korean one alone
// on `bgr`; counters per run of one pipeline.
void alternate(benchmark::State& state, const cv::Mat& bgr) {
    Pipelines& p = pipelines();
    const mini_torvek::OcrPipelineCounts before = p.with_latin.counts();
    double with = 0, alone = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto t0 = Steady::now();
        rows = p.with_latin.run(bgr)->txts.size();
        const auto t1 = Steady::now();
        benchmark::DoNotOptimize(p.korean_alone.run(bgr)->txts.size());
        const auto t2 = Steady::now();
        with += std::chrono::duration<double, std::milli>(t1 - t0).count();
        alone += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    const mini_torvek::OcrPipelineCounts& after = p.with_latin.counts();
    const double detected = static_cast<double>(after.rows - before.rows) / n;
    state.counters["with_latin_ms"] = with / n;
    state.counters["korean_alone_ms"] = alone / n;
    state.counters["ratio"] = with / alone;
    state.counters["rows_kept"] = static_cast<double>(rows);
    state.counters["rows_detected"] = detected;
    state.counters["with_latin_ms_per_row"] = detected > 0 ? with / n / detected : 0;
    state.counters["latin_runs"] = static_cast<double>(after.latin_runs - before.latin_runs) / n;
    state.counters["latin_taken"] = static_cast<double>(after.latin_taken - before.latin_taken) / n;
}

void BM_ShortcutBand(benchmark::State& state) {
    alternate(state, crop_bgr(field_frame(), hud_region("shortcuts"), static_cast<double>(state.range(0))));
}
BENCHMARK(BM_ShortcutBand)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The three result captions on their capsules across the footer.
cv::Mat korean_band() {
    fixtures::FrameBuilder b(1920, 1080);
    int left = 560;
    for (const char* caption : {"나가기", "다시하기", "다른 던전 가기"}) {
        const cv::Rect box(left, 1002, 250, 40);
        b.capsule(box, {40, 170, 90}).centred_text(caption, box, 22, {255, 255, 255});
        left += 290;
    }
    return crop_bgr(b.image(), {540.0 / 1920, 990.0 / 1080, 1420.0 / 1920, 1052.0 / 1080}, 1);
}

void BM_KoreanCaptionBand(benchmark::State& state) { alternate(state, korean_band()); }
BENCHMARK(BM_KoreanCaptionBand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One caption row each, both through the pipeline with the Latin recogniser.
void BM_LatinRowAgainstKoreanRow(benchmark::State& state) {
    const cv::Mat field = field_frame();
    const cv::Mat latin = crop_bgr(field, hud_region(state.range(0) == 0 ? "menu" : "map"), 1);
    fixtures::FrameBuilder b(1920, 1080, {40, 90, 160});
    const cv::Rect row(1600, 19, 120, 51);
    b.centred_text("나가기", row, 17, {255, 255, 255});
    const cv::Mat korean = crop_bgr(b.image(), {1600.0 / 1920, 19.0 / 1080, 1720.0 / 1920, 70.0 / 1080}, 1);
    OcrPipeline& p = pipelines().with_latin;
    const mini_torvek::OcrPipelineCounts before = p.counts();
    double latin_ms = 0, korean_ms = 0;
    std::size_t latin_rows = 0, korean_rows = 0;
    for (auto _ : state) {
        const auto t0 = Steady::now();
        latin_rows = p.run(latin)->txts.size();
        const auto t1 = Steady::now();
        korean_rows = p.run(korean)->txts.size();
        const auto t2 = Steady::now();
        latin_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        korean_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    if (latin_rows != 1 || korean_rows != 1) state.SkipWithError("a row was not read");
    const double n = static_cast<double>(state.iterations());
    state.counters["latin_row_ms"] = latin_ms / n;
    state.counters["korean_row_ms"] = korean_ms / n;
    state.counters["ratio"] = latin_ms / korean_ms;
    state.counters["latin_runs_per_pair"] = static_cast<double>(p.counts().latin_runs - before.latin_runs) / n;
}
BENCHMARK(BM_LatinRowAgainstKoreanRow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// ---- character error rate, once ----

std::vector<std::string> own_captions(std::size_t count) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto take = [&](const std::string& name) {
        if (out.size() < count && !name.empty() && seen.insert(name).second) out.push_back(name);
    };
    const nlohmann::json gather = base::read_json_file_strict(fixtures::shipped_resources() / "gather_catalog.json");
    for (const auto& group : gather.at("groups")) {
        for (const auto& node : group.at("nodes")) take(node.value("name", ""));
    }
    const nlohmann::json processing = base::read_json_file_strict(fixtures::shipped_resources() / "processing_catalog.json");
    for (const auto& recipe : processing.at("recipes")) take(recipe.value("name", ""));
    return out;
}

std::u32string without_spaces(std::string_view text) {
    std::u32string out;
    for (const char32_t c : base::utf8_to_utf32(text)) {
        if (c != U' ') out.push_back(c);
    }
    return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

void BM_CharacterErrorRate(benchmark::State& state) {
    const std::vector<std::string> captions = own_captions(100);
    Pipelines& p = pipelines();
    const mini_torvek::OcrPipelineCounts before = p.with_latin.counts();
    for (auto _ : state) {
        for (const int px : {16, 20}) {
            std::size_t reference = 0, korean_errors = 0, latin_errors = 0;
            for (const std::string& caption : captions) {
                fixtures::FrameBuilder b(480, 4 * px, {28, 30, 38});
                b.text(caption, cv::Point(12, px + px / 2), px, {240, 240, 240});
                cv::Mat bgr;
                cv::cvtColor(b.image(), bgr, cv::COLOR_RGB2BGR);
                const auto joined = [&](OcrPipeline& pipeline) {
                    const mini_torvek::OcrResultPtr result = pipeline.run(bgr);
                    std::string text;
                    for (const std::string& row : result->txts) text += row;
                    return without_spaces(text);
                };
                const std::u32string truth = without_spaces(caption);
                reference += truth.size();
                korean_errors += edit_distance(joined(p.korean_alone), truth);
                latin_errors += edit_distance(joined(p.with_latin), truth);
            }
            state.counters["cer_korean_alone_" + std::to_string(px) + "px"] = static_cast<double>(korean_errors) / reference;
            state.counters["cer_with_latin_" + std::to_string(px) + "px"] = static_cast<double>(latin_errors) / reference;
        }
    }
    state.counters["captions"] = static_cast<double>(captions.size());
    state.counters["latin_runs"] = static_cast<double>(p.with_latin.counts().latin_runs - before.latin_runs);
    state.counters["latin_taken"] = static_cast<double>(p.with_latin.counts().latin_taken - before.latin_taken);
}
BENCHMARK(BM_CharacterErrorRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
