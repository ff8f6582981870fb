#include "mini_torvek/layout/source_nightmare_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/layout/source_main_menu.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json transform(json anchor, json pivot, json position, json size) {
    return {{"anchor_min", anchor}, {"anchor_max", anchor}, {"pivot", pivot}, {"anchored_position", position}, {"size_delta", size}};
}

json nightmare_rules(double hud_width = 300) {
    return {{"schema", 1},
            {"compiled_source_sha256", std::string(64, 'd')},
            {"entry", {{"landscape_right", 40}, {"landscape_parent_width", 720}, {"width", 400}, {"bottom", 48}, {"height", 88}}},
            {"quest_content",
             {{"right_inset", 24}, {"padding_left", 16}, {"padding_right", 16}, {"title_width_states", {{"short", 180}, {"long", 260}}},
              {"title_gap", 8}, {"pin_width", 32}}},
            {"timer_content",
             {{"font_size", 28}, {"padding_left", 16}, {"padding_right", 16}, {"icon_width", 32}, {"gap", 8}, {"text_height", 40}}},
            {"landscape_observation",
             {{"hud", {{"parents", {transform({1, 1}, {1, 1}, {-24, -320}, {hud_width, 240})}}, {"source", "fixture/hud"}}},
              {"timer", {{"parents", {transform({0.5, 1}, {0.5, 1}, {0, -24}, {160, 30})}}, {"source", "fixture/timer"}}},
              {"main_key", {{"parents", {transform({1, 0}, {1, 0}, {-48, 200}, {320, 160})}}, {"source", "fixture/key"}}},
              {"landscape_only", {{"parents", json::array()}, {"source", "fixture/whole"}}}}},
            {"portrait_observation",
             {{"hud", {{"parents", {transform({1, 1}, {1, 1}, {-16, -360}, {400, 240})}}, {"source", "fixture/hud"}}},
              {"timer", {{"parents", {transform({0.5, 1}, {0.5, 1}, {0, -120}, {300, 60})}}, {"source", "fixture/timer"}}},
              {"main_key", {{"parents", {transform({1, 0}, {1, 0}, {-48, 200}, {320, 160})}}, {"source", "fixture/key"}}}}},
            {"native_content_sources", {{"hud", "QuestTracker"}}}};
}

json nightmare_result_rules() {
    json constants = json::object();
    for (const std::string& name : result_constant_names()) constants[name] = 16;
    constants["group_width"] = 640;
    constants["button_height"] = 80;
    constants["exit_button_width"] = 200;
    constants["content_padding_x"] = 48;
    return {{"schema_version", 1}, {"revision", "result-fixture-7"}, {"compiled_source_sha256", std::string(64, 'e')},
            {"constants", constants}};
}

json text_metrics() {
    json advances = {{":", 300}, {".", 250}};
    for (char d = '0'; d <= '9'; ++d) advances[std::string(1, d)] = d == '4' ? 520 : 500;
    return {{"units_per_em", 1000}, {"advances", advances}, {"ranges", json::array()}, {"source", "fixture metrics"},
            {"font_sha256", std::string(64, '1')}, {"font_stack_sha256", std::string(64, '2')}};
}

json nightmare_menu_state() {
    return {{"schema", 1},
            {"revision", "menu-fixture"},
            {"source_inputs", "fixture"},
            {"features", {{"MemorialSaga", {{"KR", "TRUE"}}}, {"BreakthroughDungeon", {{"KR", "TRUE"}}}, {"BardSong", {{"KR", "TRUE"}}}}},
            {"banners", json::array()},
            {"auctions", json::array()}};
}

class NightmareTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources.write_rule("nightmare-drill-geometry.json", nightmare_rules());
        resources.write_rule("source-result-layouts.json", nightmare_result_rules());
        resources.write_rule("source-text-metrics.json", text_metrics());
        resources.write_rule("source-menu-state.json", nightmare_menu_state());
    }
    RoleGeometries rows(const CanvasContext& context) { return nightmare_geometry(context, resources.documents(), base::WallTime{}); }
    fixtures::ResourceFolder resources;
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
};

