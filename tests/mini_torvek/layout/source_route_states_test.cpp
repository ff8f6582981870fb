#include "mini_torvek/layout/source_route_states.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "base/utf8.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json font(double ascender, double descender, double line_gap, std::map<std::string, double> advances) {
    json advance = json::object();
    for (const auto& [text, value] : advances) {
        char32_t cp = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        base::decode_utf8(p, p + text.size(), cp);
        advance[std::to_string(cp)] = value;
    }
    return {{"em", 1000}, {"ascender", ascender}, {"descender", descender}, {"line_gap", line_gap}, {"advance", advance}};
}

std::map<std::string, double> latin(double letter, double space) {
    std::map<std::string, double> out;
    for (char c = 'a'; c <= 'z'; ++c) out[std::string(1, c)] = letter;
    for (char c = '0'; c <= '9'; ++c) out[std::string(1, c)] = 500;
    out[" "] = space;
    out["L"] = 600;
    out["."] = 270;
    return out;
}

json style(int variation, double size, double ratio, double min_y = 0, double max_y = 0, bool best = false) {
    return {{"defaultFontVariation", variation},
            {"fontSize", size},
            {"wordWrap", true},
            {"lineHeightRatio", ratio},
            {"textAreaMinSize", {{"y", min_y}}},
            {"textAreaMaxSize", {{"y", max_y}}},
            {"bestFitMode", best},
            {"bestFitFontSizeMin", 12},
            {"bestFitFontSizeMax", 24},
            {"customGlyphs", json::array({{{"ID", 7}, {"Rect", {{"Relative", true}, {"Size", {{"x", 2}}}, {"PaddingLeft", 1}, {"PaddingRight", 0.5}}}}})}};
}

json route_state_fixture_rules() {
    std::map<std::string, double> regular = latin(500, 250);
    regular["W"] = 900;
    regular["가"] = 1000;
    std::map<std::string, double> bold = latin(550, 260);
    bold["W"] = 950;
    bold["가"] = 1040;
    return {
        {"menu",
         {{"groups", {{"menu_top"}, {"menu_a", "menu_b", "menu_c", "menu_d", "menu_e"}, {"menu_x", "menu_abyssDungeon", "menu_y"},
                      json::array(), {"menu_z"}}},
          {"separator", 34},
          {"top_group_gap", 40},
          {"model_names", json::object()}}},
        {"recipe",
         {{"group_hgap", 16}, {"group_vgap", 16}, {"outer_gap", 24}, {"table_title", 56}, {"table_gap", 12},
          {"group_title", 40}, {"group_end", 24}, {"target_display_name", "간식"}, {"model_names", json::object()}}},
        {"fonts", {{"Regular", font(800, -200, 100, regular)}, {"Bold", font(900, -250, 50, bold)}}},
        {"goddess",
         {{"styles", {{"main", style(1, 22, 1.2)}, {"sub", style(1, 22, 1.2)}, {"goal", style(1, 22, 1.2)},
                      {"quest", style(0, 24, 1.0, 30, 60, true)}}},
          {"goal_gap", 8},
          {"description_gap", 12},
          {"sub_info", 40},
          {"card_width", 400},
          {"sub_info_layout", {{"m_Padding", {{"m_Left", 16}}}, {"m_Spacing", 8}}},
          {"skill_names", {{"1", "aa"}}},
          {"skill_format", {{"matches", json::array({{{"value", "{0} Lv.{1}"}}})}}},
          {"skill_style", {{"defaultFontVariation", 0}}},
          {"skill_flow", {{"Spacing", {{"x", 12}, {"y", 6}}}}},
          {"quest_description_min", 80},
          {"quest_info", 48},
          {"sub_bottom", 24},
          {"main_info", 56},
          {"main_bottom", 32},
          {"main_gap", 16},
          {"sub_gap", 12}}},
        {"declarations", json::array()}};
}

class RouteStatesTest : public ::testing::Test {
protected:
    void SetUp() override { resources.write_rule("source-route-states.json", route_state_fixture_rules()); }
    fixtures::ResourceFolder resources;
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
};

