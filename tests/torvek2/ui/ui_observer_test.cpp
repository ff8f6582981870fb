#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/ui/ui_observer.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace uo = ui_observer;
using nlohmann::json;

using testing::ShippedRoot;

json event(int id) { return {{"event_present", true}, {"event_id", id}}; }

// A dialogue at scale 2 with the shipped keyword tag: accept at
// [100, 300, 100, 30] UI units (200..400 x 600..660 px), give-up beside it.
json current_ui() {
    const std::string tag = ui_map()["targets"]["dialogue.accept"]["runtime_layout_tags"][0];
    return {{"frame_id", "f1"},
            {"missing", {"semantic glyph requires one source rectangle; candidates=0", "other gap"}},
            {"bindings", json::object()},
            {"layout_snapshot",
             {{"scale", 2.0},
              {"layout_stable", true},
              {"source", "current typed MMML LayoutVM outputs; no VM execution"},
              {"source_hash", "ab"},
              {"candidates",
               {{{"tag", tag}, {"name", "kw-accept"}, {"rect_ui", {100, 300, 100, 30}}, {"index", 3}},
                {{"tag", tag}, {"name", "kw-decline"}, {"rect_ui", {250, 300, 100, 30}}, {"index", 4}},
                {{"tag", "Title"}, {"name", "kw-accept"}, {"rect_ui", {0, 0, 50, 10}}, {"index", 1}}}},
              {"details",
               {{"model",
                 {{"rows",
                   {{{"element_id", 2},
                     {"values", {{"keywordId", "kw-accept"}, {"displayName", "수락"}, {"isEnable", true}, {"onClickEvent", event(5)}}}},
                    {{"element_id", 3},
                     {"values", {{"keywordId", "kw-decline"}, {"displayName", "포기"}, {"isEnable", true}, {"onClickEvent", event(6)}}}},
                    {{"element_id", 4}, {"values", {{"displayName", "수락"}}}}}}}}}}}}};
}

json node(const std::string& op) { return {{"op", op}, {"id", "n1"}}; }

json caption(const std::string& text, json box) { return {{"observed_text", text}, {"box", std::move(box)}}; }

TEST(BindNamedDialogue, OneDescriptorThenTheFirstRuleThatSelectsOneControl) {
    ShippedRoot shipped;
    const json ui = current_ui();

    // Accept considers only accept-labelled keyword rows; the element name matches.
    json bound = uo::bind_named_dialogue(ui, node("dialogue.accept"), json::object());
    ASSERT_TRUE(bound["bindings"].contains("dialogue.accept")) << bound["bindings"];
    const json& binding = bound["bindings"]["dialogue.accept"];
    EXPECT_EQ(binding["index"], 3);
    EXPECT_EQ(binding["semantic_binding"], uo::RULE_NAME);
    EXPECT_EQ(binding["label"], "수락");
    EXPECT_EQ(binding["enabled"], true);
    EXPECT_EQ(binding["occluded"], nullptr);
    EXPECT_EQ(binding["current_identity_bound"], false);
    EXPECT_EQ(binding["rect_source"], "current-mmml-output");
    EXPECT_EQ(binding["layout_revision"], "ab");
    EXPECT_EQ(binding["screen"], ui_map()["targets"]["dialogue.accept"]["screen"]);
    EXPECT_EQ(bound["missing"], json({"other gap"}));

    // The callback event wins over the name.
    json evented = ui;
    evented["layout_snapshot"]["candidates"][1]["model_event_id"] = 5;
    EXPECT_EQ(uo::bind_named_dialogue(evented, node("dialogue.accept"), json::object())["bindings"]["dialogue.accept"]["index"], 4);

    // An acceptance movement reads as the accept dialogue.
    const json move = {{"op", "move.target"}, {"params", {{"role", "acceptance"}}}};
    EXPECT_TRUE(uo::bind_named_dialogue(ui, move, json::object())["bindings"].contains("dialogue.accept"));

    // Talk binds the single keyword descriptor whatever its label; two bind nothing.
    json single = ui;
    single["layout_snapshot"]["details"]["model"]["rows"].erase(1);
    EXPECT_TRUE(uo::bind_named_dialogue(single, node("dialogue.talk"), json::object())["bindings"].contains("dialogue.keyword"));
    EXPECT_EQ(uo::bind_named_dialogue(ui, node("dialogue.talk"), json::object()), ui);
    // No descriptor with the report label.
    EXPECT_EQ(uo::bind_named_dialogue(ui, node("dialogue.report"), json::object()), ui);
}

