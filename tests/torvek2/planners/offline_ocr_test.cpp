#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "torvek2/planners/arbeit_targets.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path BUILT_MODELS = fs::path(TORVEK_BIN_DIR) / "resources/models";

// A copy of the built model folder that a case may damage.
struct ModelCopy {
    fixtures::TempDir dir;
    ModelCopy() {
        for (const auto& entry : fs::directory_iterator(BUILT_MODELS)) fs::copy_file(entry.path(), dir / entry.path().filename().string());
    }
    json manifest() const { return json::parse(fixtures::read_text(dir / "manifest.json")); }
    void write_manifest(const json& m) const { fixtures::write_text(dir / "manifest.json", m.dump()); }
};

// Each damage fails with the damaged file's name before the pipeline is
// built: a model that could not load at all (garbage bytes) still reports the
// integrity failure, never the runtime's load error.
TEST(OfflineOCR, ChecksEveryFileThePipelineOpensBeforeLoading) {
    struct Case {
        const char* what;
        const char* file;
        bool unlist;  // drop the file from the manifest as well
    };
    const Case cases[] = {
        {"changed detection model", "det.onnx", false},
        {"changed recognition model", "rec.onnx", false},
        {"changed dictionary", "korean_dict.txt", false},
        {"changed classifier, listed though never loaded", "cls.onnx", false},
        {"unlisted detection model", "det.onnx", true},
        {"unlisted recognition model", "rec.onnx", true},
        {"unlisted dictionary", "korean_dict.txt", true},
        {"changed Latin recogniser", "latin_rec.onnx", false},
        {"unlisted Latin dictionary", "latin_dict.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelCopy copy;
        fixtures::write_text(copy.dir / c.file, "not a model");
        if (c.unlist) {
            json m = copy.manifest();
            m["models"].erase(c.file);
            copy.write_manifest(m);
        }
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { OfflineOCR reader(copy.dir.path()); }),
                  std::string(OCR_INTEGRITY_FAILURE) + c.file);
        EXPECT_FALSE(mini_torvek::ocr_models_intact(copy.dir.path()));
    }

    // The classifier is never opened, so leaving it out of the manifest (and
    // the folder) is no fault.
    ModelCopy copy;
    json m = copy.manifest();
    m["models"].erase("cls.onnx");
    copy.write_manifest(m);
    fs::remove(copy.dir / "cls.onnx");
    EXPECT_TRUE(mini_torvek::ocr_models_intact(copy.dir.path()));
    EXPECT_NO_THROW(OfflineOCR{copy.dir.path()});

    fs::remove(copy.dir / "manifest.json");
    EXPECT_THROW(OfflineOCR{copy.dir.path()}, std::runtime_error);
}

// Rows of the shipped models on a 400x60 crop of a drawn frame: a Korean
// caption reads back with its box in the crop's pixels around the glyphs, and
// a blank crop has no rows, whatever its pixel mode.
TEST(OfflineOCR, ReadsAKoreanCaptionOfAFrameCropWithTheShippedModels) {
    OfflineOCR reader(BUILT_MODELS);
    fixtures::FrameBuilder frame(1280, 720);
    const cv::Rect crop(300, 200, 400, 60);
    frame.centred_text("가공하기", crop, 30, {250, 250, 250});
    const std::vector<OcrTextRow> rows = reader.read(frame.image()(crop));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "가공하기");
    EXPECT_GE(rows[0].score, 0.82);
    EXPECT_LE(rows[0].score, 1.0);
    const cv::Rect glyphs = frame.annotations().at(0).box - crop.tl();
    EXPECT_LE(rows[0].box[0], glyphs.x + 1);
    EXPECT_LE(rows[0].box[1], glyphs.y + 1);
    EXPECT_GE(rows[0].box[2], glyphs.x + glyphs.width - 1);
    EXPECT_GE(rows[0].box[3], glyphs.y + glyphs.height - 1);
    EXPECT_LE(rows[0].box[2], crop.width);

    const cv::Mat blank_rgb(60, 400, CV_8UC3, cv::Scalar(24, 28, 36));
    cv::Mat blank_gray, blank_rgba, blank_wide;
    cv::cvtColor(blank_rgb, blank_gray, cv::COLOR_RGB2GRAY);
    cv::cvtColor(blank_rgb, blank_rgba, cv::COLOR_RGB2RGBA);
    blank_rgb.convertTo(blank_wide, CV_16UC3, 257.0);
    for (const cv::Mat& blank : {blank_rgb, blank_gray, blank_rgba, blank_wide}) {
        EXPECT_TRUE(reader.read(blank).empty()) << blank.type();
    }
    EXPECT_TRUE(reader.read(cv::Mat()).empty());
    EXPECT_EQ(ocr_rows_json(reader.read(blank_rgb)), json::array());
}

// An engine answering one rotated quadrilateral.
class QuadEngine final : public mini_torvek::OcrEngine {
public:
    cv::Mat seen;
    mini_torvek::OcrResultPtr operator()(const cv::Mat& bgr) override {
        seen = bgr.clone();
        auto r = std::make_shared<mini_torvek::OcrResult>();
        r->txts = {"레벨 3"};
        r->scores = {0.93};
        r->boxes = {mini_torvek::OcrQuad{{{20.5, 10}, {80, 4.25}, {86, 30}, {26, 36.5}}}};
        return r;
    }
};

TEST(OfflineOCR, RowsAreAxisAlignedAndEnginesSeeBlueGreenRed) {
    auto engine = std::make_shared<QuadEngine>();
    OfflineOCR reader(engine);
    cv::Mat rgb(40, 100, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::vector<OcrTextRow> rows = reader.read(rgb);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "레벨 3");
    EXPECT_DOUBLE_EQ(rows[0].score, 0.93);
    EXPECT_EQ(rows[0].box, (std::array<double, 4>{20.5, 4.25, 86, 36.5}));
    EXPECT_EQ(engine->seen.type(), CV_8UC3);
    EXPECT_EQ(engine->seen.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(ocr_rows_json(rows), json::parse(R"([{"text": "레벨 3", "score": 0.93, "box": [20.5, 4.25, 86, 36.5]}])"));
}

// The observers' callback reads a crop of a drawn frame through an
// annotating engine: the engine learns where the crop lies and the rows come
// back in the crop's pixels.
TEST(OfflineOCR, TheObserverCallbackReadsCropsInCropPixels) {
    fixtures::FrameBuilder frame(800, 400);
    frame.text("레벨", cv::Point(120, 100), 24, {240, 240, 240});
    frame.text("가공하기", cv::Point(500, 300), 24, {240, 240, 240});
    auto engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    engine->show(frame);
    OfflineOCR reader(engine);
    const auto read = ocr_read_of(reader);
    const std::vector<OcrTextRow> rows = read(frame.image()(cv::Rect(400, 250, 300, 100)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "가공하기");
    const cv::Rect glyphs = frame.annotations().at(1).box;
    EXPECT_NEAR(rows[0].box[0], glyphs.x - 400 - 3, 1e-9);
    EXPECT_NEAR(rows[0].box[1], glyphs.y - 250 - 3, 1e-9);
    EXPECT_EQ(engine->calls, 1);
}

}  // namespace
}  // namespace torvek2
