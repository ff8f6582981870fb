#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/records/dialogue_read.hpp"
#include "torvek2/records/target_candidate.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"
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
    const std::string tag = (*current_ui_map(TORVEK_BIN_DIR))["targets"]["dialogue.accept"]["runtime_layout_tags"][0];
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
    json bound = uo::bind_named_dialogue(TORVEK_BIN_DIR, ui, node("dialogue.accept"), json::object());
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
    EXPECT_EQ(binding["screen"], (*current_ui_map(TORVEK_BIN_DIR))["targets"]["dialogue.accept"]["screen"]);
    EXPECT_EQ(bound["missing"], json({"other gap"}));

    // The callback event wins over the name.
    json evented = ui;
    evented["layout_snapshot"]["candidates"][1]["model_event_id"] = 5;
    EXPECT_EQ(uo::bind_named_dialogue(TORVEK_BIN_DIR, evented, node("dialogue.accept"), json::object())["bindings"]["dialogue.accept"]["index"], 4);

    // An acceptance movement reads as the accept dialogue.
    const json move = {{"op", "move.target"}, {"params", {{"role", "acceptance"}}}};
    EXPECT_TRUE(uo::bind_named_dialogue(TORVEK_BIN_DIR, ui, move, json::object())["bindings"].contains("dialogue.accept"));

    // Talk binds the single keyword descriptor whatever its label; two bind nothing.
    json single = ui;
    single["layout_snapshot"]["details"]["model"]["rows"].erase(1);
    EXPECT_TRUE(uo::bind_named_dialogue(TORVEK_BIN_DIR, single, node("dialogue.talk"), json::object())["bindings"].contains("dialogue.keyword"));
    EXPECT_EQ(uo::bind_named_dialogue(TORVEK_BIN_DIR, ui, node("dialogue.talk"), json::object()), ui);
    // No descriptor with the report label.
    EXPECT_EQ(uo::bind_named_dialogue(TORVEK_BIN_DIR, ui, node("dialogue.report"), json::object()), ui);
}

