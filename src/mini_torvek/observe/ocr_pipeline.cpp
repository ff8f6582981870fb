#include "mini_torvek/observe/ocr_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/utf8.hpp"

namespace mini_torvek {

static_assert(OCR_STATUS_FAIL == ORT_FAIL && OCR_STATUS_INVALID_ARGUMENT == ORT_INVALID_ARGUMENT &&
              OCR_STATUS_NO_SUCHFILE == ORT_NO_SUCHFILE && OCR_STATUS_RUNTIME_EXCEPTION == ORT_RUNTIME_EXCEPTION &&
              OCR_STATUS_INVALID_PROTOBUF == ORT_INVALID_PROTOBUF && OCR_STATUS_NOT_IMPLEMENTED == ORT_NOT_IMPLEMENTED &&
              OCR_STATUS_INVALID_GRAPH == ORT_INVALID_GRAPH);

namespace {

// A recogniser that leaves its input height open was trained at 32 (the
// older generation); its tensor is at least this wide, padded on the right.
constexpr int REC_DEFAULT_HEIGHT = 32;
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

// One entry per line; a final line break ends the last entry rather than
// starting an empty one, and a carriage return before a break is no part
// of its entry.
std::vector<std::string> dictionary_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> read_dictionary(const std::filesystem::path& path) {
    require_file(path);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(std::string(MSG_OCR_MODEL_MISSING));
    return dictionary_lines(bytes);
}

[[noreturn]] void damaged() { throw std::runtime_error(std::string(MSG_OCR_MODELS_DAMAGED)); }

bool has_hangul_syllable(std::string_view text) {
    for (const char32_t c : base::utf8_to_utf32(text)) {
        if (c >= 0xAC00 && c <= 0xD7A3) return true;
    }
    return false;
}

// Printable ASCII with something besides blanks.
bool latin_text(std::string_view text) {
    bool inked = false;
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
        inked = inked || c != ' ';
    }
    return inked;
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

// A recognition model with its dictionary, its input height and, when the
// model fixes it, its input width.
struct Recogniser {
    Stage stage;
    std::vector<std::string> dictionary;
    int height = REC_DEFAULT_HEIGHT;
    int fixed_width = 0;
};

Recogniser load_recogniser(const std::filesystem::path& model, const std::filesystem::path& dictionary,
                           const OcrPipelineConfig& config) {
    Recogniser r;
    r.dictionary = read_dictionary(dictionary);
    r.stage = make_stage(model, config);
    std::int64_t classes = 0;
    try {
        const std::vector<int64_t> input = r.stage.session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (input.size() != 4) damaged();
        if (input[2] > 0) r.height = static_cast<int>(input[2]);
        if (input[3] > 0) r.fixed_width = static_cast<int>(input[3]);
        const std::vector<int64_t> output = r.stage.session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (output.size() != 3) damaged();
        classes = output[2];
        // A dictionary the model was exported with must be the file's.
        Ort::AllocatorWithDefaultOptions allocator;
        const Ort::ModelMetadata metadata = r.stage.session.GetModelMetadata();
        const Ort::AllocatedStringPtr embedded = metadata.LookupCustomMetadataMapAllocated("character", allocator);
        if (embedded && dictionary_lines(embedded.get()) != r.dictionary) damaged();
    } catch (const Ort::Exception& e) {
        rethrow(e);
    }
    if (classes <= 0) {
        // The class count is left open: one run on a blank row tells it.
        const int width = r.fixed_width > 0 ? r.fixed_width : REC_MIN_WIDTH;
        std::vector<float> blank(static_cast<std::size_t>(3) * r.height * width, 0.0f);
        const StageOutput out = run_stage(r.stage, blank, {1, 3, r.height, width});
        if (out.shape.size() != 3) damaged();
        classes = out.shape[2];
    }
    const auto lines = static_cast<std::int64_t>(r.dictionary.size());
    if (classes == lines + 2) {
        r.dictionary.emplace_back(" ");  // trained with a space after the listed entries
    } else if (classes != lines + 1) {
        damaged();
    }
    return r;
}

int round_to_multiple(double v) {
    return std::max(DET_MULTIPLE, static_cast<int>(std::lround(v / DET_MULTIPLE)) * DET_MULTIPLE);
}

}  // namespace

std::optional<RowReading> arbitrate_row(const std::function<RowReading()>& korean, const std::function<RowReading()>& latin,
                                        double min_score, std::uint64_t* latin_ran, std::uint64_t* latin_taken) {
    RowReading chosen = korean();
    if (latin && (!has_hangul_syllable(chosen.text) || chosen.score < LATIN_CHECK_BELOW)) {
        if (latin_ran) ++*latin_ran;
        RowReading other = latin();
        if (latin_text(other.text) && other.score > chosen.score) {
            if (latin_taken) ++*latin_taken;
            chosen = std::move(other);
        }
    }
    if (chosen.text.empty() || !(chosen.score >= min_score)) return std::nullopt;
    return chosen;
}

struct OcrPipeline::Impl {
    OcrPipelineConfig config;
    Stage detection;
    Recogniser korean;
    std::optional<Recogniser> latin;
    std::optional<Stage> classifier;  // made on the classifier's first call
    std::vector<std::string> providers;
    OcrPipelineCounts counts;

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
        // Reading order: boxes whose tops lie within half the lower box's
        // height stand on one line and read left to right (a word with taller
        // glyphs starts a little higher than its left neighbour).
        const auto one_line = [](const cv::Rect& a, const cv::Rect& b) {
            return 2 * std::abs(a.y - b.y) < std::min(a.height, b.height);
        };
        for (std::size_t i = 1; i < boxes.size(); ++i) {
            for (std::size_t j = i; j > 0 && one_line(boxes[j - 1], boxes[j]) && boxes[j].x < boxes[j - 1].x; --j) {
                std::swap(boxes[j - 1], boxes[j]);
            }
        }
        return boxes;
    }

