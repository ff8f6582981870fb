#include "mini_torvek/layout/source_bag_layouts.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json wheel_rule(json changes = json::object()) {
    json rule = {{"scroll_speed", 40},          {"wheel_quantum", 120},       {"direction_constraint", 2},
                 {"raw_event_clamp", {-1, 1}},  {"source_scroll_slot", "slot"}, {"source_layout_rule", "flow"},
                 {"wheel_source", "ScrollRect"}};
    rule.update(changes);
    return rule;
}

TEST(BagCategoryScroll, OneStepCoversTheWholeScrollRange) {
    const auto [recipient, plan] =
        category_scroll_reset(Rect(100, 50, 300, 40), {80, 100, 120, 90, 110}, 8, 1.05, wheel_rule());
    EXPECT_EQ(plan["content_width_ui"], 532);
    EXPECT_NEAR(plan["viewport_width_ui"].get<double>(), 285.714285714, 1e-6);
    EXPECT_NEAR(plan["max_scroll_x_ui"].get<double>(), 246.285714286, 1e-6);
    EXPECT_NEAR(plan["max_scroll_x"].get<double>(), 258.6, 1e-9);
    EXPECT_EQ(plan["scroll_steps"], json::array({{{"delta", 840}, {"notches", 7}, {"direction", "left"}}}));
    EXPECT_EQ(plan["source_scroll_slot"], "slot");
    EXPECT_EQ(recipient, Rect(175, 60, 150, 20));  // the central half of the row

    // A row that fits gives no step; an offset of exactly three speeds gives three notches.
    EXPECT_EQ(category_scroll_reset(Rect(0, 0, 600, 40), {100, 100}, 8, 1, wheel_rule()).second["scroll_steps"], json::array());
    EXPECT_EQ(category_scroll_reset(Rect(0, 0, 300, 40), {200, 220}, 0, 1, wheel_rule()).second["scroll_steps"][0]["notches"], 3);
}

TEST(BagCategoryScroll, RefusesInputsOutsideTheWheelContract) {
    const Rect row(0, 0, 300, 40);
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { category_scroll_reset(row, {80}, 8, 0, wheel_rule()); }, "invalid bag category scroll scale"},
        {[&] { category_scroll_reset(row, {80}, -1, 1, wheel_rule()); }, "invalid bag category scroll gap"},
        {[&] { category_scroll_reset(row, {80, 0}, 8, 1, wheel_rule()); }, "invalid bag category scroll category width"},
        {[&] { category_scroll_reset(row, {80, NAN}, 8, 1, wheel_rule()); }, "invalid bag category scroll category width"},
        {[&] { category_scroll_reset(row, {}, 8, 1, wheel_rule()); }, "bag category ordered widths required"},
        {[&] { category_scroll_reset(row, {80}, 8, 1, wheel_rule({{"scroll_speed", true}})); }, "invalid bag category scroll speed"},
        {[&] { category_scroll_reset(row, {80}, 8, 1, wheel_rule({{"scroll_speed", 0}})); }, "invalid bag category scroll speed"},
        {[&] { category_scroll_reset(row, {80}, 8, 1, wheel_rule({{"wheel_quantum", 120.0}})); },
         "bag category horizontal source wheel contract required"},
        {[&] { category_scroll_reset(row, {80}, 8, 1, wheel_rule({{"raw_event_clamp", {-2, 2}}})); },
         "bag category horizontal source wheel contract required"},
        {[&] { category_scroll_reset(row, {80}, 8, 1, wheel_rule({{"direction_constraint", 1}})); },
         "bag category horizontal source wheel contract required"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text<LayoutError>(c.call), c.message);
}

json bag_rules() {
    return base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules" /
                                       "bag-cleanup-geometry.json");
}

class BagScreensTest : public ::testing::Test {
protected:
    void write(const json& rules) { resources.write_rule("bag-cleanup-geometry.json", rules); }
    void SetUp() override { write(bag_rules()); }
    fixtures::ResourceFolder resources;
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
    const CanvasContext portrait = fixtures::canvas_at(1080, 1920, 1);
};