TEST(BindNamedDialogue, ACaptionSelectsOnlyWhenOneControlHoldsIt) {
    ShippedRoot shipped;
    json ui = current_ui();
    for (json& candidate : ui["layout_snapshot"]["candidates"]) candidate["name"] = "unnamed";
    const auto bind = [&](const json& facts) { return uo::bind_named_dialogue(ui, node("dialogue.accept"), {{"facts", facts}}); };

    json bound = bind({{"current_caption_0", caption("수락", {210, 610, 260, 650})}});
    ASSERT_TRUE(bound["bindings"].contains("dialogue.accept"));
    EXPECT_EQ(bound["bindings"]["dialogue.accept"]["index"], 3);
    EXPECT_EQ(bound["bindings"]["dialogue.accept"]["semantic_binding"], uo::RULE_CAPTION);

    const std::vector<json> unbound = {
        json::object(),
        {{"current_caption_0", caption("수락", {210, 610, 260, 650})}, {"current_caption_1", caption("수락", {300, 610, 350, 650})}},
        {{"current_caption_0", caption("수락", {190, 610, 260, 650})}},  // reaches past the control
        {{"current_caption_0", caption("포기", {210, 610, 260, 650})}},
    };
    for (const json& facts : unbound) EXPECT_EQ(bind(facts), ui) << facts;
}

// Caption rows of an OCR read, in the crop's pixels (the fake engine
// answers from the drawn texts through the crop's place in the frame).
uo::OcrRead annotated(fixtures::AnnotatedOcrEngine& engine) {
    return [&engine](const cv::Mat& crop) {
        cv::Size whole;
        cv::Point at;
        crop.locateROI(whole, at);
        const mini_torvek::OcrResultPtr result = engine.run_crop(crop, {static_cast<double>(at.x), static_cast<double>(at.y), 1});
        json rows = json::array();
        for (std::size_t i = 0; i < result->txts.size(); ++i) {
            const auto& q = result->boxes[i];
            rows.push_back({{"text", result->txts[i]},
                            {"score", result->scores[i]},
                            {"box", {std::min(q[0][0], q[3][0]), std::min(q[0][1], q[1][1]), std::max(q[1][0], q[2][0]),
                                     std::max(q[2][1], q[3][1])}}});
        }
        return rows;
    };
}

