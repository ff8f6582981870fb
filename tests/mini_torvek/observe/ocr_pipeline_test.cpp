#include "mini_torvek/observe/ocr_pipeline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/model_folder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "mini_torvek/observe/ocr_watermark.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;

// The shipped models with both recognisers, as the program builds them.
OcrPipelineConfig real_models() { return ocr_folder_config(fixtures::built_models()); }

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
    // Rows come in reading order: the capsule's caption and the title stand
    // on one line and read left to right (though the title's box starts
    // higher), then the banner below them.
    EXPECT_LT(result->boxes[0][0][0], result->boxes[1][0][0]);
    EXPECT_LT(result->boxes[1][0][1], result->boxes[2][0][1]);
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

    // A title and its level apart on one line: the level, read by the Latin
    // recogniser, follows the title though it starts a little higher.
    fixtures::FrameBuilder heading(360, 40, {30, 30, 40});
    heading.text("금속 가공 시설", cv::Point(10, 7), 24, {240, 240, 240}, fixtures::Font::barun_gothic);
    const cv::Rect title = heading.annotations()[0].box;
    heading.text("Lv.8", cv::Point(title.x + title.width + 24, 3), 24, {240, 240, 240}, fixtures::Font::barun_gothic);
    ASSERT_LT(heading.annotations()[1].box.y, title.y);
    EXPECT_EQ(pipeline.run(bgr(heading.image()))->txts, (std::vector<std::string>{"금속가공시설", "Lv.8"}));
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

// The Korean reading stands unless it holds no Hangul syllable or is unsure;
// then the Latin one replaces it when it is printable ASCII and scores
// higher, and whichever is chosen must reach the row minimum.
TEST(OcrPipeline, TheLatinRecogniserReadsOnlyWhatTheKoreanOneCannot) {
    struct Case {
        const char* what;
        RowReading korean;
        std::optional<RowReading> latin;  // nothing: no Latin recogniser
        std::optional<std::string> kept;
        bool latin_called;
    };
    const Case cases[] = {
        {"a Hangul row is kept", {"다시하기", 0.95}, RowReading{"EtA", 0.99}, "다시하기", false},
        {"Hangul at the check's bound", {"나가기", LATIN_CHECK_BELOW}, RowReading{"L", 0.99}, "나가기", false},
        {"mixed Hangul and Latin, sure", {"Space다시하기", 0.9}, RowReading{"Space", 0.99}, "Space다시하기", false},
        {"a Latin row from the Latin recogniser", {"1002", 0.7}, RowReading{"Home", 0.97}, "Home", true},
        {"nothing read by the Korean one", {"", 0}, RowReading{"End", 0.93}, "End", true},
        {"a syllable under 0.8 on a Latin row", {"시", 0.79}, RowReading{"M", 0.95}, "M", true},
        {"a non-ASCII Latin answer", {"[0", 0.6}, RowReading{"M中", 0.99}, "[0", true},
        {"a control character", {"[0", 0.6}, RowReading{"M\t", 0.99}, "[0", true},
        {"a blank Latin answer", {"[0", 0.6}, RowReading{"  ", 0.99}, "[0", true},
        {"a lower-scored Latin answer", {"ESO", 0.9}, RowReading{"ESC", 0.85}, "ESO", true},
        {"an equal score keeps the Korean reading", {"ESC", 0.9}, RowReading{"E5C", 0.9}, "ESC", true},
        {"under the row minimum after the choice", {"[0", 0.3}, RowReading{"M", 0.45}, std::nullopt, true},
        {"a refused Latin answer leaves a weak row dropped", {"시", 0.45}, RowReading{"中", 0.9}, std::nullopt, true},
        {"an empty text is never kept", {"", 0}, RowReading{"", 0.9}, std::nullopt, true},
        {"no Latin recogniser", {"[0", 0.6}, std::nullopt, "[0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int korean_calls = 0, latin_calls = 0;
        std::function<RowReading()> latin;
        if (c.latin) {
            latin = [&] {
                ++latin_calls;
                return *c.latin;
            };
        }
        std::uint64_t ran = 0, taken = 0;
        const std::optional<RowReading> kept = arbitrate_row(
            [&] {
                ++korean_calls;
                return c.korean;
            },
            latin, 0.5, &ran, &taken);
        EXPECT_EQ(korean_calls, 1);
        EXPECT_EQ(latin_calls, c.latin_called ? 1 : 0);
        EXPECT_EQ(ran, static_cast<std::uint64_t>(latin_calls));
        ASSERT_EQ(kept.has_value(), c.kept.has_value());
        if (kept) {
            EXPECT_EQ(kept->text, *c.kept);
            EXPECT_EQ(taken, kept->text != c.korean.text ? 1u : 0u);
        }
    }
}

// The recognition height is each model's declared one (the Korean model
// leaves it open: 32), and a recogniser whose classes do not fit its
// dictionary, or whose embedded dictionary differs from the file, is
// refused when the pipeline is built.
TEST(OcrPipeline, ShapesAndDictionariesComeFromTheModels) {
    {
        OcrPipeline pipeline(real_models());
        EXPECT_EQ(pipeline.recognition_height(), 32);
        EXPECT_EQ(pipeline.latin_recognition_height(), 48);
    }
    const std::string korean = fixtures::read_text(fixtures::built_models() / "korean_dict.txt");
    const std::string latin = fixtures::read_text(fixtures::built_models() / "latin_dict.txt");
    const auto without_last_line = [](std::string text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text.substr(0, text.rfind('\n') + 1);
    };
    std::string swapped = korean;  // "!" and "\"" change places: same length, other classes
    std::swap(swapped[0], swapped[2]);
    struct Case {
        const char* what;
        bool latin_slot;
        std::string dictionary;
        const char* recogniser;  // the built folder's file in the recogniser's place
        bool refused;
    };
    const Case cases[] = {
        {"Korean dictionary one line short", false, without_last_line(korean), "rec.onnx", true},
        {"Korean dictionary one line long", false, korean + "x\n", "rec.onnx", true},
        {"Korean entries out of the embedded order", false, swapped, "rec.onnx", true},
        {"Latin dictionary one line short", true, without_last_line(latin), "latin_rec.onnx", true},
        {"Latin dictionary with the space already listed", true, latin + "\n ", "latin_rec.onnx", false},
        {"a detector in the recogniser's place", true, latin, "det.onnx", true},
        {"the Latin recogniser with the Korean dictionary", true, korean, "latin_rec.onnx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        fixtures::write_text(dir / "dict.txt", c.dictionary);
        OcrPipelineConfig config = real_models();
        (c.latin_slot ? config.latin_recognition_model : config.recognition_model) = fixtures::built_models() / c.recogniser;
        (c.latin_slot ? config.latin_dictionary : config.dictionary) = dir / "dict.txt";
        if (c.refused) {
            EXPECT_EQ(error_text<std::runtime_error>([&] { OcrPipeline p(config); }), MSG_OCR_MODELS_DAMAGED);
        } else {
            EXPECT_NO_THROW(OcrPipeline{config});
        }
    }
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
