#pragma once
// The program's OCR engine over the pipeline: its sessions are the
// pipeline's own (2 intra-op and 1 inter-op threads by default, no spinning),
// the angle classifier is never built (horizontal UI text only), and every
// result passes the activation-reminder filter. The model folder is checked
// against its manifest before an engine is built on it.
//
// Threads: an engine is used by one thread at a time (its reader's owner).

#include <filesystem>

#include "mini_torvek/observe/ocr_pipeline.hpp"

namespace mini_torvek {

inline constexpr const char* MSG_OCR_MODELS_DAMAGED = "미니 OCR 모델이 없거나 손상되었습니다.";

// The shipped model folder beside the program.
std::filesystem::path default_ocr_model_folder();

// True when every file the folder's manifest.json names is there with its
// byte count and SHA-256; false for a missing or unreadable manifest.
bool ocr_models_intact(const std::filesystem::path& folder);

// What the focused reader runs: an 8-bit blue-green-red image in, rows out.
class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    virtual OcrResultPtr operator()(const cv::Mat& bgr) = 0;
};

class MiniOcrEngine final : public OcrEngine {
public:
    // det.onnx, rec.onnx and korean_dict.txt of `folder`; std::runtime_error
    // MSG_OCR_MODEL_MISSING when one is missing.
    explicit MiniOcrEngine(const std::filesystem::path& folder, int intra_op_threads = 2, int inter_op_threads = 1);

    OcrResultPtr operator()(const cv::Mat& bgr) override;

private:
    OcrPipeline pipeline_;
};

}  // namespace mini_torvek
