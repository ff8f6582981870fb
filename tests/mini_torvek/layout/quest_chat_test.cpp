#include "mini_torvek/layout/source_chat_confirmation.hpp"
#include "mini_torvek/layout/source_quest_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json quest_rules() {
    return {{"schema", 1},
            {"revision", "fixture-quest-1"},
            {"provenance", "fixture quest"},
            {"tracker_top_ui", {{"landscape", 280}, {"portrait", 360}}},
            {"tracker_width_ui", {{"landscape", 400}, {"portrait", 440}}},
            {"first_click_ui", {-392, 8, 376, 64}},
            {"first_title_height_ui", 32}};
}

class QuestTest : public ::testing::Test {
protected:
    void write(const json& rules) { resources.write_rule("quest-geometry.json", rules); }
    void SetUp() override { write(quest_rules()); }
    fixtures::ResourceFolder resources;
};

TEST_F(QuestTest, TrackerParents) {
    const RoleGeometries rows = quest_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents());
    std::vector<std::string> roles;
    for (const auto& [role, _] : rows) roles.push_back(role);
    EXPECT_EQ(roles, (std::vector<std::string>{"quest.first", "quest.first_title", "quest.tracker", "quest.dialogue", "quest.reward"}));
    EXPECT_EQ(rows.at("quest.first").rect(), Rect(1528, 288, 376, 64));
    EXPECT_TRUE(rows.at("quest.first").enabled());
    // The title starts at the tracker's left edge and is 8 units narrower.
    EXPECT_EQ(rows.at("quest.first_title").rect(), Rect(1520, 280, 392, 32));
    EXPECT_EQ(rows.at("quest.tracker").rect(), Rect(1520, 280, 400, 400));
    EXPECT_EQ(rows.at("quest.dialogue").rect(), Rect(0, 0, 1920, 1080));
    EXPECT_FALSE(rows.at("quest.reward").enabled());
    EXPECT_EQ(rows.at("quest.first").metadata()["source"], "fixture quest");
    EXPECT_EQ(rows.at("quest.tracker").metadata()["observation_only"], true);
    EXPECT_EQ(rows.at("quest.tracker").metadata()["normalized_roi"], json({1520 / 1920.0, 280 / 1080.0, 1, 680 / 1080.0}));

    // A tracker 100 units above the safe bottom is 100 high; a click box sticking out stays visible but not enabled.
    json rules = quest_rules();
    rules["tracker_top_ui"]["landscape"] = 980;
    rules["first_click_ui"] = {-100, 8, 376, 64};
    write(rules);
    const RoleGeometries low = quest_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents());
    EXPECT_EQ(low.at("quest.tracker").rect().height(), 100);
    EXPECT_TRUE(low.at("quest.first").visible());
    EXPECT_FALSE(low.at("quest.first").enabled());

    rules["tracker_top_ui"]["landscape"] = 1080;
    write(rules);
    EXPECT_NE(error_text<LayoutError>([&] { quest_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents()); }), fixtures::NOTHING_THROWN);
    rules = quest_rules();
    rules["schema"] = 2;
    write(rules);
    // A plain value error, not a LayoutError: the whole preparation stops.
    try {
        quest_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents());
        ADD_FAILURE() << "nothing thrown";
    } catch (const LayoutError& e) {
        ADD_FAILURE() << "a LayoutError: " << e.what();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "퀘스트 UI 규칙 형식 오류");
    }
}

json chat_rules() {
    return {{"schema", 1},
            {"command", "write_chat"},
            {"revision", "fixture-chat-1"},
            {"frame_width_ui", 640},
            {"confirm_key", "Y"},
            {"title", "채팅"},
            {"message_template", "{}"},
            {"confirmation_timeout_seconds", 10}};
}

TEST(ChatConfirmationTest, FrameColumnCutToTheClient) {
    fixtures::ResourceFolder resources;
    resources.write_rule("source-chat-confirmation.json", chat_rules());
    const CanvasContext pc70 =
        resolve_canvas(Viewport(1920, 1080), "pc", 70, "landscape", CanvasProfile(1280, 720, 1280, "pc profile"));
    const RoleGeometry row = confirmation_records(pc70, resources.documents()).at("chat.confirm.observe");
    EXPECT_NEAR(row.rect().left(), 624, 1e-9);
    EXPECT_NEAR(row.rect().width(), 672, 1e-9);
    EXPECT_EQ(row.rect().height(), 1080);
    EXPECT_EQ(row.ocr_rect(), row.rect());
    EXPECT_TRUE(row.visible());
    EXPECT_FALSE(row.enabled());
    const auto roi = row.metadata()["normalized_roi"].get<std::vector<double>>();
    EXPECT_NEAR(roi[0], 0.325, 1e-12);
    EXPECT_NEAR(roi[2], 0.675, 1e-12);
    EXPECT_EQ(row.metadata()["confirm_key"], "Y");
    EXPECT_EQ(row.metadata()["control_key"], "Confirm");
    EXPECT_EQ(row.metadata()["source_rule_revision"], "fixture-chat-1");

    // A frame wider than the client is cut to it and stays usable.
    json wide = chat_rules();
    wide["frame_width_ui"] = 4000;
    resources.write_rule("source-chat-confirmation.json", wide);
    EXPECT_EQ(confirmation_records(pc70, resources.documents()).at("chat.confirm.observe").rect(), Rect(0, 0, 1920, 1080));

    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"schema", 2}, {"command", "read_chat"}}) {
        json rules = chat_rules();
        rules[key] = value;
        resources.write_rule("source-chat-confirmation.json", rules);
        EXPECT_EQ(error_text<LayoutError>([&] { confirmation_records(pc70, resources.documents()); }), "chat confirmation source rules unavailable");
    }
    json none = chat_rules();
    none.erase("frame_width_ui");
    resources.write_rule("source-chat-confirmation.json", none);
    EXPECT_NE(error_text<std::runtime_error>([&] { confirmation_records(pc70, resources.documents()); }), fixtures::NOTHING_THROWN);
}

}  // namespace
}  // namespace mini_torvek
