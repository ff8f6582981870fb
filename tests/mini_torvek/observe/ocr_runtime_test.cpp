#include "mini_torvek/observe/ocr_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/temp_dir.hpp"

namespace mini_torvek {
namespace {

const std::filesystem::path BUILT_MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

TEST(OcrModels, TheManifestDecidesWhetherTheFolderIsIntact) {
    EXPECT_TRUE(ocr_models_intact(BUILT_MODELS));

    fixtures::TempDir dir;
    for (const char* name : {"det.onnx", "rec.onnx", "cls.onnx", "korean_dict.txt", "manifest.json"}) {
        std::filesystem::copy_file(BUILT_MODELS / name, dir / name);
    }
    EXPECT_TRUE(ocr_models_intact(dir.path()));
    // One changed byte of the dictionary, a missing model, a bad manifest.
    std::string dict = fixtures::read_text(dir / "korean_dict.txt");
    dict[0] = static_cast<char>(dict[0] ^ 1);
    fixtures::write_text(dir / "korean_dict.txt", dict);
    EXPECT_FALSE(ocr_models_intact(dir.path()));
    std::filesystem::copy_file(BUILT_MODELS / "korean_dict.txt", dir / "korean_dict.txt",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(ocr_models_intact(dir.path()));
    std::filesystem::remove(dir / "cls.onnx");
    EXPECT_FALSE(ocr_models_intact(dir.path()));
    std::filesystem::copy_file(BUILT_MODELS / "cls.onnx", dir / "cls.onnx");
    EXPECT_TRUE(ocr_models_intact(dir.path()));
    // A manifest that leaves out a file the pipeline opens does not vouch for it.
    nlohmann::json manifest = nlohmann::json::parse(fixtures::read_text(dir / "manifest.json"));
    manifest["models"].erase("det.onnx");
    fixtures::write_text(dir / "manifest.json", manifest.dump());
    EXPECT_FALSE(ocr_models_intact(dir.path()));
    EXPECT_EQ(ocr_model_integrity_fault(dir.path()), "det.onnx");
    fixtures::write_text(dir / "manifest.json", R"({"models": {"../rec.onnx": {"sha256": "00", "bytes": 1}}})");
    EXPECT_FALSE(ocr_models_intact(dir.path()));
    fixtures::write_text(dir / "manifest.json", "{");
    EXPECT_FALSE(ocr_models_intact(dir.path()));

    std::filesystem::remove(dir / "rec.onnx");
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { MiniOcrEngine engine(dir.path()); }),
              MSG_OCR_MODEL_MISSING);
}

TEST(MiniOcrEngine, ResultsPassTheReminderFilter) {
    MiniOcrEngine engine(BUILT_MODELS);
    fixtures::FrameBuilder frame(720, 160, {20, 20, 20});
    frame.text("어비스", cv::Point(40, 30), 28, {255, 255, 255});
    frame.text("Activate Windows", cv::Point(380, 100), 22, {200, 200, 200});
    cv::Mat bgr;
    cv::cvtColor(frame.image(), bgr, cv::COLOR_RGB2BGR);
    const OcrResultPtr result = engine(bgr);
    ASSERT_EQ(result->txts.size(), 1u);
    EXPECT_EQ(result->txts[0], "어비스");
    EXPECT_EQ(result->activation_watermark_rows.size(), 1u);
}

}  // namespace
}  // namespace mini_torvek