TEST_F(BagScreensTest, DetailButtonsFlowIntoLinesFromTheBottom) {
    // Available width 300 units; three buttons of 120 (the minimum) with gap 10 make two lines.
    json rules = bag_rules();
    rules["detail"]["landscape_width_delta"] = 1620;
    rules["detail"]["button_gap"] = 10;
    rules["detail"]["labels"] = {{"Lock", ""}, {"Sell", "팔기"}, {"Discard", "버림"}};
    rules["detail"]["layouts"] = {{"Lock", "Sell", "Discard"}, {"Discard", "Sell", "Lock"}};
    write(rules);
    const RoleGeometries rows = bag_geometry(landscape, resources.documents(), "bag.detail", {"Lock", "Sell", "Discard"});
    const double bottom_line = 1080 - (32 + 72);
    EXPECT_EQ(rows.at("bag.lock").rect(), Rect(960 - 125, bottom_line - 82, 120, 72));
    EXPECT_EQ(rows.at("bag.sell").rect(), Rect(960 + 5, bottom_line - 82, 120, 72));
    EXPECT_EQ(rows.at("bag.discard").rect(), Rect(900, bottom_line, 120, 72));
    EXPECT_EQ(rows.at("bag.lock").metadata()["icon_only"], true);
    EXPECT_EQ(rows.at("bag.lock").metadata()["source_label_key"], nullptr);
    EXPECT_EQ(rows.at("bag.sell").metadata()["source_label_key"], "UI_DetailCard_Sell");
    EXPECT_EQ(rows.at("bag.discard").metadata()["row"], 1);
    EXPECT_EQ(rows.at("bag.discard").metadata()["row_count"], 2);
    EXPECT_TRUE(rows.at("bag.sell").enabled());
    // The swapped order is its own variant, prepared only because it is listed.
    EXPECT_EQ(bag_geometry(landscape, resources.documents(), "bag.detail", {"Discard", "Sell", "Lock"}).at("bag.discard").rect().left(), 960 - 125);
    EXPECT_EQ(error_text<LayoutError>([&] { bag_geometry(landscape, resources.documents(), "bag.detail", {"Sell", "Lock", "Discard"}); }),
              "bag detail layout has no retained source binding");

    // An icon-only button is max(minimum, padding + icon) wide; a caption adds its advances.
    rules["detail"]["minimum_width"] = 10;
    write(rules);
    const RoleGeometries narrow = bag_geometry(landscape, resources.documents(), "bag.detail", {"Lock", "Sell", "Discard"});
    EXPECT_EQ(narrow.at("bag.lock").rect().width(), 32 + 32);
    EXPECT_EQ(narrow.at("bag.sell").rect().width(), 32 + 32 + 8 + 2 * 1000 * 24 / 1000.0);
    rules["detail"]["landscape_width_delta"] = 1920 - 100;
    write(rules);
    EXPECT_EQ(error_text<LayoutError>([&] { bag_geometry(landscape, resources.documents(), "bag.detail", {"Lock", "Sell", "Discard"}); }),
              "bag detail button does not fit the source parent");
}

