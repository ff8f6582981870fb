#include "mini_torvek/observe/ocr_runtime.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/observe/ocr_watermark.hpp"

namespace mini_torvek {
namespace {

constexpr std::size_t MANIFEST_LIMIT = 64 * 1024;

bool file_matches(const std::filesystem::path& path, std::uint64_t bytes, const std::string& sha256) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != bytes || ec) return false;
    std::ifstream in(path, std::ios::binary);
    base::Sha256 digest;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        digest.update(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    }
    return !in.bad() && digest.finish_hex() == sha256;
}

}  // namespace

std::filesystem::path default_ocr_model_folder() { return resource_dir() / "models"; }

OcrPipelineConfig ocr_folder_config(const std::filesystem::path& folder, int intra_op_threads, int inter_op_threads) {
    OcrPipelineConfig c;
    c.detection_model = folder / OCR_PIPELINE_FILES[0];
    c.recognition_model = folder / OCR_PIPELINE_FILES[1];
    c.dictionary = folder / OCR_PIPELINE_FILES[2];
    c.latin_recognition_model = folder / OCR_PIPELINE_FILES[3];
    c.latin_dictionary = folder / OCR_PIPELINE_FILES[4];
    c.classifier_model = folder / "cls.onnx";
    c.intra_op_threads = intra_op_threads;
    c.inter_op_threads = inter_op_threads;
    return c;
}

std::string ocr_model_integrity_fault(const std::filesystem::path& folder) {
    const nlohmann::json manifest =
        base::read_json_file_strict(folder / "manifest.json", base::StrictJsonLimits{MANIFEST_LIMIT, 8, false});
    const auto models = manifest.find("models");
    if (models == manifest.end() || !models->is_object()) throw std::runtime_error("OCR model manifest has no models");
    for (const auto& [name, entry] : models->items()) {
        // Only plain file names of this folder.
        if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
            name == "..") {
            return name;
        }
        if (!entry.is_object() || !entry.contains("sha256") || !entry["sha256"].is_string() || !entry.contains("bytes") ||
            !entry["bytes"].is_number_integer() || entry["bytes"].get<std::int64_t>() < 0) {
            return name;
        }
        if (!file_matches(folder / name, static_cast<std::uint64_t>(entry["bytes"].get<std::int64_t>()),
                          entry["sha256"].get<std::string>())) {
            return name;
        }
    }
    // A file the pipeline opens but the manifest leaves out would load unchecked.
    for (const std::string_view name : OCR_PIPELINE_FILES) {
        if (!models->contains(name)) return std::string(name);
    }
    return {};
}

bool ocr_models_intact(const std::filesystem::path& folder) {
    try {
        return ocr_model_integrity_fault(folder).empty();
    } catch (const std::exception&) {
        return false;
    }
}

MiniOcrEngine::MiniOcrEngine(const std::filesystem::path& folder, int intra_op_threads, int inter_op_threads)
    : pipeline_(ocr_folder_config(folder, intra_op_threads, inter_op_threads)) {}

OcrResultPtr MiniOcrEngine::operator()(const cv::Mat& bgr) { return filter_activation_watermark(pipeline_.run(bgr)); }

}  // namespace mini_torvek
