#include "mini_torvek/observe/ocr_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace mini_torvek {

static_assert(OCR_STATUS_FAIL == ORT_FAIL && OCR_STATUS_INVALID_ARGUMENT == ORT_INVALID_ARGUMENT &&
              OCR_STATUS_NO_SUCHFILE == ORT_NO_SUCHFILE && OCR_STATUS_RUNTIME_EXCEPTION == ORT_RUNTIME_EXCEPTION &&
              OCR_STATUS_INVALID_PROTOBUF == ORT_INVALID_PROTOBUF && OCR_STATUS_NOT_IMPLEMENTED == ORT_NOT_IMPLEMENTED &&
              OCR_STATUS_INVALID_GRAPH == ORT_INVALID_GRAPH);

namespace {

constexpr int REC_HEIGHT = 32;
constexpr int REC_MIN_WIDTH = 320;
constexpr int DET_MULTIPLE = 32;
constexpr int MIN_BOX_SIDE = 3;
constexpr int CLS_HEIGHT = 48;
constexpr int CLS_WIDTH = 192;
// The detector's normalisation, applied to the channels in the image's order.
constexpr float DET_MEAN[3] = {0.485f, 0.456f, 0.406f};
constexpr float DET_STD[3] = {0.229f, 0.224f, 0.225f};

// One environment for the process; ONNX Runtime logs errors only.
Ort::Env& ort_env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "torvek-ocr");
    return env;
}

[[noreturn]] void rethrow(const Ort::Exception& e) {
    throw OcrRuntimeError(e.what(), static_cast<int>(e.GetOrtErrorCode()));
}

void require_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) throw std::runtime_error(std::string(MSG_OCR_MODEL_MISSING));
}

std::vector<std::string> read_dictionary(const std::filesystem::path& path) {
    require_file(path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

struct Stage {
    Ort::Session session{nullptr};
    std::string input;
    std::string output;
};

Stage make_stage(const std::filesystem::path& model, const OcrPipelineConfig& config) {
    require_file(model);
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(config.intra_op_threads);
        options.SetInterOpNumThreads(config.inter_op_threads);
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        options.AddConfigEntry("session.inter_op.allow_spinning", "0");
        Stage stage;
        stage.session = Ort::Session(ort_env(), model.c_str(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        stage.input = stage.session.GetInputNameAllocated(0, allocator).get();
        stage.output = stage.session.GetOutputNameAllocated(0, allocator).get();
        return stage;
    } catch (const Ort::Exception& e) {
        rethrow(e);
    }
}

// One stage's output, read in place: the tensor stays in the session's
// allocator instead of being copied into a fresh buffer on every run.
struct StageOutput {
    Ort::Value value{nullptr};
    const float* data = nullptr;
    std::size_t size = 0;
    std::vector<int64_t> shape;
};

// Runs one stage on a float NCHW tensor.
StageOutput run_stage(Stage& stage, std::vector<float>& input, const std::array<int64_t, 4>& shape) {
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), 4);
        const char* in_names[] = {stage.input.c_str()};
        const char* out_names[] = {stage.output.c_str()};
        auto outputs = stage.session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        StageOutput out;
        const auto info = outputs[0].GetTensorTypeAndShapeInfo();
        out.shape = info.GetShape();
        out.size = info.GetElementCount();
        out.value = std::move(outputs[0]);
        out.data = out.value.GetTensorData<float>();
        return out;
    } catch (const Ort::Exception& e) {
        rethrow(e);
    }
}

int round_to_multiple(double v) {
    return std::max(DET_MULTIPLE, static_cast<int>(std::lround(v / DET_MULTIPLE)) * DET_MULTIPLE);
}

}  // namespace

struct OcrPipeline::Impl {
    OcrPipelineConfig config;
    Stage detection;
    Stage recognition;
    std::optional<Stage> classifier;  // made on the classifier's first call
    std::vector<std::string> dictionary;
    std::vector<std::string> providers;

