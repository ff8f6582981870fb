#include "mini_torvek/layout/source_snack_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::expect_rect;
using fixtures::pc70;
using nlohmann::json;

const std::filesystem::path SHIPPED = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules";

json snack_rules() {
    return {{"revision", "fixture-snack-1"},
            {"provenance", "fixture snack"},
            {"prefab_export_sha256", "fixture-prefab"},
            {"detail_ocr", {{"note", "fixture"}}},
            {"food_index", 5},
            {"skill_category_count", 7},
            {"panel_width", 720},
            {"panel_right", 32},
            {"result_width", 320},
            {"result_height", 80},
            {"result_bottom", 64}};
}

class SnackTest : public ::testing::Test {
protected:
    void SetUp() override {
        write(snack_rules());
        resources.write_rule("source-popup-layouts.json", base::read_json_file_strict(SHIPPED / "source-popup-layouts.json"));
    }
    void write(const json& rules) { resources.write_rule("source-snack-layouts.json", rules); }
    fixtures::ResourceFolder resources;
};

TEST_F(SnackTest, MenuTabAndFoodCardOfTheWorkedClient) {
    const CanvasContext ctx = pc70();
    const RoleGeometry tab = snack_geometry(ctx, resources.documents(), "snack.menu").at("snack.tab");
    expect_rect(tab.rect(), 25.2, 598.8, 117.6, 105);
    EXPECT_EQ(tab.metadata()["candidate_assumptions"], json::array());
    EXPECT_TRUE(tab.enabled());

    // Food card 5 of 7: four columns and one filler, two rows, list parent 979.2 high.
    const RoleGeometries list = snack_geometry(ctx, resources.documents(), "snack.list");
    const json& scroll = list.at("snack.food.scroll").metadata();
    EXPECT_NEAR(scroll["maximum_scroll_y"].get<double>(), 142.2, 1e-9);
    EXPECT_NEAR(scroll["scroll_y"].get<double>(), 126, 1e-9);
    EXPECT_EQ(scroll["wheel_deltas"], json({600, 120, -480}));  // reset 6 notches, seek 4
    const auto card = list.at("snack.food").metadata()["source_rect"].get<std::vector<double>>();
    EXPECT_NEAR(card[0], 670.725, 1e-9);
    EXPECT_NEAR(card[1], 493.5, 1e-9);
    EXPECT_NEAR(card[2] - card[0], 352.8, 1e-9);
    EXPECT_NEAR(card[3] - card[1], 539.7, 1e-9);
    EXPECT_EQ(list.at("snack.food").metadata()["source_category_id"], 1238785436);
    EXPECT_TRUE(list.at("snack.food").enabled());
    expect_rect(list.at("snack.category.all").rect(), 618 * 1.05 + 66 * 1.05, 104 * 1.05, 84, 48.3);
    expect_rect(list.at("snack.recipe").rect(), 618 * 1.05, 378 * 1.05, 164 * 1.05, 168 * 1.05);

    // In portrait the recipe sits 336 units lower, at the centre less 340.
    const RoleGeometry upright = snack_geometry(pc70("portrait"), resources.documents(), "snack.list").at("snack.recipe");
    expect_rect(upright.rect(), 960 - 340 * 1.05, (378 + 336) * 1.05, 164 * 1.05, 168 * 1.05);
    EXPECT_EQ(upright.metadata()["portrait_extra_ui"], 336);
}

TEST_F(SnackTest, WheelPlansOfShorterAndLongerLists) {
    const auto deltas = [&](int food, int count) {
        json rules = snack_rules();
        rules["food_index"] = food;
        rules["skill_category_count"] = count;
        write(rules);
        return snack_geometry(pc70(), resources.documents(), "snack.list").at("snack.food.scroll").metadata()["wheel_deltas"];
    };
    EXPECT_EQ(deltas(0, 7), json({600, 120}));        // already inside the list: the reset alone
    EXPECT_EQ(deltas(0, 4), json::array());            // one row: no scrolling at all
    EXPECT_EQ(deltas(0, 9), json({600, 600, 600, 600, 360}));  // three rows: 23 reset notches, 5 per delta
}

TEST_F(SnackTest, DetailAndResultScreens) {
    const CanvasContext ctx = fixtures::canvas_at(1920, 1080, 1);
    const RoleGeometries detail = snack_geometry(ctx, resources.documents(), "snack.detail");
    const double left = 1920 - 752;
    EXPECT_EQ(detail.at("snack.count").rect(), Rect(left + 206, 820, 308, 48));
    EXPECT_EQ(detail.at("snack.craft").rect(), Rect(left + 350.4, 968, 321.6, 80));
    EXPECT_EQ(detail.at("snack.blur").rect(), Rect(left + 688, 836, 16, 16));
    EXPECT_EQ(detail.at("snack.blur").metadata()["not_a_client_button"], true);
    EXPECT_EQ(detail.at("snack.ocr.count").rect(), detail.at("snack.count").rect());
    EXPECT_FALSE(detail.at("snack.ocr.button").enabled());
    EXPECT_EQ(detail.at("snack.ocr.title").metadata()["geometry_kind"], "source-text-parent-observation");
    EXPECT_EQ(detail.at("snack.ocr.materials").metadata()["source_recipe_id"], 336977193);
    EXPECT_EQ(detail.at("snack.count").metadata()["panel_right_ui"], 32);

    const RoleGeometries result = snack_geometry(ctx, resources.documents(), "snack.result");
    EXPECT_EQ(result.at("snack.result.confirm").rect(), Rect(800, 1080 - 64 - 80, 320, 80));
    EXPECT_EQ(result.at("snack.ocr.result.title").rect(), Rect(750, 160, 420, 130));
    EXPECT_EQ(result.at("snack.ocr.result.item").rect(), Rect(800, 555, 320, 200));
    EXPECT_EQ(result.at("snack.result.confirm").metadata()["source_prefab_sha256"], "fixture-prefab");
    EXPECT_EQ(result.at("snack.result.confirm").metadata()["candidate_assumptions"][0], "fixture snack");
}

TEST_F(SnackTest, RefusalsOfTheRuleFile) {
    const struct {
        std::function<void(json&)> change;
        const char* message;
    } cases[] = {
        {[](json& r) { r["revision"] = 1; }, "snack rule revision required"},
        {[](json& r) { r["panel_width"] = true; }, "invalid snack layout constant: panel_width"},
        {[](json& r) { r["result_height"] = "80"; }, "invalid snack layout constant: result_height"},
        {[](json& r) { r["food_index"] = 7; }, "current integer snack category order required"},
        {[](json& r) { r["skill_category_count"] = 65; }, "current integer snack category order required"},
        {[](json& r) { r["food_index"] = 1.5; }, "current integer snack category order required"},
    };
    for (const auto& c : cases) {
        json rules = snack_rules();
        c.change(rules);
        write(rules);
        EXPECT_EQ(error_text<LayoutError>([&] { snack_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents(), "snack.menu"); }), c.message);
    }
    write(snack_rules());
    EXPECT_EQ(error_text<LayoutError>([&] { snack_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents(), "snack.shop"); }),
              "unknown snack scene: snack.shop");
    json limits = snack_rules();
    limits["food_index"] = 63;
    limits["skill_category_count"] = 64;
    write(limits);
    EXPECT_NO_THROW(snack_geometry(fixtures::canvas_at(1920, 1080, 1), resources.documents(), "snack.menu"));
}

}  // namespace
}  // namespace mini_torvek