TEST(BindNamedDialogue, ACaptionSelectsOnlyWhenOneControlHoldsIt) {
    ShippedRoot shipped;
    json ui = current_ui();
    for (json& candidate : ui["layout_snapshot"]["candidates"]) candidate["name"] = "unnamed";
    const auto bind = [&](const json& facts) { return uo::bind_named_dialogue(TORVEK_BIN_DIR, ui, node("dialogue.accept"), {{"facts", facts}}); };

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
        std::vector<OcrTextRow> rows;
        for (std::size_t i = 0; i < result->txts.size(); ++i) {
            const auto& q = result->boxes[i];
            rows.push_back({result->txts[i],
                            result->scores[i],
                            {std::min(q[0][0], q[3][0]), std::min(q[0][1], q[1][1]), std::max(q[1][0], q[2][0]), std::max(q[2][1], q[3][1])}});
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
    EXPECT_EQ(uo::bind_named_dialogue(TORVEK_BIN_DIR, ui, node("dialogue.accept"), out)["bindings"]["dialogue.accept"]["index"], 3);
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
        return std::vector<OcrTextRow>{{"수락", 0.9, {150, 10, 201, 50}}, {"포기", 0.82, {10, 10, 200, 60}}, {"포기", 0.95, {10, 10, 200, 60}}};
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

// ---- the observer of one tick ----

// The typed layout of a 1920 x 1080 capture at scale 1.5: the accept and
// give-up keyword buttons of a dialogue (600..900 and 1020..1320 x 900..975
// pixels), with the accept button's raycast clearance recorded.
json observed_dialogue() {
    json occlusion = {{"occluded", false},
                      {"basis", quest_ui_actions::RAYCAST_BASIS},
                      {"observed_at", "2026-12-16T03:00:01+00:00"},
                      {"frame_id", "f-1"},
                      {"window_signature", "sig"},
                      {"session_id", "s-1"},
                      {"character_id", 77},
                      {"source_revision", "ab"},
                      {"window_id", 41},
                      {"target_rect_ui", {400, 600, 200, 50}},
                      {"target_index", 3}};
    return {{"target_id", "dialogue.accept"},
            {"window_id", 41},
            {"scale", 1.5},
            {"screen_ui", {1280, 720}},
            {"candidates",
             {{{"tag", "DialogueKeywordButton"}, {"name", "accept"}, {"rect_ui", {400, 600, 200, 50}}, {"index", 3}, {"occlusion", occlusion}},
              {{"tag", "DialogueKeywordButton"}, {"name", "decline"}, {"rect_ui", {680, 600, 200, 50}}, {"index", 4}}}},
            {"source_hash", "ab"},
            {"captured_at", "2026-12-16T03:00:00+00:00"},
            {"layout_stable", true},
            {"source", "current typed MMML LayoutVM outputs; no VM execution"},
            {"missing",
             {ui_layout_observer::MSG_NODE_OWNERSHIP, ui_layout_observer::MSG_OCCLUSION_OWNERSHIP, ui_layout_observer::SPEAKER_NOT_GIVER,
              ui_layout_observer::QUEST_BINDING_GAP}},
            {"details",
             {{"dialogue_context", {{"quest_binding_gap", ui_layout_observer::QUEST_BINDING_GAP}}},
              {"model",
               {{"rows",
                 {{{"element_id", 2}, {"values", {{"keywordId", "accept"}, {"displayName", "수락"}, {"isEnable", true}}}},
                  {{"element_id", 3}, {"values", {{"keywordId", "decline"}, {"displayName", "포기"}, {"isEnable", true}}}}}}}}}}};
}

struct ObserverLayoutSession final : ui_layout_observer::LayoutSession {
    ObserverLayoutSession(json snapshot, std::vector<std::string>& asked) : snapshot_(std::move(snapshot)), asked_(asked) {}
    json current_layout(const std::string& target_id) override {
        asked_.push_back(target_id);
        return snapshot_;
    }
    json snapshot_;
    std::vector<std::string>& asked_;
};

json observer_frame() {
    return {{"frame_id", "f-1"},
            {"observation_id", "obs-1"},
            {"captured_at", "2026-12-16T03:00:01+00:00"},
            {"session_id", "s-1"},
            {"window_signature", "sig"},
            {"character_id", 77},
            {"process_started_at", "2026-12-16T02:00:00.000000+00:00"},
            {"pending_input", {{"intent", "none"}}},
            {"window", {{"pid", 4242}, {"client_left", 100}, {"client_top", 50}}}};
}

json accept_owner() {
    return {{"node_id", "n1"},     {"quest_id", 900},    {"npc", "1001"},     {"instance_id", 5},
            {"accept_time", "t0"}, {"source", "typed"}, {"expected_effect", {{"kind", "quest_accepted"}}}};
}

// One observer over a scripted layout, dialogue reader and target builder,
// with what each was asked.
struct ObserverKit {
    json snapshot = observed_dialogue();
    json dialogue = {{"action_binding", accept_owner()}, {"target_id", "dialogue.accept"}, {"missing", {"dialogue gap"}}};
    json target = {{"status", "ready"}, {"input_kind", "pointer_click"}, {"point_client", {750, 937}}, {"key", nullptr},
                   {"source_rect", {600, 900, 300, 75}}};
    std::vector<std::string> layout_targets;
    std::vector<json> dialogue_calls;
    std::vector<json> target_calls;
    std::vector<json> waits;
    int ocr_made = 0;
    int ocr_calls = 0;
    bool with_layout = true;

    uo::SourceUiObserver observer() {
        std::shared_ptr<const ui_layout_observer::CurrentUILayoutReader> layout;
        if (with_layout) {
            layout = std::make_shared<const ui_layout_observer::CurrentUILayoutReader>(
                TORVEK_BIN_DIR, true, [this](std::uint32_t) { return std::make_unique<ObserverLayoutSession>(snapshot, layout_targets); });
        }
        uo::DialogueServices services;
        services.read = [this](const json& frame, const json& node, const json& current, const json& receipt) {
            dialogue_calls.push_back({{"frame", frame}, {"node", node}, {"current", current}, {"receipt", receipt}});
            return DialogueRead::of(dialogue);
        };
        services.bind_request_semantics = [](json& snapshot, const json& request) {
            snapshot["pointer_semantics"] = {{"request", request["transaction_id"]}};
        };
        services.same_request = [](const json& request, const json& other) { return request.at("transaction_id") == other.at("transaction_id"); };
        services.probe_wait = [this](const json& binding, const json&, const json&, const json& node, const json& request, const json& pending) {
            waits.push_back({{"binding", binding}, {"node", node}, {"request", request}, {"pending", pending}});
            return std::optional(DialogueProbeProgress{json{{"phase", "probe_wait"}}});
        };
        return uo::SourceUiObserver(
            layout, services, nullptr,
            [this](const std::string& id, const json& viewport, const json& current) {
                target_calls.push_back({{"id", id}, {"viewport", viewport}, {"current", current}});
                return TargetCandidate::of(target);
            },
            [this] {
                ++ocr_made;
                return uo::OcrRead([this](const cv::Mat&) {
                    ++ocr_calls;
                    return std::vector<OcrTextRow>{};
                });
            });
    }
};

const cv::Mat& full_hd() {
    static const cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    return image;
}

json graph_of(int quest) { return {{"quest_id", quest}}; }

TEST(SourceUiObserver, AnOwnedDialogueBecomesOneProposalAtTheControlsOwnGeometry) {
    ShippedRoot shipped;
    ObserverKit kit;
    json frame = observer_frame();
    const json node = {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}};
    const json result = kit.observer().read(full_hd(), frame, graph_of(900), node);

    EXPECT_EQ(kit.layout_targets, std::vector<std::string>({"dialogue.accept"}));
    EXPECT_EQ(kit.ocr_made, 0);  // typed binding found the control: no OCR at all
    ASSERT_EQ(kit.dialogue_calls.size(), 1u);
    EXPECT_EQ(kit.dialogue_calls[0]["receipt"], json({{"intent", "none"}}));
    EXPECT_EQ(kit.dialogue_calls[0]["current"]["bindings"]["dialogue.accept"]["semantic_binding"], uo::RULE_NAME);

    EXPECT_EQ(result["source"], uo::OBSERVER_SOURCE);
    const json& current = result["current_ui"];
    const json& binding = current["bindings"]["dialogue.accept"];
    EXPECT_EQ(binding["ownership_verified"], true);
    EXPECT_EQ(binding["current_identity_bound"], true);
    EXPECT_EQ(binding["occluded"], false);  // the recorded clearance of this control
    EXPECT_EQ(binding["instance_id"], 5);
    EXPECT_EQ(current["goal"], json({{"quest_id", 900}, {"npc", "1001"}}));
    EXPECT_EQ(current["current_action_binding"], accept_owner());
    // The owner answers the layout's three ownership gaps; the others stay.
    EXPECT_EQ(result["missing"], json({"dialogue gap", ui_layout_observer::MSG_OCCLUSION_OWNERSHIP}));
    EXPECT_EQ(result["layout_observation"], current);
    EXPECT_EQ(result["safe_rect"], json({0, 0, 1920.0, 1080.0}));

    ASSERT_EQ(kit.target_calls.size(), 1u);
    EXPECT_EQ(kit.target_calls[0]["id"], "dialogue.accept");
    EXPECT_EQ(kit.target_calls[0]["viewport"], json({{"width", 1920}, {"height", 1080}, {"origin", {100, 50}}}));
    ASSERT_EQ(result["action_proposals"].size(), 1u);
    const json& proposal = result["action_proposals"]["n1"];
    EXPECT_EQ(proposal["current_binding"], accept_owner());
    EXPECT_EQ(proposal["observation_id"], "obs-1");
    EXPECT_EQ(proposal["expected_effect"], accept_owner()["expected_effect"]);
    EXPECT_EQ(proposal["source"], uo::PROPOSAL_SOURCE);
    EXPECT_EQ(proposal["context"], json({{"source", uo::PROPOSAL_SOURCE},
                                         {"observed_at", "2026-12-16T03:00:01+00:00"},
                                         {"session_id", "s-1"},
                                         {"character_id", 77}}));
    EXPECT_EQ(proposal["action"], json({{"kind", "pointer_click"},
                                        {"role", "dialogue.accept"},
                                        {"point", {750, 937}},
                                        {"key", nullptr},
                                        {"source_rect", {600, 900, 300, 75}}}));
}

TEST(SourceUiObserver, EveryGapEndsTheReadWithItsTextAndNoProposal) {
    ShippedRoot shipped;
    const json accept = {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}};
    struct Case {
        std::string name;
        json node;
        std::function<void(ObserverKit&)> setup;
        std::vector<std::string> missing_tail;  // the last texts of `missing`
        bool dialogue_read;
    };
    const std::vector<Case> cases = {
        {"a quest offer has no layout target", {{"op", "quest.offer"}, {"id", "n1"}}, [](ObserverKit&) {},
         {"typed parent supplier for quest.offer", std::string(uo::MSG_LAYOUT_UNAVAILABLE)}, false},
        {"no layout reader", accept, [](ObserverKit& k) { k.with_layout = false; }, {std::string(uo::MSG_NO_LAYOUT_READER)}, false},
        {"delivery with the typed reads off", {{"op", "objective.deliver"}, {"id", "n1"}}, [](ObserverKit& k) { k.with_layout = false; },
         {std::string(quest_ui_actions::MSG_READING_DISABLED), std::string(uo::MSG_LAYOUT_UNAVAILABLE)}, false},
        {"target not ready", accept, [](ObserverKit& k) { k.target = {{"status", "blocked"}, {"missing", {"point outside safe rect"}}}; },
         {"point outside safe rect"}, true},
        {"binding of another node", accept, [](ObserverKit& k) { k.dialogue["action_binding"]["node_id"] = "n2"; },
         {std::string(uo::MSG_NODE_BINDING)}, true},
        {"binding of another quest", accept, [](ObserverKit& k) { k.dialogue["action_binding"]["quest_id"] = 901; },
         {std::string(uo::MSG_NODE_BINDING)}, true},
        {"no owner at all", accept, [](ObserverKit& k) { k.dialogue.erase("action_binding"); }, {std::string(uo::MSG_NODE_BINDING)}, true},
        {"no expected effect", accept, [](ObserverKit& k) { k.dialogue["action_binding"].erase("expected_effect"); },
         {std::string(uo::MSG_EXPECTED_EFFECT)}, true},
        {"an occluded control", accept, [](ObserverKit& k) { k.snapshot["candidates"][0]["occlusion"]["occluded"] = true; },
         {std::string(quest_ui_actions::MSG_OCCLUDED), std::string(ui_layout_observer::MSG_OCCLUSION_OWNERSHIP)}, true},
    };
    for (const Case& c : cases) {
        ObserverKit kit;
        c.setup(kit);
        json frame = observer_frame();
        const json result = kit.observer().read(full_hd(), frame, graph_of(900), c.node);
        const json& missing = result["missing"];
        ASSERT_GE(missing.size(), c.missing_tail.size()) << c.name << missing;
        EXPECT_EQ(json(std::vector<json>(missing.end() - static_cast<std::ptrdiff_t>(c.missing_tail.size()), missing.end())),
                  json(c.missing_tail))
            << c.name << missing;
        if (c.name == "an occluded control") {
            EXPECT_EQ(result["current_ui"]["bindings"]["dialogue.accept"]["occluded"], nullptr);  // never cleared
        } else {
            EXPECT_TRUE(result["action_proposals"].empty()) << c.name;
        }
        EXPECT_EQ(kit.dialogue_calls.size(), c.dialogue_read ? 1u : 0u) << c.name;
    }

    // An operation outside the table: the empty result, nothing read.
    ObserverKit kit;
    json frame = observer_frame();
    const json result = kit.observer().read(full_hd(), frame, graph_of(900), {{"op", "inventory.hold"}, {"id", "n1"}});
    EXPECT_EQ(result, json({{"source", uo::OBSERVER_SOURCE},
                            {"action_proposals", json::object()},
                            {"ui_effect_proofs", json::array()},
                            {"interaction_ready", json::array()},
                            {"missing", json::array()},
                            {"safe_rect", nullptr}}));
    EXPECT_TRUE(kit.layout_targets.empty());
}

