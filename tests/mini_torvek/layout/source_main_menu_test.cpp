#include "mini_torvek/layout/source_main_menu.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

// 1920 x 1080, PC style at 70 %: scale 1.05 (1.0499999999999998 in double precision).
CanvasContext menu_pc70() {
    return resolve_canvas(Viewport(1920, 1080), "pc", 70, "landscape", CanvasProfile(1280, 720, 1280, "pc profile"));
}

json explicit_state(json changes = json::object()) {
    json state = {{"safe_area", {0, 0, 1920, 1080}},
                  {"banner_enabled", false},
                  {"weca_visible", false},
                  {"visible_top_ids", menu_top_ids()},
                  {"visible_main_ids", menu_main_ids()},
                  {"visible_content_ids", menu_content_ids()},
                  {"scroll_offset", 0}};
    for (const auto& [key, value] : changes.items()) state[key] = value;
    return state;
}

void expect_menu_rect(const Rect& got, double left, double top, double width, double height) {
    EXPECT_NEAR(got.left(), left, 1e-9);
    EXPECT_NEAR(got.top(), top, 1e-9);
    EXPECT_NEAR(got.width(), width, 1e-9);
    EXPECT_NEAR(got.height(), height, 1e-9);
}

TEST(MainMenu, ContentButtonsOfTheWorkedClient) {
    const CanvasContext ctx = menu_pc70();
    const RoleGeometries abyss = calculate_main_menu_geometry(ctx, SceneInputs(explicit_state({{"enabled_roles", {"abyss.menu"}}})));
    ASSERT_EQ(abyss.size(), 1u);
    const RoleGeometry& button = abyss.at("abyss.menu");
    expect_menu_rect(button.rect(), 1468.5, 434.7, 86.1, 92.4);
    EXPECT_EQ(button.ocr_rect(), button.rect());
    EXPECT_TRUE(button.enabled());
    EXPECT_EQ(button.carried_role(), "abyss.menu");
    const json& meta = button.metadata();
    EXPECT_EQ(meta["actuator"], true);
    EXPECT_EQ(meta["provenance"], "source-with-explicit-state");
    EXPECT_EQ(meta["fully_visible"], true);
    EXPECT_EQ(meta["source_parameter"], "menu_abyssDungeon");
    EXPECT_EQ(meta["source_parameter_index"], 31);
    EXPECT_EQ(meta["scene"], "main_menu");
    const auto viewport = meta["scroll_viewport_bounds"].get<std::vector<double>>();
    expect_menu_rect(Rect(viewport[0], viewport[1], viewport[2] - viewport[0], viewport[3] - viewport[1]), 1329.9, 31.5, 468.3, 1048.5);
    const auto icon = meta["icon_bounds"].get<std::vector<double>>();
    EXPECT_NEAR(icon[0], 1468.5 + 21 * 1.05, 1e-9);
    EXPECT_NEAR(icon[3] - icon[1], 42, 1e-9);

    const RoleGeometries drill = calculate_main_menu_geometry(ctx, SceneInputs(explicit_state({{"menu_id", "breakthrough"}})));
    expect_menu_rect(drill.at("nightmare.menu").rect(), 1468.5, 554.4, 86.1, 92.4);  // one row lower
    EXPECT_EQ(drill.at("nightmare.menu").metadata()["module"], "nightmare_drill");
    EXPECT_FALSE(drill.at("nightmare.menu").enabled());  // no route enabled it

    // Weca makes the main group three rows: preceding height 478 instead of 364.
    const auto top_of = [&](json changes) {
        return calculate_main_menu_geometry(ctx, SceneInputs(explicit_state(changes))).begin()->second.rect().top();
    };
    EXPECT_NEAR(top_of({{"weca_visible", true}}), 554.4, 1e-9);
    EXPECT_NEAR(top_of({{"banner_enabled", true}}), 434.7 + 192 * 1.05, 1e-9);
    // Hiding a content item before Breakthrough moves it to index 4; one after it moves nothing.
    const RoleGeometries hidden = calculate_main_menu_geometry(
        ctx, SceneInputs(explicit_state({{"menu_id", "breakthrough"},
                                         {"visible_content_ids", {"fieldboss", "abyss", "saga_tower", "raid", "breakthrough"}}})));
    expect_menu_rect(hidden.at("nightmare.menu").rect(), 1308.9 + 52 * 1.05, 554.4, 86.1, 92.4);
    EXPECT_NEAR(top_of({{"menu_id", "breakthrough"},
                        {"visible_content_ids", {"fieldboss", "abyss", "saga_tower", "memorial_saga", "raid", "breakthrough"}}}),
                554.4, 1e-9);
    // Visibility lists are taken in authored order.
    const RoleGeometries reordered =
        calculate_main_menu_geometry(ctx, SceneInputs(explicit_state({{"visible_content_ids", {"abyss", "fieldboss"}}})));
    EXPECT_NEAR(reordered.at("abyss.menu").rect().left(), 1468.5, 1e-9);
    EXPECT_EQ(reordered.at("abyss.menu").metadata()["visible_content_ids"], json({"fieldboss", "abyss"}));
    EXPECT_TRUE(calculate_main_menu_geometry(ctx, SceneInputs(explicit_state({{"visible_content_ids", {"raid"}}}))).empty());
}

