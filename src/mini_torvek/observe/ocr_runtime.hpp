#pragma once
// The program's OCR engine over the pipeline: its sessions are the
// pipeline's own (2 intra-op and 1 inter-op threads by default, no spinning),
// the angle classifier is never built (horizontal UI text only), and every
// result passes the activation-reminder filter. The model folder is checked
// against its manifest before an engine is built on it.
//
// Threads: an engine is used by one thread at a time (its reader's owner).

#include <filesystem>
#include <string_view>

#include "mini_torvek/observe/ocr_pipeline.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {


// The shipped model folder beside the program.
std::filesystem::path default_ocr_model_folder();

// The files the pipeline opens whenever it is built (the classifier model is
// opened only on its first call): detection, the Korean recogniser and its
// dictionary, the Latin recogniser and its dictionary. A manifest must list
// each of them.
inline constexpr std::string_view OCR_PIPELINE_FILES[] = {"det.onnx", "rec.onnx", "korean_dict.txt", "latin_rec.onnx",
                                                          "latin_dict.txt"};

// The name of the first model file of `folder` that fails its manifest: a
// listed file that is missing or differs from its byte count and SHA-256, or
// a pipeline file the manifest does not list; empty when every file is
// intact. std::runtime_error for a missing, unreadable or malformed manifest.
// Nothing is loaded.
std::string ocr_model_integrity_fault(const std::filesystem::path& folder);

// True when ocr_model_integrity_fault finds nothing; false for a missing or
// unreadable manifest.
bool ocr_models_intact(const std::filesystem::path& folder);

// The pipeline over the model files of `folder` with the program's settings.
OcrPipelineConfig ocr_folder_config(const std::filesystem::path& folder, int intra_op_threads = 2, int inter_op_threads = 1);

// Where an engine's input was cut from: its top-left corner in frame pixels
// and the factor it was enlarged by. Engines that answer from a frame's known
// content use it; the model-backed engine reads pixels only.
struct OcrCropOrigin {
    double left = 0;
    double top = 0;
    double scale = 1;
};

// What the focused reader runs: an 8-bit blue-green-red image in, rows out.
class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    virtual OcrResultPtr operator()(const cv::Mat& bgr) = 0;
    // A crop of a frame; by default the same as a plain call.
    virtual OcrResultPtr run_crop(const cv::Mat& bgr, const OcrCropOrigin& origin) {
        (void)origin;
        return (*this)(bgr);
    }
};

class MiniOcrEngine final : public OcrEngine {
public:
    // The pipeline files of `folder`; std::runtime_error MSG_OCR_MODEL_MISSING
    // when one is missing, MSG_OCR_MODELS_DAMAGED when a recogniser does not
    // fit its dictionary. cls.onnx is opened only when the angle classifier
    // is first called.
    explicit MiniOcrEngine(const std::filesystem::path& folder, int intra_op_threads = 2, int inter_op_threads = 1);

    OcrResultPtr operator()(const cv::Mat& bgr) override;
    // The lazily made angle classifier (never used by the focused reader).
    std::pair<int, double> classify_angle(const cv::Mat& bgr) { return pipeline_.classify_angle(bgr); }
    bool classifier_loaded() const { return pipeline_.classifier_loaded(); }

private:
    OcrPipeline pipeline_;
};

}  // namespace mini_torvek
