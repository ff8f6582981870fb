#include "mini_torvek/observe/ocr_pipeline.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "mini_torvek/observe/ocr_watermark.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;

OcrPipelineConfig real_models() {
    OcrPipelineConfig c;
    c.detection_model = std::filesystem::path(TORVEK_SOURCE_DIR) / "third_party/ocr-models/ch_PP-OCRv4_det_infer.onnx";
    c.recognition_model = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources/models/rec.onnx";
    c.dictionary = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources/models/korean_dict.txt";
    return c;
}

cv::Mat bgr(const cv::Mat& rgb) {
    cv::Mat out;
    cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
    return out;
}

TEST(OcrPipeline, ReadsKoreanCaptionsOfAFixtureFrameWithTheRealModels) {
    OcrPipeline pipeline(real_models());
    fixtures::FrameBuilder frame(640, 200, {24, 28, 36});
    frame.capsule(cv::Rect(40, 40, 200, 56), {40, 170, 90})
        .centred_text("다시하기", cv::Rect(40, 40, 200, 56), 26, {255, 255, 255});
    frame.text("어비스", cv::Point(380, 52), 28, {250, 250, 250}, fixtures::Font::barun_gothic);
    frame.text("던전 클리어", cv::Point(200, 140), 24, {250, 220, 80});
    const OcrResultPtr result = pipeline.run(bgr(frame.image()));
    ASSERT_EQ(result->txts.size(), 3u);
    // Rows come top to bottom (the title's box starts higher than the capsule's).
    for (std::size_t i = 1; i < 3; ++i) EXPECT_LE(result->boxes[i - 1][0][1], result->boxes[i][0][1]);
    const auto without_spaces = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return s;
    };
    // Each caption is read in the row whose box holds its glyphs (the
    // recogniser may drop word spaces).
    for (const auto& caption : frame.annotations()) {
        bool found = false;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& q = result->boxes[i];
            const cv::Rect& g = caption.box;
            if (q[0][0] <= g.x + 1 && q[0][1] <= g.y + 1 && q[2][0] >= g.x + g.width - 1 && q[2][1] >= g.y + g.height - 1) {
                EXPECT_EQ(without_spaces(result->txts[i]), without_spaces(caption.text));
                EXPECT_GE(result->scores[i], 0.5);
                found = true;
            }
        }
        EXPECT_TRUE(found) << caption.text;
    }
    EXPECT_TRUE(result->word_results.empty());
    EXPECT_NE(std::find(pipeline.providers().begin(), pipeline.providers().end(), "CPUExecutionProvider"),
              pipeline.providers().end());
}

TEST(OcrPipeline, MissingModelsAndBadInputs) {
    auto config = real_models();
    config.recognition_model = "/nonexistent/rec.onnx";
    EXPECT_EQ(error_text<std::runtime_error>([&] { OcrPipeline p(config); }), MSG_OCR_MODEL_MISSING);
    OcrPipeline pipeline(real_models());
    try {
        pipeline.run(cv::Mat(10, 10, CV_8UC1));
        ADD_FAILURE();
    } catch (const OcrRuntimeError& e) {
        EXPECT_EQ(e.code(), OCR_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(pipeline.run(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 0)))->txts.empty());
}

OcrResultPtr rows(std::vector<std::string> texts) {
    auto r = std::make_shared<OcrResult>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const double y = 10.0 * static_cast<double>(i);
        r->boxes.push_back(OcrQuad{{{0, y}, {5, y}, {5, y + 5}, {0, y + 5}}});
        r->scores.push_back(0.9 - 0.1 * static_cast<double>(i));
    }
    r->txts = std::move(texts);
    return r;
}

TEST(OcrWatermark, WholeReminderRowsAreRemovedWithTheirBoxesAndScores) {
    const std::vector<std::pair<std::string, bool>> lines = {
        {"Windows 정품 인증", true},
        {"  windows  정품인증 ", true},
        {"Activate Windows", true},
        {"Go to Settings to activate Windows.", true},
        {"설정으로 이동하여 Windows를 정품 인증합니다.", true},
        {"설정으로 이동하여 Windows를 정품 인증하세요.", true},
        {"설정으로 이동하여 Windows 정품 인증", true},
        {"Windows 정품 인증 설정으로 이동하여 Windows를 정품 인증합니다.", true},
        {"Activate Windows Go to Settings to activate Windows.", true},
        {"Windows 정품 인증 다시하기", false},
        {"Windows 정품", false},
        {"Windows-Aktivierung", false},
    };
    for (const auto& [text, expected] : lines) EXPECT_EQ(is_activation_watermark_line(text), expected) << text;

    const OcrResultPtr mixed = rows({"다시하기", "WINDOWS 정품 인증", "나가기"});
    const OcrResultPtr filtered = filter_activation_watermark(mixed);
    ASSERT_NE(filtered, mixed);
    EXPECT_EQ(filtered->txts, (std::vector<std::string>{"다시하기", "나가기"}));
    EXPECT_EQ(filtered->scores, (std::vector<double>{0.9, 0.7}));
    EXPECT_EQ(filtered->boxes[1][0][1], 20.0);
    EXPECT_EQ(filtered->activation_watermark_rows, std::vector<std::string>{"WINDOWS 정품 인증"});
    EXPECT_EQ(mixed->txts.size(), 3u);  // the engine's result is never edited

    // No reminder row: the very same object. Misaligned boxes: unchanged.
    const OcrResultPtr plain = rows({"다시하기", "Windows 정품 인증 다시하기"});
    EXPECT_EQ(filter_activation_watermark(plain), plain);
    auto misaligned = std::make_shared<OcrResult>(*mixed);
    misaligned->boxes.pop_back();
    const OcrResultPtr as_given = misaligned;
    EXPECT_EQ(filter_activation_watermark(as_given), as_given);
    // Empty word detail beside three texts still filters; present but short does not.
    auto with_words = std::make_shared<OcrResult>(*mixed);
    with_words->word_results = {{"다시하기"}, {"Windows"}};
    const OcrResultPtr short_words = with_words;
    EXPECT_EQ(filter_activation_watermark(short_words), short_words);
}

}  // namespace
}  // namespace mini_torvek