TEST(MainMenu, ScrollAndAssumptionsDecideTheCrop) {
    const CanvasContext ctx = menu_pc70();
    const RoleGeometries partial = calculate_main_menu_geometry(
        ctx, SceneInputs(explicit_state({{"scroll_offset", 400}, {"enabled_roles", {"abyss.menu"}}})));
    const RoleGeometry& cut = partial.at("abyss.menu");
    ASSERT_TRUE(cut.ocr_rect().has_value());
    EXPECT_NEAR(cut.ocr_rect()->top(), 31.5, 1e-9);
    EXPECT_EQ(cut.metadata()["fully_visible"], false);
    EXPECT_FALSE(cut.enabled());
    const RoleGeometry gone = calculate_main_menu_geometry(ctx, SceneInputs(explicit_state({{"scroll_offset", 500}}))).at("abyss.menu");
    EXPECT_FALSE(gone.visible());
    EXPECT_FALSE(gone.ocr_rect().has_value());

    // Every absent input is an assumption; the row becomes the panel's observation column.
    const RoleGeometry assumed = calculate_main_menu_geometry(ctx).at("abyss.menu");
    EXPECT_EQ(assumed.metadata()["actuator"], false);
    EXPECT_EQ(assumed.metadata()["observation_only"], true);
    EXPECT_EQ(assumed.metadata()["provenance"], "source-state-observation-union");
    expect_menu_rect(*assumed.ocr_rect(), 1329.9, 0, 468.3, 1080);
    EXPECT_EQ(assumed.metadata()["assumptions"],
              json({"candidate Screen.SafeArea has zero client insets", "candidate initial-menu banner_enabled=False",
                    "candidate initial-menu weca_visible=False",
                    "candidate initial-menu visible_top_ids: all authored items visible",
                    "candidate initial-menu visible_main_ids: all authored items visible",
                    "candidate initial-menu visible_content_ids: all authored items visible",
                    "candidate initial-menu focus does not shift scroll; scroll_offset=0"}));
    EXPECT_FALSE(assumed.enabled());
}

TEST(MainMenu, RefusalsInTheirOrder) {
    const CanvasContext ctx = menu_pc70();
    struct Case {
        json inputs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"menu_id", "raid"}}, "only mapped content menu IDs may be selected"},
        {{{"abyss_enabled", 1}}, "abyss_enabled must be boolean"},
        {{{"enabled_roles", {"nightmare.menu"}}}, "only the mapped abyss.menu role may be enabled"},
        {{{"menu_id", "breakthrough"}, {"enabled_roles", {"nightmare.menu", "nightmare.menu"}}},
         "only the mapped nightmare.menu role may be enabled"},
        {{{"safe_area", {0, 0, 2000, 1080}}}, "main menu safe_area must be an in-client physical rectangle"},
        {{{"banner_enabled", "yes"}}, "banner_enabled must be an explicit boolean or unknown"},
        {{{"weca_visible", 0}}, "weca_visible must be an explicit boolean or unknown"},
        {{{"visible_top_ids", {"mail", "mail"}}}, "visible_top_ids must contain unique authored menu IDs"},
        {{{"visible_main_ids", {"abyss"}}}, "visible_main_ids must contain unique authored menu IDs"},
        {{{"visible_content_ids", "abyss"}}, "visible_content_ids must contain unique authored menu IDs"},
        {{{"visible_content_ids", {"raid"}}, {"enabled_roles", {"abyss.menu"}}},
         "Abyss menu is hidden in the supplied current visibility state"},
        {{{"scroll_offset", -1}}, "scroll_offset must be a finite nonnegative UI-unit distance"},
        {{{"scroll_offset", true}}, "scroll_offset must be a finite nonnegative UI-unit distance"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] { calculate_main_menu_geometry(ctx, SceneInputs(c.inputs)); }), c.message)
            << c.inputs;
    }
    EXPECT_THROW(calculate_main_menu_geometry(ctx, SceneInputs(json{{"scrol_offset", 0}})), std::invalid_argument);
    // A safe area no taller than the section top leaves the viewport without height.
    EXPECT_THROW(calculate_main_menu_geometry(ctx, SceneInputs(explicit_state({{"safe_area", {0, 0, 1920, 31}}}))), LayoutError);
}