    // Axis-aligned text boxes in input pixels (x1, y1, x2, y2).
    std::vector<cv::Rect> detect(const cv::Mat& bgr) {
        const double longer = std::max(bgr.cols, bgr.rows);
        const double ratio = longer > config.max_side ? config.max_side / longer : 1.0;
        const int h = round_to_multiple(bgr.rows * ratio);
        const int w = round_to_multiple(bgr.cols * ratio);
        cv::Mat resized;
        cv::resize(bgr, resized, cv::Size(w, h));
        std::vector<float> input(static_cast<std::size_t>(3) * h * w);
        for (int y = 0; y < h; ++y) {
            const auto* row = resized.ptr<cv::Vec3b>(y);
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    input[(static_cast<std::size_t>(c) * h + y) * w + x] = (row[x][c] / 255.0f - DET_MEAN[c]) / DET_STD[c];
                }
            }
        }
        const StageOutput map = run_stage(detection, input, {1, 3, h, w});
        if (map.shape.size() != 4 || map.size != static_cast<std::size_t>(map.shape[2] * map.shape[3])) {
            throw OcrRuntimeError("unexpected detection output", ORT_FAIL);
        }
        const int mh = static_cast<int>(map.shape[2]);
        const int mw = static_cast<int>(map.shape[3]);
        const cv::Mat probability(mh, mw, CV_32F, const_cast<float*>(map.data));
        cv::Mat mask = probability > config.det_threshold;
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        const double sx = static_cast<double>(bgr.cols) / mw;
        const double sy = static_cast<double>(bgr.rows) / mh;
        std::vector<cv::Rect> boxes;
        for (const auto& contour : contours) {
            const cv::Rect r = cv::boundingRect(contour);
            if (std::min(r.width, r.height) < MIN_BOX_SIDE) continue;
            cv::Mat inside = cv::Mat::zeros(r.size(), CV_8U);
            std::vector<std::vector<cv::Point>> shifted{contour};
            for (auto& p : shifted[0]) p -= r.tl();
            cv::fillPoly(inside, shifted, cv::Scalar(1));
            if (cv::mean(probability(r), inside)[0] < config.box_threshold) continue;
            // Unclip: grow the box by area * ratio / perimeter on every side.
            const double area = static_cast<double>(r.width) * r.height;
            const double distance = area * config.unclip_ratio / (2.0 * (r.width + r.height));
            const double x1 = std::clamp((r.x - distance) * sx, 0.0, static_cast<double>(bgr.cols));
            const double y1 = std::clamp((r.y - distance) * sy, 0.0, static_cast<double>(bgr.rows));
            const double x2 = std::clamp((r.x + r.width + distance) * sx, 0.0, static_cast<double>(bgr.cols));
            const double y2 = std::clamp((r.y + r.height + distance) * sy, 0.0, static_cast<double>(bgr.rows));
            const cv::Rect box(cv::Point(static_cast<int>(std::floor(x1)), static_cast<int>(std::floor(y1))),
                               cv::Point(static_cast<int>(std::ceil(x2)), static_cast<int>(std::ceil(y2))));
            if (std::min(box.width, box.height) < MIN_BOX_SIDE) continue;
            boxes.push_back(box);
        }
        std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
            return a.y != b.y ? a.y < b.y : a.x < b.x;
        });
        return boxes;
    }

    std::pair<std::string, double> recognise(const cv::Mat& crop) {
        const int width = std::max(1, static_cast<int>(std::ceil(REC_HEIGHT * static_cast<double>(crop.cols) / crop.rows)));
        cv::Mat resized;
        cv::resize(crop, resized, cv::Size(width, REC_HEIGHT), 0, 0, cv::INTER_LINEAR);
        const int tensor_width = std::max(REC_MIN_WIDTH, width);
        std::vector<float> input(static_cast<std::size_t>(3) * REC_HEIGHT * tensor_width, 0.0f);
        for (int y = 0; y < REC_HEIGHT; ++y) {
            const auto* row = resized.ptr<cv::Vec3b>(y);
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    input[(static_cast<std::size_t>(c) * REC_HEIGHT + y) * tensor_width + x] =
                        (row[x][c] / 255.0f - 0.5f) / 0.5f;
                }
            }
        }
        const StageOutput out = run_stage(recognition, input, {1, 3, REC_HEIGHT, tensor_width});
        if (out.shape.size() != 3 || out.size != static_cast<std::size_t>(out.shape[1] * out.shape[2])) {
            throw OcrRuntimeError("unexpected recognition output", ORT_FAIL);
        }
        const std::size_t steps = static_cast<std::size_t>(out.shape[1]);
        const std::size_t classes = static_cast<std::size_t>(out.shape[2]);
        const float* probabilities = out.data;
        std::string text;
        double total = 0;
        int kept = 0;
        std::size_t previous = 0;
        for (std::size_t t = 0; t < steps; ++t) {
            const float* p = probabilities + t * classes;
            const std::size_t best = static_cast<std::size_t>(std::max_element(p, p + classes) - p);
            if (best != 0 && best != previous && best - 1 < dictionary.size()) {
                text += dictionary[best - 1];
                total += p[best];
                ++kept;
            }
            previous = best;
        }
        return {text, kept ? total / kept : 0.0};
    }
};