// A member of the bound control or the request of another kind than the
// pointer, request and occlusion steps take is their named gap; the read
// still reports what it saw.
TEST(SourceUiObserver, AMistypedMemberOfTheBindingIsTheStepsNamedGap) {
    ShippedRoot shipped;
    const json accept = {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}};
    struct Case {
        std::string name;
        std::function<void(ObserverKit&)> setup;
        std::string_view gap;
    };
    const auto occlusion = [](const char* key, json value) {
        return [key, value](ObserverKit& k) { k.snapshot["candidates"][0]["occlusion"][key] = value; };
    };
    const std::vector<Case> cases = {
        {"an occlusion record that is a text", [](ObserverKit& k) { k.snapshot["candidates"][0]["occlusion"] = "clear"; },
         quest_ui_actions::MSG_OCCLUSION_UNAVAILABLE},
        {"an occlusion flag that is a text", occlusion("occluded", "no"), quest_ui_actions::MSG_OCCLUSION_UNAVAILABLE},
        {"an occlusion flag that is a number", occlusion("occluded", 0), quest_ui_actions::MSG_OCCLUSION_UNAVAILABLE},
        {"an occlusion index that is a text", occlusion("target_index", "3"), quest_ui_actions::MSG_OCCLUSION_MISMATCH},
        {"an occlusion stamp that is a number", occlusion("observed_at", 7), quest_ui_actions::MSG_OCCLUSION_MISMATCH},
        {"a geometry proof that is a number", [](ObserverKit& k) { k.dialogue["action_binding"]["native_geometry_proof"] = 7; },
         quest_ui_actions::MSG_GEOMETRY_PROOF_MISSING},
        {"a geometry proof whose frame is a list",
         [](ObserverKit& k) { k.dialogue["action_binding"]["native_geometry_proof"] = {{"confirmed", true}, {"frame_id", {1, 2}}}; },
         quest_ui_actions::MSG_GEOMETRY_PROOF_MISSING},
        {"a request whose scope is a text",
         [](ObserverKit& k) {
             k.dialogue.erase("action_binding");
             k.dialogue["request_binding"] = {{"transaction_id", "tx-1"}, {"node_id", "n1"}, {"quest_id", 900}, {"before_scope", "all"}};
         },
         quest_ui_actions::MSG_GEOMETRY_PROOF_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObserverKit kit;
        c.setup(kit);
        json frame = observer_frame();
        const json result = kit.observer().read(full_hd(), frame, graph_of(900), accept);
        const json& missing = result["missing"];
        EXPECT_NE(std::find(missing.begin(), missing.end(), json(c.gap)), missing.end()) << missing;
        EXPECT_EQ(result["current_ui"]["evidence_kind"], "current-frame");
        EXPECT_EQ(kit.dialogue_calls.size(), 1u);
    }
}

