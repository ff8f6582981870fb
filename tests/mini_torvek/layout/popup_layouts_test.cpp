#include "mini_torvek/layout/source_popup_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/layout/source_route_states.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

// Every character 500 units of a 1000-unit em; ascender 800, descender -200, no line gap.
json flat_font(const std::string& characters) {
    json advance = json::object();
    for (unsigned char c : std::string(" ab")) advance[std::to_string(c)] = 500;
    for (std::size_t i = 0; i < characters.size(); i += 3) {
        // Three-byte Hangul syllables only.
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(characters[i + k]); };
        const std::uint32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        advance[std::to_string(cp)] = 500;
    }
    return {{"em", 1000}, {"ascender", 800}, {"descender", -200}, {"line_gap", 0}, {"advance", advance}};
}

json popup_rules() {
    const json font = flat_font("가나다라마바사아자차카타파하확인");
    return {{"schema", 1},
            {"revision", "fixture-popup-1"},
            {"mmml_sha256", "fixture-mmml"},
            {"fonts", {{"Bold", font}, {"Regular", font}}},
            {"long_session",
             {{"width", 150},
              {"padding", 20},
              {"font_size", 20},
              {"line_height", 1.2},
              {"texts", {"가나 다라 마바 사아 자차 카타 파하", "확인"}},
              {"top", 100},
              {"text_gap", 10},
              {"button_gap", 20},
              {"button_height", 56},
              {"raycast_padding", 4},
              {"branch", "fixture-branch"}}},
            {"snack",
             {{"recipe_id", 336977193},
              {"panel_width", 720},
              {"panel_right", 32},
              {"right_width_subtract", 200},
              {"description", "가나 다라 마바"},
              {"description_font_size", 20},
              {"description_line_height", 1.2},
              {"description_max_height", 100},
              {"title_height", 40},
              {"title_bottom_space", 8},
              {"skill_height", 32},
              {"detail_gap", 8},
              {"icon_height", 128},
              {"icon_width", 128},
              {"header_gap", 16},
              {"header_padding", {24, 24, 16, 24}},
              {"scroll_padding", {16, 24, 16, 24}},
              {"footer_height", 112},
              {"rate_height", 40},
              {"spinner_height", 64},
              {"materials_height", 160},
              {"outer_gap", 12},
              {"branch", "fixture-snack"}}}};
}

class PopupLayoutsTest : public ::testing::Test {
protected:
    void SetUp() override { resources.write_rule("source-popup-layouts.json", popup_rules()); }
    fixtures::ResourceFolder resources;
};

TEST_F(PopupLayoutsTest, WrapsAsTheGameDoes) {
    // Bound 35 + 0.2 = 35.2; "가나 다라" spans 50, so each word takes a line: 20 + 24 high, widest 20.
    const PopupTextMeasure two = popup_text_height(resources.documents(), "가나 다라", "Bold", 20, 35, 1.2);
    EXPECT_EQ(two.height, 44);
    EXPECT_EQ(two.lines, 2);
    EXPECT_EQ(two.widest, 20);
    // A single line is the first-line height whatever the multiplier.
    EXPECT_EQ(popup_text_height(resources.documents(), "가나", "Regular", 20, 35, 3.0).height, 20);
    // Two spaces keep an empty word: the line carries both spaces.
    EXPECT_EQ(popup_text_height(resources.documents(), "a  b", "Bold", 20, 100, 1.2).widest, 40);
    // A trailing line feed closes an empty last line, which adds one stride.
    const PopupTextMeasure trailing = popup_text_height(resources.documents(), "가나\n", "Bold", 20, 100, 1.2);
    EXPECT_EQ(trailing.lines, 2);
    EXPECT_EQ(trailing.height, 44);
    // Strides are added in single precision: 1.1 x 20 is not exactly 22.
    EXPECT_EQ(popup_text_height(resources.documents(), "가\n나\n다", "Bold", 20, 100, 1.1).height,
              f32(f32(20 + f32(f32(20) * 1.1)) + f32(f32(20) * 1.1)));

    EXPECT_EQ(error_text<LayoutError>([&] { popup_text_height(resources.documents(), "가나다라", "Bold", 20, 35, 1.2); }),
              "popup source token exceeds its reviewed wrapping width");
    EXPECT_EQ(error_text<LayoutError>([&] { popup_text_height(resources.documents(), "가나 다라", "Bold", 20, 35, 1.2, 43.5); }),
              "popup source text requires an unprojected best-fit branch");
    EXPECT_NO_THROW(popup_text_height(resources.documents(), "가나 다라", "Bold", 20, 35, 1.2, 44));
    // A character without an advance is a fault of the rule file, not of the layout.
    EXPECT_NE(error_text<std::runtime_error>([&] { popup_text_height(resources.documents(), "z", "Bold", 20, 100, 1.2); }), fixtures::NOTHING_THROWN);
}