TEST(CaptionOcr, ReadsOnlyInsideTheControlsAndKeepsConfidentRowsInsideTheirCrop) {
    ShippedRoot shipped;
    fixtures::FrameBuilder frame(960, 720);
    frame.button(cv::Rect(200, 600, 200, 60), {60, 90, 160}, {200, 200, 220});
    frame.centred_text("수락", cv::Rect(200, 600, 200, 60), 28, {255, 255, 255});
    frame.button(cv::Rect(500, 600, 200, 60), {60, 90, 160}, {200, 200, 220});
    frame.centred_text("포기", cv::Rect(500, 600, 200, 60), 28, {255, 255, 255});
    frame.text("퀘스트 대화", cv::Point(20, 20), 28, {255, 255, 255});  // outside every control: never read
    fixtures::AnnotatedOcrEngine engine;
    engine.show(frame);
    engine.scores["포기"] = 0.81;

    json snapshot = current_ui()["layout_snapshot"];
    snapshot["candidates"][1]["rect_ui"] = {250, 300, 100, 30};
    snapshot["candidates"].push_back(snapshot["candidates"][0]);  // the same box twice: read once
    snapshot["candidates"].push_back({{"rect_ui", {400, 300, 100, 30}}});  // beyond the image
    json observer_frame = {{"observation_id", "obs-9"}};
    const json semantic = {{"facts", json::object()}, {"source", "current typed source descriptors"}};
    const json out = uo::caption_ocr(semantic, snapshot, frame.image(), observer_frame, annotated(engine));

    EXPECT_EQ(engine.calls, 3);  // accept, give-up, the title strip
    EXPECT_EQ(out["source"], uo::SEMANTIC_WITH_CAPTIONS);
    EXPECT_EQ(out["ocr_regions"], json({{200, 600, 400, 660}, {500, 600, 700, 660}, {0, 0, 100, 20}}));
    ASSERT_EQ(out["facts"].size(), 1u) << out["facts"];  // the 0.81 row is dropped
    const json& fact = out["facts"]["current_caption_0"];
    EXPECT_EQ(fact["observed_text"], "수락");
    EXPECT_EQ(fact["source"], "current source control crop OCR");
    EXPECT_GE(fact["box"][0].get<double>(), 200);
    EXPECT_LE(fact["box"][2].get<double>(), 400);
    EXPECT_EQ(observer_frame["ui_caption_rows"], json({fact}));
    EXPECT_EQ(observer_frame["ui_caption_rows_frame_id"], "obs-9");

    // The caption binds the accept control through the containing rule (in
    // the layout as read, without the test's doubled box).
    json ui = current_ui();
    for (json& candidate : ui["layout_snapshot"]["candidates"]) candidate["name"] = "unnamed";
    EXPECT_EQ(uo::bind_named_dialogue(ui, node("dialogue.accept"), out)["bindings"]["dialogue.accept"]["index"], 3);
}

TEST(CaptionOcr, RowsReachingPastTheirCropAndUnscaledSnapshotsAreIgnored) {
    ShippedRoot shipped;
    const cv::Mat image(720, 960, CV_8UC3, cv::Scalar(0, 0, 0));
    json snapshot = current_ui()["layout_snapshot"];
    snapshot["candidates"] = {{{"rect_ui", {100, 300, 100, 30}}}};
    // Crop 200..400 x 600..660 is 200 x 60: a row to x 201 reaches one pixel beyond it.
    const uo::OcrRead rows = [](const cv::Mat& crop) {
        EXPECT_EQ(crop.cols, 200);
        EXPECT_EQ(crop.rows, 60);
        return json{{{"text", "수락"}, {"score", 0.9}, {"box", {150, 10, 201, 50}}},
                    {{"text", "포기"}, {"score", 0.82}, {"box", {10, 10, 200, 60}}},
                    {{"text", "포기"}, {"score", 0.95}, {"box", {10, 10, 200, 60}}}};
    };
    json frame = {{"frame_id", "f3"}};
    const json out = uo::caption_ocr(json::object(), snapshot, image, frame, rows);
    EXPECT_EQ(out["facts"].size(), 2u) << out["facts"];
    EXPECT_EQ(out["facts"]["current_caption_0"]["observed_text"], "포기");
    EXPECT_EQ(out["facts"]["current_caption_0"]["box"], json({210.0, 610.0, 400.0, 660.0}));
    EXPECT_EQ(frame["ui_caption_rows_frame_id"], "f3");

    snapshot["scale"] = 0;
    json untouched = {{"frame_id", "f3"}};
    EXPECT_EQ(uo::caption_ocr({{"facts", json::object()}}, snapshot, image, untouched, rows), json({{"facts", json::object()}}));
    EXPECT_FALSE(untouched.contains("ui_caption_rows"));
}

}  // namespace
}  // namespace torvek2