    static RowReading recognise(Recogniser& r, const cv::Mat& crop) {
        const int height = r.height;
        int width = std::max(1, static_cast<int>(std::ceil(height * static_cast<double>(crop.cols) / crop.rows)));
        if (r.fixed_width > 0) width = std::min(width, r.fixed_width);
        cv::Mat resized;
        cv::resize(crop, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        const int tensor_width = r.fixed_width > 0 ? r.fixed_width : std::max(REC_MIN_WIDTH, width);
        std::vector<float> input(static_cast<std::size_t>(3) * height * tensor_width, 0.0f);
        for (int y = 0; y < height; ++y) {
            const auto* row = resized.ptr<cv::Vec3b>(y);
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    input[(static_cast<std::size_t>(c) * height + y) * tensor_width + x] = (row[x][c] / 255.0f - 0.5f) / 0.5f;
                }
            }
        }
        const StageOutput out = run_stage(r.stage, input, {1, 3, height, tensor_width});
        if (out.shape.size() != 3 || out.size != static_cast<std::size_t>(out.shape[1] * out.shape[2])) {
            throw OcrRuntimeError("unexpected recognition output", ORT_FAIL);
        }
        const std::size_t steps = static_cast<std::size_t>(out.shape[1]);
        const std::size_t classes = static_cast<std::size_t>(out.shape[2]);
        const float* probabilities = out.data;
        RowReading reading;
        double total = 0;
        int kept = 0;
        std::size_t previous = 0;
        for (std::size_t t = 0; t < steps; ++t) {
            const float* p = probabilities + t * classes;
            const std::size_t best = static_cast<std::size_t>(std::max_element(p, p + classes) - p);
            if (best != 0 && best != previous && best - 1 < r.dictionary.size()) {
                reading.text += r.dictionary[best - 1];
                total += p[best];
                ++kept;
            }
            previous = best;
        }
        reading.score = kept ? total / kept : 0.0;
        return reading;
    }
};

OcrPipeline::OcrPipeline(const OcrPipelineConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    impl_->detection = make_stage(config.detection_model, config);
    impl_->korean = load_recogniser(config.recognition_model, config.dictionary, config);
    if (!config.latin_recognition_model.empty()) {
        impl_->latin = load_recogniser(config.latin_recognition_model, config.latin_dictionary, config);
    }
    impl_->providers = Ort::GetAvailableProviders();
    if (std::find(impl_->providers.begin(), impl_->providers.end(), "CPUExecutionProvider") == impl_->providers.end()) {
        throw OcrRuntimeError("the CPU execution provider is not available", ORT_FAIL);
    }
}

OcrPipeline::~OcrPipeline() = default;

const std::vector<std::string>& OcrPipeline::providers() const { return impl_->providers; }

bool OcrPipeline::classifier_loaded() const { return impl_->classifier.has_value(); }

int OcrPipeline::recognition_height() const { return impl_->korean.height; }

int OcrPipeline::latin_recognition_height() const { return impl_->latin ? impl_->latin->height : 0; }

const OcrPipelineCounts& OcrPipeline::counts() const { return impl_->counts; }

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
    Impl& impl = *impl_;
    for (const cv::Rect& box : impl.detect(bgr)) {
        const cv::Mat row = bgr(box);
        ++impl.counts.rows;
        std::function<RowReading()> latin;
        if (impl.latin) latin = [&] { return Impl::recognise(*impl.latin, row); };
        std::optional<RowReading> reading = arbitrate_row([&] { return Impl::recognise(impl.korean, row); }, latin,
                                                          impl.config.min_score, &impl.counts.latin_runs,
                                                          &impl.counts.latin_taken);
        if (!reading) continue;
        result->txts.push_back(std::move(reading->text));
        result->scores.push_back(reading->score);
        const double x1 = box.x, y1 = box.y, x2 = box.x + box.width, y2 = box.y + box.height;
        result->boxes.push_back(OcrQuad{{{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}});
    }
    return result;
}

std::string onnx_runtime_version() { return Ort::GetVersionString(); }

}  // namespace mini_torvek