TEST_F(NightmareTest, ControlsAndRegions) {
    const RoleGeometries scene = rows(landscape);
    EXPECT_EQ(scene.at("nightmare.menu").rect(),
              prepared_main_menu_geometry(landscape, resources.documents(), "breakthrough", base::WallTime{}).at("nightmare.menu").rect());
    EXPECT_EQ(scene.at("nightmare.menu").metadata()["source"], "SideNavigation1649 -> MenuGroup1650 -> MenuButton1651");
    EXPECT_EQ(scene.at("nightmare.menu").metadata()["source_state_basis"], "fixture");
    EXPECT_EQ(scene.at("nightmare.move").rect(), Rect(1320, 944, 400, 88));
    EXPECT_EQ(scene.at("nightmare.enter").rect(), scene.at("nightmare.move").rect());
    EXPECT_EQ(scene.at("nightmare.move").metadata()["caption_role"], "이동하기");
    EXPECT_EQ(scene.at("nightmare.enter").metadata()["caption_role"], "입장하기");
    const ResultLayout result = dungeon_result_buttons(landscape, resources.documents(), {"exit", "retry", "next"});
    EXPECT_EQ(scene.at("nightmare.next").rect(), result.rect("next"));
    EXPECT_EQ(scene.at("nightmare.next").metadata()["family"], "dungeon-result-mmml1479");
    EXPECT_EQ(scene.at("nightmare.footer").rect(), Rect(0, 880, 1920, 200));
    EXPECT_EQ(scene.at("nightmare.header").rect(), Rect(0, 0, 700, 96));
    EXPECT_EQ(scene.at("nightmare.result_title").rect(), Rect(560, 0, 800, 460));
    // The quest panel grows to the left to 356 units; the timer grows about its centre to
    // 16 + 16 + 32 + 8 + 7 x 14.56 + 8.4 + 7 and down to 40.
    EXPECT_EQ(scene.at("nightmare.hud").rect(), Rect(1896 - 356, 320, 356, 240));
    const double timer = 72 + 7 * 14.56 + 8.4 + 7;
    EXPECT_NEAR(scene.at("nightmare.timer").rect().width(), timer, 1e-9);
    EXPECT_NEAR(scene.at("nightmare.timer").rect().left(), 960 - timer / 2, 1e-9);
    EXPECT_EQ(scene.at("nightmare.timer").rect().top(), 24);
    EXPECT_EQ(scene.at("nightmare.timer").rect().height(), 40);
    EXPECT_EQ(scene.at("nightmare.landscape_only").rect(), landscape.safe_rect());
    EXPECT_EQ(scene.at("nightmare.hud").metadata()["native_content_sources"], json({{"hud", "QuestTracker"}}));
    EXPECT_FALSE(scene.at("nightmare.hud").enabled());

    // Regions come from the orientation's own mapping; wide enough ones keep their size.
    const RoleGeometries upright = rows(fixtures::canvas_at(1080, 1920, 1));
    EXPECT_FALSE(upright.find("nightmare.landscape_only"));
    EXPECT_EQ(upright.at("nightmare.hud").rect(), Rect(1080 - 16 - 400, 360, 400, 240));
    EXPECT_EQ(upright.at("nightmare.timer").rect(), Rect(390, 120, 300, 60));
}

TEST_F(NightmareTest, ProvenanceFollowsTheRuleFiles) {
    const RoleGeometries before = rows(landscape);
    json changed = nightmare_rules(301);
    resources.write_rule("nightmare-drill-geometry.json", changed);
    const RoleGeometries after = rows(landscape);
    const std::string sha = base::sha256_hex(fixtures::read_text(resources.ui_rules() / "nightmare-drill-geometry.json"));
    for (const auto& [role, row] : after) {
        EXPECT_EQ(row.metadata()["rule_sha256"], sha) << role;
        EXPECT_NE(row.metadata()["rule_sha256"], before.at(role).metadata()["rule_sha256"]) << role;
    }
    EXPECT_EQ(after.at("nightmare.next").metadata()["compiled_source_sha256"], std::string(64, 'e'));
    EXPECT_EQ(after.at("nightmare.next").metadata()["revision"], "result-fixture-7");
    EXPECT_EQ(after.at("nightmare.move").metadata()["compiled_source_sha256"], std::string(64, 'd'));

    changed["schema"] = 2;
    resources.write_rule("nightmare-drill-geometry.json", changed);
    EXPECT_EQ(error_text<LayoutError>([&] { rows(landscape); }), "invalid Nightmare Drill layout schema");
    changed = nightmare_rules();
    changed["landscape_observation"].erase("main_key");
    resources.write_rule("nightmare-drill-geometry.json", changed);
    EXPECT_THROW(rows(landscape), std::runtime_error);
    // A bad result rule file costs this scene only.
    resources.write_rule("nightmare-drill-geometry.json", nightmare_rules());
    resources.write_rule_text("source-result-layouts.json", "{}");
    EXPECT_EQ(error_text<LayoutError>([&] { rows(landscape); }), "invalid source result layout data: 'constants'");
}

}  // namespace
}  // namespace mini_torvek
