#pragma once
// The OCR pipeline: text detection (DB, axis-aligned boxes), then greedy CTC
// recognition of each detected row, on ONNX Runtime. Input is an 8-bit
// blue-green-red image; a result holds the row texts, their boxes (four
// corners in input pixels), their scores and (always empty here) per-row word
// detail. Rows scoring under the minimum are dropped.
//
// Two recognisers may read a row: the Korean one always, and a Latin one
// (optional) only where the Korean reading holds no Hangul syllable or is
// unsure; the Latin reading replaces it when it is printable ASCII and scores
// higher (`arbitrate_row`). The HUD's key captions ("ESC", "M", "Home") are
// Latin words a Korean recogniser of an older generation never learnt.
//
// Every shape comes from the models: a recogniser's input height is its
// declared one (32 when left open), its width the declared one when fixed;
// its class count must be its dictionary's lines + 1 (the CTC blank), or
// lines + 2, when the model was trained with a space appended to the
// dictionary. A dictionary the model carries in its metadata (`character`)
// must be the file's. A model that breaks one of these is refused at load.
//
// The sessions are created by the pipeline itself: 2 intra-op and 1 inter-op
// threads by default, worker threads never spin, the CPU provider checked in
// the session's own provider list. ONNX Runtime logs only errors.
//
// Threads: one pipeline is used by one thread at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mini_torvek/core/shared_texts.hpp"

namespace cv {
class Mat;
}

namespace mini_torvek {

inline constexpr std::string_view MSG_OCR_MODEL_MISSING = "미니 OCR 모델 파일이 없습니다.";
inline constexpr std::string_view MSG_OCR_MODELS_DAMAGED = texts::MSG_OCR_MODELS_DAMAGED;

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

// One recogniser's reading of a row image: its text and the mean of the
// kept steps' probabilities.
struct RowReading {
    std::string text;
    double score = 0;
};

// Below this score a Korean reading is checked by the Latin recogniser even
// when it holds Hangul.
inline constexpr double LATIN_CHECK_BELOW = 0.8;

// The text kept for one detected row: `korean` always runs; `latin` (when
// given) runs only if the Korean reading holds no Hangul syllable or scores
// under LATIN_CHECK_BELOW, and its reading is taken when it is printable
// ASCII with at least one non-blank character and scores higher. The chosen
// reading must be non-empty and score at least `min_score`; otherwise the
// row is dropped (nothing). `latin_ran` and `latin_taken`, when given, count.
std::optional<RowReading> arbitrate_row(const std::function<RowReading()>& korean, const std::function<RowReading()>& latin,
                                        double min_score, std::uint64_t* latin_ran = nullptr,
                                        std::uint64_t* latin_taken = nullptr);

struct OcrPipelineConfig {
    std::filesystem::path detection_model;
    std::filesystem::path recognition_model;
    std::filesystem::path dictionary;
    // The Latin recogniser and its dictionary; none when empty.
    std::filesystem::path latin_recognition_model;
    std::filesystem::path latin_dictionary;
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

// How often the pipeline's recognisers ran, for measurements.
struct OcrPipelineCounts {
    std::uint64_t rows = 0;         // detected rows read
    std::uint64_t latin_runs = 0;   // rows the Latin recogniser read too
    std::uint64_t latin_taken = 0;  // rows whose Latin reading was kept
};

class OcrPipeline {
public:
    // Loads the models and dictionaries; std::runtime_error
    // MSG_OCR_MODEL_MISSING when a file is missing, MSG_OCR_MODELS_DAMAGED
    // when a recogniser and its dictionary do not fit, OcrRuntimeError when a
    // session cannot be made.
    explicit OcrPipeline(const OcrPipelineConfig& config);
    ~OcrPipeline();
    OcrPipeline(const OcrPipeline&) = delete;
    OcrPipeline& operator=(const OcrPipeline&) = delete;

    // Rows in reading order: top to bottom, and left to right along a line.
    OcrResultPtr run(const cv::Mat& bgr);

    // Whether a row image stands upside down (label 1) or upright (label 0),
    // with the label's probability. Loads the classifier model on first use.
    std::pair<int, double> classify_angle(const cv::Mat& bgr);
    bool classifier_loaded() const;

    // The execution providers the sessions actually use.
    const std::vector<std::string>& providers() const;

    // The input height of the Korean and of the Latin recogniser (0: none).
    int recognition_height() const;
    int latin_recognition_height() const;
    const OcrPipelineCounts& counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mini_torvek