json route_menu_state(bool banner = false, std::set<std::string> hidden = {}) {
    json items = json::object();
    for (const char* name : {"menu_top", "menu_a", "menu_b", "menu_c", "menu_d", "menu_e", "menu_x", "menu_abyssDungeon",
                             "menu_y", "menu_z"}) {
        items[name] = {{"visible", !hidden.count(name)}, {"enabled", true}};
    }
    return {{"items", items}, {"banner", banner}, {"weca", false}, {"coupon", false}};
}

TEST(WheelTapes, TapesAndSeekOffsets) {
    EXPECT_EQ(reset_tape(0), std::vector<int>{120});
    EXPECT_EQ(reset_tape(300), (std::vector<int>{600, 600, 120}));
    EXPECT_TRUE(wheel_tape(0, WHEEL_DOWN).empty());
    EXPECT_EQ(wheel_tape(7, WHEEL_DOWN), (std::vector<int>{-600, -240}));
    EXPECT_EQ(seek_offset(100, 510, 500, 1000), 30);  // the bottom 10 units below the viewport
    EXPECT_EQ(seek_offset(100, 400, 500, 1000), 0);
    EXPECT_EQ(seek_offset(100, 510, 500, 20), 20);  // clamped to the maximum
    EXPECT_EQ(error_text<LayoutError>([] { seek_offset(0, 600, 500, 1000); }), "source target does not fit its scroll viewport");
    const RoleGeometry wheel = scroll_row(Rect(0, 0, 300, 40), json::object());
    EXPECT_EQ(wheel.rect(), Rect(118, 0, 64, 40));
    EXPECT_EQ(wheel.metadata()["input_kind"], "scroll-only");
    EXPECT_EQ(wheel.metadata()["runtime_geometry_reads"], 0);
}

TEST_F(RouteStatesTest, MenuTargetIsSoughtIntoItsViewport) {
    const RoleGeometries rows = menu_geometry(landscape, resources.documents(), route_menu_state(), "menu_abyssDungeon");
    EXPECT_EQ(rows.at("abyss.menu").rect(), Rect(1490, 414, 82, 88));
    EXPECT_TRUE(rows.at("abyss.menu").enabled());
    EXPECT_EQ(rows.at("abyss.menu").metadata()["source_parameter"], "menu_abyssDungeon");
    EXPECT_EQ(rows.at("menu.scroll").rect(), Rect(1549, 523, 64, 64));
    EXPECT_EQ(rows.at("menu.scroll").metadata()["wheel_deltas"], json::array({120}));

    // A banner moves the viewport (and the entry) down by 192 units and shortens it as much.
    const RoleGeometries banner = menu_geometry(landscape, resources.documents(), route_menu_state(true), "menu_abyssDungeon");
    EXPECT_EQ(banner.at("abyss.menu").rect().top(), 414 + 192);
    EXPECT_EQ(banner.at("menu.scroll").metadata()["source_parent_bounds"], json({1358, 222, 1804, 1080}));
    // A hidden entry before the target moves it one column left.
    EXPECT_EQ(menu_geometry(landscape, resources.documents(), route_menu_state(false, {"menu_x"}), "menu_abyssDungeon").at("abyss.menu").rect().left(), 1390);
    // A short viewport: reset to the top (9 notches for a maximum of 214), then two notches down.
    const CanvasContext short_client = fixtures::canvas_at(1920, 450, 1);
    const RoleGeometries sought = menu_geometry(short_client, resources.documents(), route_menu_state(), "menu_abyssDungeon");
    EXPECT_EQ(sought.at("abyss.menu").rect().top(), 30 + 384 - 60);
    EXPECT_EQ(sought.at("menu.scroll").metadata()["wheel_deltas"], json({600, 480, -240}));
    EXPECT_EQ(sought.at("menu.scroll").metadata()["maximum_scroll_y"], 214.0);
    EXPECT_EQ(sought.at("menu.scroll").metadata()["scroll_y"], 60.0);
    EXPECT_TRUE(menu_geometry(landscape, resources.documents(), route_menu_state(), "menu_z").find("nightmare.menu"));

    EXPECT_EQ(error_text<LayoutError>([&] { menu_geometry(landscape, resources.documents(), route_menu_state(), "menu_nope"); }),
              "requested menu is absent from current source model: menu_nope");
    json lacking = route_menu_state();
    lacking["items"].erase("menu_y");
    EXPECT_THROW(menu_geometry(landscape, resources.documents(), lacking, "menu_abyssDungeon"), std::runtime_error);
}