TEST(SourceUiObserver, AnAcceptanceMovementReportsTheOwnedDialogueAndNeverProposes) {
    ShippedRoot shipped;
    ObserverKit kit;
    json frame = observer_frame();
    const json node = {{"op", "move.target"}, {"id", "n1"}, {"quest_id", 900}, {"params", {{"role", "acceptance"}}}};
    const json result = kit.observer().read(full_hd(), frame, graph_of(900), node);
    ASSERT_EQ(kit.dialogue_calls.size(), 1u);
    EXPECT_EQ(kit.dialogue_calls[0]["node"]["op"], "dialogue.accept");
    EXPECT_EQ(kit.layout_targets, std::vector<std::string>({"dialogue.accept"}));
    ASSERT_EQ(result["interaction_ready"].size(), 1u);
    json expected = accept_owner();
    expected["kind"] = "owned_accept_dialogue";
    expected["confirmed"] = true;
    expected["source"] = uo::OWNED_ACCEPT_SOURCE;
    expected["quest_accepted_inferred"] = false;
    EXPECT_EQ(result["interaction_ready"][0], expected);
    EXPECT_TRUE(result["action_proposals"].empty());
    EXPECT_TRUE(kit.target_calls.empty());  // a ready target would change nothing
}

TEST(SourceUiObserver, ATalkReadsTheReportLayoutAndReportsTheOwnedObjectiveInteraction) {
    ShippedRoot shipped;
    ObserverKit kit;
    // One keyword row: a talk binds it whatever its caption.
    kit.snapshot["details"]["model"]["rows"].erase(1);
    kit.snapshot["details"]["model"]["rows"][0]["values"]["displayName"] = "안부 묻기";
    kit.dialogue["target_id"] = "dialogue.keyword";
    kit.dialogue["action_binding"]["step_id"] = 2;
    kit.dialogue["action_binding"]["objective_index"] = 0;
    json frame = observer_frame();
    const json node = {{"op", "dialogue.talk"}, {"id", "n1"}, {"quest_id", 900}};
    const json result = kit.observer().read(full_hd(), frame, graph_of(900), node);
    EXPECT_EQ(kit.layout_targets, std::vector<std::string>({"dialogue.report"}));
    EXPECT_EQ(result["current_ui"]["bindings"]["dialogue.keyword"]["label"], "안부 묻기");
    ASSERT_EQ(result["interaction_ready"].size(), 1u);
    const json& ready = result["interaction_ready"][0];
    EXPECT_EQ(ready["kind"], "owned_objective_interaction");
    EXPECT_EQ(ready["instance_id"], 5);
    EXPECT_EQ(ready["step_id"], 2);
    EXPECT_EQ(ready["session_id"], "s-1");
    EXPECT_EQ(ready["process_started_at"], "2026-12-16T02:00:00.000000+00:00");
    EXPECT_EQ(ready["quest_completion_inferred"], false);
    EXPECT_TRUE(result["action_proposals"].contains("n1"));

    // Two keyword rows on a talk bind nothing, so nothing is owned.
    ObserverKit two;
    two.dialogue["target_id"] = "dialogue.keyword";
    json again = observer_frame();
    const json unbound = two.observer().read(full_hd(), again, graph_of(900), node);
    EXPECT_FALSE(unbound["current_ui"]["bindings"].contains("dialogue.keyword"));
    EXPECT_EQ(unbound["current_ui"]["current_action_binding"], json::object());
}

