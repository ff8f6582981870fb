#include "mini_torvek/observe/ocr_runtime.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/child_process.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/model_folder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek {
namespace {

const std::filesystem::path BUILT_MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

TEST(OcrModels, TheManifestDecidesWhetherTheFolderIsIntact) {
    EXPECT_TRUE(ocr_models_intact(BUILT_MODELS));

    fixtures::ModelFolder dir;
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

cv::Mat bgr_of(const fixtures::FrameBuilder& frame) {
    cv::Mat bgr;
    cv::cvtColor(frame.image(), bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

// Models of another generation drop in under the same names with their
// manifest entries and no code change: here the Latin recogniser (declared
// height 48, its own dictionary with the appended space) stands in for the
// Korean one and reads a rendered line through the program's reader; a
// dictionary that does not fit its model is refused when the reader is
// made, before anything is read.
TEST(MiniOcrEngine, ARecogniserOfAnotherDeclaredHeightDropsIn) {
    fixtures::ModelFolder folder;
    folder.put_copy("rec.onnx", "latin_rec.onnx");
    folder.put_copy("korean_dict.txt", "latin_dict.txt");
    EXPECT_EQ(OcrPipeline(ocr_folder_config(folder.path())).recognition_height(), 48);
    const auto reader = FocusedOCR::create(folder.path());
    fixtures::FrameBuilder line(480, 80, {20, 24, 30});
    line.text("TORVEK 123", cv::Point(40, 24), 28, {245, 245, 245});
    const OcrResultPtr result = reader->engine()(bgr_of(line));
    ASSERT_EQ(result->txts.size(), 1u);
    EXPECT_EQ(normalized(result->txts[0]), "torvek123");

    std::string dictionary = fixtures::read_text(folder / "korean_dict.txt");
    dictionary.resize(dictionary.rfind('\n'));  // one entry short
    folder.put("korean_dict.txt", dictionary);
    EXPECT_TRUE(ocr_models_intact(folder.path())) << "the manifest vouches for the file";
    EXPECT_EQ(fixtures::error_text<std::runtime_error>([&] { FocusedOCR::create(folder.path()); }), MSG_OCR_MODELS_DAMAGED);
}

// Set-up places the package's files under the manifest's names once: a
// missing one is placed, and files already there, the user's own, are left
// as they are, listed with a package file or not.
TEST(OcrModels, SetUpPlacesThePackagesFilesOnlyWhereNoneIs) {
    fixtures::ModelFolder folder;
    folder.put("det.onnx", "a detector of the user's own");
    folder.put_copy("rec.onnx", "latin_rec.onnx");
    std::filesystem::remove(folder / "cls.onnx");
    const std::string script = std::string(TORVEK_SOURCE_DIR) + "/scripts/place-ocr-models";
    const std::string package = std::string(TORVEK_SOURCE_DIR) + "/third_party/ocr-models";
    const fixtures::FinishedChild run = fixtures::run_to_end({script, package, folder.path().string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fixtures::read_text(folder / "det.onnx"), "a detector of the user's own");
    EXPECT_TRUE(fixtures::read_text(folder / "rec.onnx") == fixtures::read_text(BUILT_MODELS / "latin_rec.onnx"));
    EXPECT_TRUE(fixtures::read_text(folder / "cls.onnx") == fixtures::read_text(BUILT_MODELS / "cls.onnx"));
    EXPECT_EQ(folder.manifest()["models"]["det.onnx"]["package_file"], "ch_PP-OCRv4_det_infer.onnx");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 9u) << "no temporary file is left behind";
}

std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) out[entry.path().filename().string()] = fixtures::read_text(entry.path());
    }
    return out;
}

// The build puts the model folder beside the program exactly as the tree
// holds it: the folder this build made is the tree's, file for file, and the
// build's own copy step run over a tree where the user replaced rec.onnx
// (and the detector) places the user's files and nothing else, over a
// folder the last build left.
TEST(OcrModels, TheBuildCopiesTheModelFolderAsItIs) {
    const std::filesystem::path tree = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources";
    EXPECT_TRUE(files_of(BUILT_MODELS) == files_of(tree / "models"));

    fixtures::TempDir from, to;
    std::filesystem::create_directories(from / "models");
    std::filesystem::copy(BUILT_MODELS, from / "models");
    fixtures::write_text(from / "models/rec.onnx", fixtures::read_text(BUILT_MODELS / "latin_rec.onnx"));
    fixtures::write_text(from / "models/det.onnx", "a detector of the user's own");
    std::filesystem::create_directories(to / "resources/models");
    std::filesystem::copy(BUILT_MODELS, to / "resources/models");
    fixtures::write_text(to / "resources/models/old_rec.onnx", "a file the tree no longer holds");
    const std::string script = std::string(TORVEK_SOURCE_DIR) + "/cmake/copy_folder.cmake";
    const fixtures::FinishedChild run = fixtures::run_to_end(
        {TORVEK_CMAKE, "-DFROM=" + from.path().string(), "-DTO=" + (to / "resources").string(), "-P", script});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto placed = files_of(to / "resources/models");
    EXPECT_TRUE(placed == files_of(from / "models"));
    EXPECT_TRUE(placed.at("rec.onnx") == fixtures::read_text(BUILT_MODELS / "latin_rec.onnx"));
    EXPECT_EQ(placed.at("det.onnx"), "a detector of the user's own");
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