TEST_F(RouteStatesTest, RecipeCardNeedsExactlyOneClickableMatch) {
    const auto state = [](json entries) {
        return json{{"tables", {{{"upgrade", true}, {"move", false}, {"groups", {entries}}}}}};
    };
    const json card = {{"display_name", "간식"}, {"event_present", true}};
    const json other = {{"display_name", "빵"}, {"event_present", true}};
    const RoleGeometries rows = recipe_geometry(landscape, resources.documents(), state({other, other, card}));
    EXPECT_EQ(rows.at("snack.recipe").rect(), Rect(978, 386, 164, 232));
    EXPECT_EQ(rows.at("snack.recipe").metadata()["recipe_id"], 336977193);
    EXPECT_EQ(rows.at("snack.recipe").metadata()["source_order"], json({360.0, 228.0}));
    EXPECT_EQ(rows.at("snack.recipe.scroll").metadata()["wheel_deltas"], json::array({120}));
    const std::string single = "FoodRation must have one current recipe model";
    EXPECT_EQ(error_text<LayoutError>([&] { recipe_geometry(landscape, resources.documents(), state({card, card})); }), single);
    EXPECT_EQ(error_text<LayoutError>([&] {
                  recipe_geometry(landscape, resources.documents(), state({{{"display_name", "간식"}, {"event_present", false}}}));
              }),
              single);
    const CanvasContext narrow = fixtures::canvas_at(800, 600, 1);
    EXPECT_EQ(error_text<LayoutError>([&] { recipe_geometry(narrow, resources.documents(), state({card})); }),
              "source recipe table cannot fit a column");
}

TEST_F(RouteStatesTest, RichTextTokens) {
    const auto kinds = [](const std::vector<Glyph>& glyphs) {
        std::string out;
        for (const Glyph& g : glyphs) {
            if (g.kind == Glyph::Kind::Character) {
                base::append_utf8(out, g.character);
                out += g.bold ? "B" : "R";
            } else {
                out += (g.kind == Glyph::Kind::Custom ? "[c" : "[s") + std::to_string(g.value) + "]";
            }
        }
        return out;
    };
    EXPECT_EQ(kinds(text_glyphs("<fontvar=1>ab</fontvar>c", 0)), "aRbRcB");
    EXPECT_EQ(kinds(text_glyphs("a</fontvar></fontvar>b", 1)), "aRbR");  // the first entry is never popped
    EXPECT_EQ(kinds(text_glyphs("<fontvar=abc>a", 1)), "aB");            // not a number: 0
    EXPECT_EQ(error_text<LayoutError>([] { text_glyphs("<fontvar=2>a", 0); }), "source mission font variation unavailable");
    EXPECT_EQ(kinds(text_glyphs("<custom=7/>x<^>y<b>z</custom>", 1)), "[c7]xR[s0]yRzR");
    EXPECT_EQ(kinds(text_glyphs("< Space = '12' >", 1)), "[s12]");
    EXPECT_EQ(kinds(text_glyphs("\\<b>\r\n", 1)), "<RbR>R\nR");
    EXPECT_EQ(kinds(text_glyphs("a\\\nb", 1)), "aR\\R\nRbR");
}