TEST(SourceUiObserver, CaptionsAreReadOnlyInsideTheControlsWhenTypedBindingFails) {
    ShippedRoot shipped;
    fixtures::FrameBuilder image(1920, 1080);
    image.button(cv::Rect(600, 900, 300, 75), {60, 90, 160}, {200, 200, 220});
    image.centred_text("수락", cv::Rect(600, 900, 300, 75), 32, {255, 255, 255});
    image.button(cv::Rect(1020, 900, 300, 75), {60, 90, 160}, {200, 200, 220});
    image.centred_text("포기", cv::Rect(1020, 900, 300, 75), 32, {255, 255, 255});
    image.text("수락", cv::Point(40, 40), 32, {255, 255, 255});  // outside every control: never read
    fixtures::AnnotatedOcrEngine engine;
    engine.show(image);

    ObserverKit kit;
    for (json& candidate : kit.snapshot["candidates"]) candidate["name"] = "unnamed";
    json frame = observer_frame();
    const json node = {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}};
    const json result = kit.observer().read(image.image(), frame, graph_of(900), node, annotated(engine));
    EXPECT_EQ(engine.calls, 2);
    EXPECT_EQ(kit.ocr_made, 0);  // the caller's reader was used
    EXPECT_EQ(result["semantic"]["source"], uo::SEMANTIC_WITH_CAPTIONS);
    EXPECT_EQ(result["semantic"]["ocr_regions"], json({{600, 900, 900, 975}, {1020, 900, 1320, 975}}));
    const json& binding = result["current_ui"]["bindings"]["dialogue.accept"];
    EXPECT_EQ(binding["semantic_binding"], uo::RULE_CAPTION);
    EXPECT_EQ(binding["index"], 3);
    EXPECT_EQ(frame["ui_caption_rows_frame_id"], "f-1");
    EXPECT_TRUE(result["action_proposals"].contains("n1"));

    // Without a reader of the caller's, the observer makes its own once.
    ObserverKit own;
    for (json& candidate : own.snapshot["candidates"]) candidate["name"] = "unnamed";
    auto observer = own.observer();
    for (int tick = 0; tick < 2; ++tick) {
        json f = observer_frame();
        observer.read(full_hd(), f, graph_of(900), node);
    }
    EXPECT_EQ(own.ocr_made, 1);
    EXPECT_EQ(own.ocr_calls, 4);
}