OcrPipeline::OcrPipeline(const OcrPipelineConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    impl_->dictionary = read_dictionary(config.dictionary);
    impl_->detection = make_stage(config.detection_model, config);
    impl_->recognition = make_stage(config.recognition_model, config);
    impl_->providers = Ort::GetAvailableProviders();
    if (std::find(impl_->providers.begin(), impl_->providers.end(), "CPUExecutionProvider") == impl_->providers.end()) {
        throw OcrRuntimeError("the CPU execution provider is not available", ORT_FAIL);
    }
}

OcrPipeline::~OcrPipeline() = default;

const std::vector<std::string>& OcrPipeline::providers() const { return impl_->providers; }

bool OcrPipeline::classifier_loaded() const { return impl_->classifier.has_value(); }

std::pair<int, double> OcrPipeline::classify_angle(const cv::Mat& bgr) {
    if (bgr.empty() || bgr.type() != CV_8UC3) throw OcrRuntimeError("OCR input must be an 8-bit three-channel image", ORT_INVALID_ARGUMENT);
    if (!impl_->classifier) impl_->classifier = make_stage(impl_->config.classifier_model, impl_->config);
    const int width = std::min(CLS_WIDTH, std::max(1, static_cast<int>(std::ceil(CLS_HEIGHT * static_cast<double>(bgr.cols) / bgr.rows))));
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(width, CLS_HEIGHT), 0, 0, cv::INTER_LINEAR);
    std::vector<float> input(static_cast<std::size_t>(3) * CLS_HEIGHT * CLS_WIDTH, 0.0f);
    for (int y = 0; y < CLS_HEIGHT; ++y) {
        const auto* row = resized.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                input[(static_cast<std::size_t>(c) * CLS_HEIGHT + y) * CLS_WIDTH + x] = (row[x][c] / 255.0f - 0.5f) / 0.5f;
            }
        }
    }
    const StageOutput out = run_stage(*impl_->classifier, input, {1, 3, CLS_HEIGHT, CLS_WIDTH});
    if (out.size < 2) throw OcrRuntimeError("unexpected angle classifier output", ORT_FAIL);
    const int label = out.data[1] > out.data[0] ? 1 : 0;
    return {label, out.data[label]};
}

OcrResultPtr OcrPipeline::run(const cv::Mat& bgr) {
    if (bgr.empty() || bgr.type() != CV_8UC3) throw OcrRuntimeError("OCR input must be an 8-bit three-channel image", ORT_INVALID_ARGUMENT);
    auto result = std::make_shared<OcrResult>();
    for (const cv::Rect& box : impl_->detect(bgr)) {
        auto [text, score] = impl_->recognise(bgr(box));
        if (text.empty() || score < impl_->config.min_score) continue;
        result->txts.push_back(std::move(text));
        result->scores.push_back(score);
        const double x1 = box.x, y1 = box.y, x2 = box.x + box.width, y2 = box.y + box.height;
        result->boxes.push_back(OcrQuad{{{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}});
    }
    return result;
}

std::string onnx_runtime_version() { return Ort::GetVersionString(); }

}  // namespace mini_torvek