TEST_F(RouteStatesTest, SpansAndHeightsInSinglePrecision) {
    EXPECT_EQ(glyph_span(resources.documents(), text_glyphs("가W.", 1), 22), 47.73999786376953);
    EXPECT_EQ(glyph_span(resources.documents(), text_glyphs("가W.", 0), 22), 49.71999740600586);
    EXPECT_EQ(error_text<LayoutError>([&] { glyph_span(resources.documents(), text_glyphs("Q", 1), 22); }), "source font lacks mission glyph");
    // A custom glyph (bold metrics): height = f32(1150 x f32(0.001 x 22)), inner 0.9 of it, padding the rest halved.
    const double factor = f32(f32(1.0 / 1000) * 22);
    const double height = f32(1150 * factor);
    const double inner = f32(height * f32(0.9));
    const double pad = f32(f32(height - inner) * 0.5);
    EXPECT_EQ(glyph_span(resources.documents(), text_glyphs("<custom=3>", 1), 22), f32(f32(pad + inner) + pad));
    json custom = json::array({{{"ID", 3}, {"Rect", {{"Relative", false}, {"Size", {{"x", 10}}}, {"PaddingLeft", 2}, {"PaddingRight", 3}}}}});
    EXPECT_EQ(glyph_span(resources.documents(), text_glyphs("<custom=3>", 1), 22, &custom), 15);

    EXPECT_EQ(text_height(resources.documents(), "abc def ghi", "main", 100), 51.040000915527344);  // wraps once
    EXPECT_EQ(text_height(resources.documents(), "abc def ghi", "main", 1000), 22);
    EXPECT_EQ(text_height(resources.documents(), "abcdefghijklmnop", "main", 50), 22);  // a long word stays on its line
    EXPECT_EQ(text_height(resources.documents(), "ab\n\ncd", "main", 100), 80.08000183105469);
    // Best fit: eight bisection rounds, then the minimum height and the cap.
    EXPECT_EQ(text_height(resources.documents(), "abcd efgh ijkl", "quest", 80), 40.31718826293945);
    EXPECT_EQ(text_height(resources.documents(), "abcd efgh ijkl mnop qrst uvwx", "quest", 120), 60);
    EXPECT_EQ(text_height(resources.documents(), "ab", "quest", 200), 30);
}

TEST_F(RouteStatesTest, MissionCardHeights) {
    EXPECT_EQ(description_height(resources.documents(), json{{"description", ""}, {"goals", json::array()}}), 8);
    EXPECT_EQ(description_height(resources.documents(), json{{"description", "abc def ghi"}, {"goals", {"abc", "def"}}}), 8 + 22 + 22 + 8 + 22 + 12);
    EXPECT_EQ(sub_info_height(resources.documents(), json{{"skills", json::array()}}), 40);
    const json three = {{"skills", {{1, 3}, {1, 4}, {1, 5}}}};
    const json four = {{"skills", {{1, 3}, {1, 4}, {1, 5}, {1, 6}}}};
    EXPECT_EQ(sub_info_height(resources.documents(), three), 40 + 8 + 24);           // one line
    EXPECT_EQ(sub_info_height(resources.documents(), four), 40 + 8 + 24 * 2 + 6);    // wraps to a second line
    EXPECT_EQ(error_text<LayoutError>([&] { sub_info_height(resources.documents(), json{{"skills", {{9, 1}}}}); }),
              "source living skill label unavailable");

    const json sub = {{"hierarchy", 1}, {"description", "abc"}, {"skills", json::array()}};
    const double sub_height = 48 + 40 + 32 + (8 + 22) + 24;
    EXPECT_EQ(mission_height(resources.documents(), sub), sub_height);
    const json main = {{"hierarchy", 0}, {"description", "abc"}, {"expanded", true}, {"subs", {sub, sub}}};
    const double main_height = 56 + 56 + 44 + (8 + 22) + 32;
    EXPECT_EQ(mission_height(resources.documents(), main), main_height + 16 + 2 * sub_height + 12);
    EXPECT_EQ(mission_height(resources.documents(), main, false), main_height);
    const json quest = {{"quest_type", 2}, {"description", "ab"}, {"progress", true}, {"rewards", false}};
    EXPECT_EQ(mission_height(resources.documents(), quest), 64 + 48 + 80 + 20 + 24 * 2);  // the description minimum wins
}

}  // namespace
}  // namespace mini_torvek