TEST_F(PopupLayoutsTest, LongSessionQuitHitArea) {
    // Wrap width 110: the first text wraps after its fourth word (44 high), the second is one line (20).
    const auto [hit, meta] = long_session_quit(fixtures::canvas_at(1920, 1080, 1), resources.documents());
    EXPECT_EQ(meta["text_heights_ui"], json({44, 20}));
    const double top = 100 + 20 + 44 + 20 + 10 + 20;
    EXPECT_EQ(meta["visual_button_bounds"], json({905, top, 1015, top + 56}));
    EXPECT_EQ(hit, Rect(909, top + 4, 102, 48));
    EXPECT_EQ(meta["source_branch"], "fixture-branch");
    EXPECT_EQ(meta["source_mmml_sha256"], "fixture-mmml");
    EXPECT_EQ(meta["source_rule_revision"], "fixture-popup-1");
    EXPECT_EQ(meta["pixel_measurements_used"], false);

    json rules = popup_rules();
    rules["long_session"]["raycast_padding"] = 28;  // half the button height
    resources.write_rule("source-popup-layouts.json", rules);
    EXPECT_NE(error_text<LayoutError>([&] { long_session_quit(fixtures::canvas_at(1920, 1080, 1), resources.documents()); }), fixtures::NOTHING_THROWN);
}

TEST_F(PopupLayoutsTest, SnackPanelBands) {
    // Text width 520: the description fits one line (20 high); right column 40 + 20 + 8 + 32 + 24 = 124 < icon 128.
    const SnackBands bands = snack_observation(fixtures::canvas_at(1920, 1080, 1), resources.documents());
    const double after_header = 16 + 112 + 40 + 64 + 160 + 4 * 12;
    const double header_top = 1080 - (after_header + 128);
    const double panel_left = 1920 - 752;
    EXPECT_EQ(bands.title, Rect(panel_left + 24 + 128 + 16, header_top, 520, 40));
    EXPECT_EQ(bands.materials, Rect(panel_left, 1080 - (16 + 112 + 40 + 64 + 36) - 160, 720, 160));
    EXPECT_EQ((*bands.metadata)["header_height_ui"], 128);
    EXPECT_EQ((*bands.metadata)["description_lines"], 1);
    EXPECT_EQ((*bands.metadata)["panel_height_ui"], after_header + 128 + 16);
    EXPECT_EQ((*bands.metadata)["source_recipe_id"], 336977193);
    // Portrait centres the panel.
    EXPECT_EQ(snack_observation(fixtures::canvas_at(1080, 1920, 1), resources.documents()).materials.left(), 180);
}

TEST_F(PopupLayoutsTest, RulesOfAnotherSchemaOrRecipeAreRefused) {
    for (const auto& [path, value] : std::vector<std::pair<json::json_pointer, json>>{
             {json::json_pointer("/schema"), 2}, {json::json_pointer("/snack/recipe_id"), 336977194}}) {
        json rules = popup_rules();
        rules[path] = value;
        resources.write_rule("source-popup-layouts.json", rules);
        EXPECT_EQ(error_text<LayoutError>([&] { long_session_quit(fixtures::canvas_at(1920, 1080, 1), resources.documents()); }),
                  "current popup source rules unavailable");
    }
}

}  // namespace
}  // namespace mini_torvek