TEST(SourceUiObserver, ARequestWhosePointerCannotBePreparedAsksTheProbeWait) {
    ShippedRoot shipped;
    ObserverKit kit;
    kit.dialogue.erase("action_binding");
    kit.dialogue["request_binding"] = {{"transaction_id", "tx-1"},
                                       {"node_id", "n1"},
                                       {"quest_id", 900},
                                       {"transaction", {{"npc_id", 1001}}},
                                       {"before_scope", {{"node_id", "other"}, {"waiting_instance_id", 12}}}};
    json frame = observer_frame();
    const json node = {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}};
    const json result = kit.observer().read(full_hd(), frame, graph_of(900), node);

    ASSERT_EQ(kit.waits.size(), 1u);
    const json& binding = kit.waits[0]["binding"];
    EXPECT_EQ(binding["node_id"], "n1");  // the request's own field wins over its scope
    EXPECT_EQ(binding["waiting_instance_id"], 12);
    EXPECT_EQ(binding["npc_id"], 1001);
    EXPECT_EQ(binding["npc"], "1001");
    EXPECT_EQ(binding["ownership_verified"], false);
    EXPECT_EQ(binding["current_identity_bound"], true);
    EXPECT_EQ(binding["request_binding"], kit.dialogue["request_binding"]);
    EXPECT_EQ(kit.waits[0]["pending"], json({{"intent", "none"}}));
    EXPECT_EQ(result["direct_dialogue_probe_progress"], json({{"phase", "probe_wait"}}));
    EXPECT_NE(std::find(result["missing"].begin(), result["missing"].end(), json(quest_ui_actions::MSG_GEOMETRY_PROOF_MISSING)),
              result["missing"].end())
        << result["missing"];
    EXPECT_FALSE(frame.contains("direct_dialogue_request_ui"));
    EXPECT_TRUE(result["action_proposals"].empty());
}