TEST_F(BagScreensTest, CleanupScreenOfBothOrientations) {
    const RoleGeometries rows = bag_geometry(landscape, resources.documents(), "bag.cleanup");
    // Panel at (1176, 96); the row of category tabs starts at 24 + 48 + 12 = 84 units.
    EXPECT_EQ(rows.at("bag.search").rect(), Rect(1176 + 24, 96 + 16 + 8, 48, 48));
    EXPECT_EQ(rows.at("bag.open").rect(), Rect(1920 - 200 - 80, 1080 - 24 - 80, 80, 80));
    // Tabs 2 syllables x 22 = 44 -> 48 + 32 (+20 for the first); Materials is the fourth.
    const json widths = rows.at("bag.materials").metadata()["category_label_widths"];
    EXPECT_EQ(widths, json({100, 80, 98, 80, 80}));
    EXPECT_EQ(rows.at("bag.materials").rect(), Rect(1176 + 84 + 100 + 80 + 98 + 3 * 8, 96 + 16 + 8, 80, 48));
    EXPECT_EQ(rows.at("bag.categories.reset").metadata()["input_kind"], "scroll-only");
    EXPECT_EQ(rows.at("bag.reset").metadata()["search_focus_key"], "F");
    EXPECT_EQ(rows.at("bag.header").rect(), Rect(0, 0, 1920, 96));
    EXPECT_FALSE(rows.at("bag.header").enabled());
    EXPECT_TRUE(rows.find("bag.name"));

    // Result grid 680 units high: rows = floor((680 + 12) / 172) = 4, columns = floor((672 - 16 + 12) / 140) = 4.
    EXPECT_EQ(rows.at("bag.result.roi").rect(), Rect(1200, 200, 672, 680));
    EXPECT_TRUE(rows.find("bag.result.cell.15"));
    EXPECT_FALSE(rows.find("bag.result.cell.16"));
    const RoleGeometry& cell = rows.at("bag.result.cell.5");
    EXPECT_EQ(cell.rect(), Rect(1200 + 8 + 140, 200 + 172, 128, 160));
    EXPECT_EQ(cell.ocr_rect(), Rect(1200 + 8 + 140 + 4, 200 + 172 + 124, 120, 32));
    EXPECT_EQ(cell.metadata()["row"], 1);
    EXPECT_EQ(cell.metadata()["column"], 1);
    EXPECT_EQ(cell.metadata()["source_item_prefab"], "synthetic/InventoryItemSlot.prefab");

    const RoleGeometries upright = bag_geometry(portrait, resources.documents(), "bag.cleanup");
    EXPECT_FALSE(upright.find("bag.name"));
    for (const auto& [role, _] : rows) {
        if (role != "bag.name" && role.rfind("bag.result.cell.", 0) != 0) {
            EXPECT_TRUE(upright.find(role)) << role;
        }
    }

    // A grid of exactly three cell rows; one unit less gives two.
    json rules = bag_rules();
    rules["grid"]["bottom"] = 1080 - 200 - (3 * 160 + 2 * 12);
    write(rules);
    EXPECT_TRUE(bag_geometry(landscape, resources.documents(), "bag.cleanup").find("bag.result.cell.11"));
    EXPECT_FALSE(bag_geometry(landscape, resources.documents(), "bag.cleanup").find("bag.result.cell.12"));
    rules["grid"]["bottom"] = rules["grid"]["bottom"].get<int>() + 1;
    write(rules);
    EXPECT_FALSE(bag_geometry(landscape, resources.documents(), "bag.cleanup").find("bag.result.cell.8"));
    // A category row that fits needs no wheel.
    rules = bag_rules();
    rules["categories"]["labels"] = {"전체"};
    rules["categories"]["material_index"] = 0;
    write(rules);
    EXPECT_EQ(bag_geometry(landscape, resources.documents(), "bag.cleanup").at("bag.categories.reset").metadata()["scroll_steps"], json::array());
}

TEST_F(BagScreensTest, SaleWarningAndRefusals) {
    const RoleGeometries sale = bag_geometry(landscape, resources.documents(), "bag.sale");
    // Popup (1256, 660, 640 x 420); content 576, input 416.
    EXPECT_EQ(sale.at("bag.quantity").rect(), Rect(1256 + 112, 660 + 32 + 48 + 24 + 8, 416, 56));
    EXPECT_EQ(sale.at("bag.confirm").rect(), Rect(1256 + 32 + 280 + 16, 1080 - 32 - 72, 280, 72));
    EXPECT_FALSE(sale.at("bag.sale.title").enabled());
    const RoleGeometries warning = bag_geometry(landscape, resources.documents(), "bag.warning");
    EXPECT_EQ(warning.at("bag.warning.confirm").rect(), Rect(968, 1080 - 32 - 72, 280, 72));

    EXPECT_EQ(error_text<LayoutError>([&] { bag_geometry(landscape, resources.documents(), "bag.shop"); }), "unknown bag scene: bag.shop");
    json rules = bag_rules();
    rules["revision"] = 3;
    write(rules);
    EXPECT_EQ(error_text<LayoutError>([&] { bag_geometry(landscape, resources.documents(), "bag.sale"); }), "bag layout revision required");
    rules = bag_rules();
    rules.erase("sale");
    write(rules);
    EXPECT_NE(error_text<std::runtime_error>([&] { bag_geometry(landscape, resources.documents(), "bag.sale"); }), fixtures::NOTHING_THROWN);
}

}  // namespace
}  // namespace mini_torvek