class MenuScheduleTest : public ::testing::Test {
protected:
    json schedule(json changes = json::object()) {
        json doc = {{"schema", 1},
                    {"revision", "fixture-menu-1"},
                    {"source_inputs", {{"note", "fixture"}}},
                    {"features",
                     {{"MemorialSaga", {{"KR", "TRUE"}}}, {"BreakthroughDungeon", {{"KR", "TRUE"}}}, {"BardSong", {{"KR", "FALSE"}}}}},
                    {"banners", {{{"timezone", "KST"}, {"start", "2026-01-01T10:00:00+00:00"}, {"end", "2026-01-14T23:59:59"}}}},
                    {"auctions", json::array()}};
        for (const auto& [key, value] : changes.items()) doc[key] = value;
        return doc;
    }
    void write(const json& doc) { resources.write_rule("source-menu-state.json", doc); }
    static base::WallTime utc(int day, int hour, int minute, int second) {
        return std::chrono::sys_days(std::chrono::year(2026) / 1 / day) + std::chrono::hours(hour) +
               std::chrono::minutes(minute) + std::chrono::seconds(second);
    }
    fixtures::ResourceFolder resources;
};

TEST_F(MenuScheduleTest, RowsAreKoreanWallClockWithBothEndsActive) {
    write(schedule());
    // 10:00 KST (the written +00:00 is replaced) is 01:00 UTC.
    EXPECT_EQ(source_menu_state(resources.documents(), utc(1, 0, 59, 59)).state.take("banner_enabled"), json(false));
    EXPECT_EQ(source_menu_state(resources.documents(), utc(1, 1, 0, 0)).state.take("banner_enabled"), json(true));
    EXPECT_EQ(source_menu_state(resources.documents(), utc(14, 14, 59, 59)).state.take("banner_enabled"), json(true));
    EXPECT_EQ(source_menu_state(resources.documents(), utc(14, 15, 0, 0)).state.take("banner_enabled"), json(false));
    MenuStateAt at = source_menu_state(resources.documents(), utc(5, 0, 0, 0));
    EXPECT_EQ(at.state.take("visible_content_ids"),
              json({"fieldboss", "abyss", "saga_tower", "memorial_saga", "raid", "breakthrough"}));
    EXPECT_EQ(at.source_state_sha256, base::sha256_hex(fixtures::read_text(resources.ui_rules() / "source-menu-state.json")));
    EXPECT_EQ(*at.source_state_revision, "fixture-menu-1");

    base::VirtualClock clock(utc(5, 0, 0, 0));
    EXPECT_EQ(source_menu_state(resources.documents(), clock).state.take("banner_enabled"), json(true));

    const CanvasContext ctx = menu_pc70();
    const RoleGeometries prepared = prepared_main_menu_geometry(ctx, resources.documents(), "abyss", utc(5, 0, 0, 0));
    const json& meta = prepared.at("abyss.menu").metadata();
    EXPECT_EQ(meta["source_state_sha256"], at.source_state_sha256);
    EXPECT_EQ(meta["source_state_basis"], json({{"note", "fixture"}}));
    EXPECT_EQ(meta["runtime_geometry_reads"], 0);
    EXPECT_EQ(meta["banner_enabled"], true);
    EXPECT_EQ(meta["actuator"], true);
    EXPECT_FALSE(prepared.at("abyss.menu").enabled());

    write(schedule({{"features", {{"MemorialSaga", {{"KR", "TRUE"}}}, {"BreakthroughDungeon", {{"KR", "FALSE"}}},
                                  {"BardSong", {{"KR", "TRUE"}}}}}}));
    EXPECT_TRUE(prepared_main_menu_geometry(ctx, resources.documents(), "breakthrough", utc(5, 0, 0, 0)).empty());
}

TEST_F(MenuScheduleTest, ScheduleRefusals) {
    const auto refusal = [&](json changes) {
        write(schedule(changes));
        return error_text<LayoutError>([&] { source_menu_state(resources.documents(), base::WallTime{}); });
    };
    EXPECT_EQ(refusal({{"schema", 2}}), "invalid authored menu state schema");
    EXPECT_EQ(refusal({{"features", {{"MemorialSaga", {{"KR", "TRUE"}}}, {"BreakthroughDungeon", {{"KR", "TRUE"}}},
                                     {"BardSong", {{"KR", "SOMETIMES"}}}}}}),
              "menu feature needs its source activation rule: BardSong");
    EXPECT_EQ(refusal({{"auctions", {{{"timezone", "UTC"}, {"start", "2026-01-01T00:00:00"}, {"end", "2026-01-02T00:00:00"}}}}}),
              "unmapped menu schedule timezone");
    // A missing key or a malformed time is not a layout failure.
    write(schedule({{"auctions", {{{"timezone", "KST"}, {"start", "yesterday"}, {"end", "2026-01-02T00:00:00"}}}}}));
    EXPECT_THROW(source_menu_state(resources.documents(), base::WallTime{}), std::runtime_error);
    json lacking = schedule();
    lacking.erase("banners");
    write(lacking);
    EXPECT_THROW(source_menu_state(resources.documents(), base::WallTime{}), std::runtime_error);
}

}  // namespace
}  // namespace mini_torvek