// ---- probe, then click, on the game process ----

// The observer over the dialogue kit's client running as a real process: the
// typed session reads it through the platform layer on a virtual clock,
// the dialogue reader owns the accept choice and the target builder passes
// the bound control's pointer proposal through.
struct ProbeClickKit {
    fixtures::quest_ui::DialoguePointerKit k;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{1'800'000'000}}, false};
    std::unique_ptr<fixtures::FixtureGame> game;
    fixtures::FrameBuilder screen{2880, 1620};
    fixtures::AnnotatedOcrEngine ocr;
    json owner = accept_owner();

    ProbeClickKit() {
        // The accept button's game object is a final target of the pointer
        // processor, whose one cache still lies at (5, 5) over another object.
        const std::uint64_t component = k.image.read_u64(k.buttons[0].graphic + 16);
        const std::uint64_t button_object = k.scene.managed("GameObject", k.image.read_u64(component + 48));
        k.pointer.build({{1, {5, 5}, 10.0f, {k.target}}}, {k.target, button_object});
        k.doc["targets"]["dialogue.accept"]["label"] = "수락";
        k.publish();
        game = std::make_unique<fixtures::FixtureGame>(k.image, k.client.root);
        // The dialogue as drawn: its accept button at the control's client rectangle.
        const cv::Rect accept(1218, 960, 330, 96);
        screen.button(accept, {60, 90, 160}, {200, 200, 220});
        screen.centred_text("수락", accept, 40, {255, 255, 255});
        ocr.show(screen);
    }
    uo::SourceUiObserver observer() {
        const auto layout = std::make_shared<const ui_layout_observer::CurrentUILayoutReader>(
            k.dir.path(), true, [this](std::uint32_t pid) -> std::unique_ptr<ui_layout_observer::LayoutSession> {
                return std::make_unique<quest_ui_actions::QuestUIActionSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{},
                                                                                 mini_torvek::ReadSources{nullptr, k.dir / "resources", &clock, k.dir.path()});
            });
        uo::DialogueServices services;
        services.read = [this](const json&, const json&, const json&, const json&) {
            return DialogueRead::of({{"action_binding", owner}, {"target_id", "dialogue.accept"}, {"missing", json::array()}});
        };
        services.bind_request_semantics = [](json&, const json&) {};
        services.same_request = [](const json& request, const json& other) { return request.at("transaction_id") == other.at("transaction_id"); };
        services.probe_wait = [](const json&, const json&, const json&, const json&, const json&, const json&) {
            return std::optional<DialogueProbeProgress>();
        };
        return uo::SourceUiObserver(layout, services, nullptr, [](const std::string& id, const json&, const json& current) {
            const json& binding = current.at("bindings").value(id, json::object());
            if (!binding.contains("point_client")) return TargetCandidate::of({{"status", "blocked"}, {"missing", {"no pointer proposal"}}});
            json target = {{"status", "ready"},
                           {"input_kind", binding.at("input_kind")},
                           {"point_client", binding.at("point_client")},
                           {"key", nullptr},
                           {"source_rect", binding.at("rect_client")},
                           {"probe_context", binding.at("probe_context")}};
            if (binding.contains("pointer_verified")) target["pointer_verified"] = binding["pointer_verified"];
            return TargetCandidate::of(std::move(target));
        });
    }
    json frame(const std::string& id, json pending) {
        const std::string now = base::iso_utc(clock.utc_now());
        return {{"frame_id", id},
                {"observation_id", "obs-" + id},
                {"captured_at", now},
                {"session_id", "s-1"},
                {"window_signature", "window-1"},
                {"character_id", 77},
                {"pending_input", std::move(pending)},
                {"input_owner", {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", now}}},
                {"viewport", {{"width", 2880}, {"height", 1620}}},
                {"window", {{"pid", game->pid()}, {"client_left", 0}, {"client_top", 0}}}};
    }
};

TEST(SourceUiObserver, TheOwnedAcceptButtonIsProbedThenClickedAtTheSamePointOnTheGameProcess) {
    ProbeClickKit kit;
    const json node = {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}};
    auto observer = kit.observer();

    json first = kit.frame("f-1", {{"intent", "none"}});
    const json probe = observer.read(kit.screen.image(), first, graph_of(900), node, annotated(kit.ocr));
    ASSERT_EQ(probe["action_proposals"].size(), 1u) << probe["missing"];
    const json& probing = probe["action_proposals"]["n1"]["action"];
    EXPECT_EQ(probing["kind"], "pointer_probe");
    // The middle of the button's native rectangle [1218, 960, 330, 96].
    EXPECT_EQ(probing["point"], json({1383.0, 1008.0}));
    EXPECT_EQ(probing["source_rect"], json({1218.0, 960.0, 330.0, 96.0}));
    EXPECT_EQ(probing["input_epoch"], "epoch-1");
    const json& context = probing["probe_context"];
    EXPECT_EQ(context["point_screen"], json({1383.0, 612.0}));
    EXPECT_EQ(context["before_position"], json({5.0, 5.0}));
    EXPECT_EQ(context["model_event_id"], 7);
    EXPECT_EQ(context["button_pointer"], kit.k.buttons[0].control);
    EXPECT_EQ(kit.ocr.calls, 0);  // the typed binding found the control

    // The probe was sent; until the game's pointer cache shows the probe
    // pixel nothing is clicked.
    kit.clock.advance(std::chrono::milliseconds(400));
    const json sent = {{"receipts",
                        {{{"command", {{"kind", "pointer_probe"}, {"probe_context", context}}},
                          {"status", "sent_unconfirmed"},
                          {"operation_id", "op-1"},
                          {"dispatch_finished_at", base::iso_utc(kit.clock.utc_now())}}}}};
    kit.clock.advance(std::chrono::milliseconds(100));
    json unseen = kit.frame("f-2", sent);
    const json waiting = observer.read(kit.screen.image(), unseen, graph_of(900), node, annotated(kit.ocr));
    EXPECT_TRUE(waiting["action_proposals"].empty());
    EXPECT_NE(std::find(waiting["missing"].begin(), waiting["missing"].end(), json(quest_ui_actions::MSG_PROBE_POINT_UNSEEN)),
              waiting["missing"].end())
        << waiting["missing"];

    // The game's pointer cache moved to the probe pixel.
    kit.k.pointer.move_cache(0, {1383.0f, 612.0f}, 10.5f);
    const std::uint64_t cache = kit.k.pointer.cache_objects[0];
    kit.game->write(cache + 16, kit.k.image.read(cache + 16, 12));
    kit.clock.advance(std::chrono::milliseconds(100));
    json second = kit.frame("f-3", sent);
    const json click = observer.read(kit.screen.image(), second, graph_of(900), node, annotated(kit.ocr));
    ASSERT_EQ(click["action_proposals"].size(), 1u) << click["missing"];
    const json& clicking = click["action_proposals"]["n1"]["action"];
    EXPECT_EQ(clicking["kind"], "pointer_click");
    EXPECT_EQ(clicking["point"], probing["point"]);
    EXPECT_EQ(clicking["pointer_verified"]["confirmed"], true);
    EXPECT_EQ(clicking["pointer_verified"]["probe_operation_id"], "op-1");
    EXPECT_EQ(clicking["pointer_verified"]["probe_context"], context);
}

}  // namespace
}  // namespace torvek2
