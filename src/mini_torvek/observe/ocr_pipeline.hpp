#pragma once
// The OCR pipeline: text detection (DB, axis-aligned boxes), then greedy CTC
// recognition of each detected row, on ONNX Runtime. Input is an 8-bit
// blue-green-red image; a result holds the row texts, their boxes (four
// corners in input pixels), their scores and (always empty here) per-row word
// detail. Rows scoring under the minimum are dropped.
//
// The sessions are created by the pipeline itself: 2 intra-op and 1 inter-op
// threads by default, worker threads never spin, the CPU provider checked in
// the session's own provider list. ONNX Runtime logs only errors.
//
// Threads: one pipeline is used by one thread at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace mini_torvek {

inline constexpr std::string_view MSG_OCR_MODEL_MISSING = "미니 OCR 모델 파일이 없습니다.";

// ONNX Runtime status codes the callers tell apart.
inline constexpr int OCR_STATUS_FAIL = 1;
inline constexpr int OCR_STATUS_INVALID_ARGUMENT = 2;
inline constexpr int OCR_STATUS_NO_SUCHFILE = 3;
inline constexpr int OCR_STATUS_RUNTIME_EXCEPTION = 6;
inline constexpr int OCR_STATUS_INVALID_PROTOBUF = 7;
inline constexpr int OCR_STATUS_NOT_IMPLEMENTED = 9;
inline constexpr int OCR_STATUS_INVALID_GRAPH = 10;

// An ONNX Runtime failure, with its status code.
class OcrRuntimeError : public std::runtime_error {
public:
    OcrRuntimeError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The version text of the ONNX Runtime the pipeline runs on.
std::string onnx_runtime_version();

using OcrQuad = std::array<std::array<double, 2>, 4>;  // corners clockwise from the top left

struct OcrResult {
    std::vector<std::string> txts;
    std::vector<OcrQuad> boxes;
    std::vector<double> scores;
    std::vector<std::vector<std::string>> word_results;
    // Set by the watermark filter on a filtered copy: the removed texts.
    std::vector<std::string> activation_watermark_rows;
};
using OcrResultPtr = std::shared_ptr<const OcrResult>;

struct OcrPipelineConfig {
    std::filesystem::path detection_model;
    std::filesystem::path recognition_model;
    std::filesystem::path dictionary;
    // The angle classifier; its session is made on its first call, never before.
    std::filesystem::path classifier_model;
    int intra_op_threads = 2;
    int inter_op_threads = 1;
    double min_score = 0.5;
    int max_side = 1280;  // the detector's input is only ever shrunk to this
    double det_threshold = 0.3;
    double box_threshold = 0.6;
    double unclip_ratio = 1.5;
};

class OcrPipeline {
public:
    // Loads both models and the dictionary; std::runtime_error
    // MSG_OCR_MODEL_MISSING when a file is missing, OcrRuntimeError when a
    // session cannot be made.
    explicit OcrPipeline(const OcrPipelineConfig& config);
    ~OcrPipeline();
    OcrPipeline(const OcrPipeline&) = delete;
    OcrPipeline& operator=(const OcrPipeline&) = delete;

    // Rows sorted top to bottom, then left to right.
    OcrResultPtr run(const cv::Mat& bgr);

    // Whether a row image stands upside down (label 1) or upright (label 0),
    // with the label's probability. Loads the classifier model on first use.
    std::pair<int, double> classify_angle(const cv::Mat& bgr);
    bool classifier_loaded() const;

    // The execution providers the sessions actually use.
    const std::vector<std::string>& providers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mini_torvek
