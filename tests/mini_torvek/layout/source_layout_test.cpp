// Safe area, grid tracks, tab bars and caption widths.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/layout/source_grid_layout.hpp"
#include "mini_torvek/layout/source_screen_padding.hpp"
#include "mini_torvek/layout/source_text_metrics.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// Mobile style pins the percent to 100, so the profile alone sets the scale.
CanvasContext context_at(double width, double height, double scale) {
    const CanvasProfile profile(width / scale, height / scale, width / scale, "test profile");
    return resolve_canvas(Viewport(width, height), "mobile", 70, width > height ? "landscape" : "portrait", profile);
}

json padding_rules(double bar, json landscape_counter = {0, 0, 0, 0}) {
    return {{"formula", "mmml-global-counter-v1"},
            {"platform", "windows-desktop"},
            {"raw_safe_area", "physical-client-content"},
            {"portrait", {{"notification_bar_pixels", 0}, {"counter_padding_ui", {0, 0, 0, 0}}}},
            {"landscape", {{"notification_bar_pixels", bar}, {"counter_padding_ui", landscape_counter}}},
            {"source_refs", {"client"}}};
}

TEST(ScreenPadding, DesktopSafeAreaKeepsOnlyTheUncounteredTopBand) {
    const auto ctx = context_at(1920, 1080, 1.5);
    ASSERT_EQ(ctx.scale(), 1.5);
    EXPECT_EQ(calculate_screen_safe_area(ctx, padding_rules(0)), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(calculate_screen_safe_area(ctx, padding_rules(40, {0, 0, 20, 0})), Rect(0, 10, 1920, 1070));
    EXPECT_EQ(calculate_screen_safe_area(ctx, padding_rules(40, {0, 0, 30, 0})), Rect(0, 0, 1920, 1080));
}

TEST(ScreenPadding, RawSafeAreaAndCounterPaddingOrderLeftRightTopBottom) {
    const auto ctx = context_at(1920, 1080, 2);
    ASSERT_EQ(ctx.scale(), 2);
    const Rect raw(100, 0, 1700, 1000);  // 100 left, 120 right, 80 bottom
    EXPECT_EQ(calculate_screen_safe_area(ctx, padding_rules(0, {40, 10, 0, 50}), raw), Rect(20, 0, 1800, 1080));
    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { calculate_screen_safe_area(ctx, padding_rules(0), Rect(-1, 0, 100, 100)); }),
              "physical screen safe area must lie inside the client");
}

TEST(ScreenPadding, RuleRefusals) {
    const auto with = [](const std::function<void(json&)>& edit) {
        json r = padding_rules(40);
        edit(r);
        return fixtures::error_text<LayoutError>([&] { validate_screen_padding(r); });
    };
    const struct {
        std::function<void(json&)> edit;
        std::string message;
    } cases[] = {
        {[](json&) {}, fixtures::NOTHING_THROWN},
        {[](json& r) { r.erase("source_refs"); }, "screen padding rules need explicit source/platform/orientation fields"},
        {[](json& r) { r["extra"] = 1; }, "screen padding rules need explicit source/platform/orientation fields"},
        {[](json& r) { r = json::array(); }, "screen padding rules need explicit source/platform/orientation fields"},
        {[](json& r) { r["formula"] = "mmml-global-counter-v2"; }, "unsupported screen padding formula or platform"},
        {[](json& r) { r["platform"] = "android"; }, "unsupported screen padding formula or platform"},
        {[](json& r) { r["portrait"].erase("counter_padding_ui"); }, "invalid screen padding orientation"},
        {[](json& r) { r["landscape"]["counter_padding_ui"] = {1, 2, 3}; },
         "counter padding must be left/right/top/bottom UI units"},
        {[](json& r) { r["landscape"]["counter_padding_ui"] = {1, 2, 3, -1}; }, "invalid screen padding number"},
        {[](json& r) { r["landscape"]["counter_padding_ui"] = {1, 2, 3, true}; }, "invalid screen padding number"},
        {[](json& r) { r["landscape"]["notification_bar_pixels"] = 10000.5; }, "invalid screen padding number"},
        {[](json& r) { r["landscape"]["notification_bar_pixels"] = 10000; }, fixtures::NOTHING_THROWN},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.edit), c.message);
}

TEST(GridLayout, ScreenParentsOfTheCraftingAndProfileGrids) {
    const Rect landscape(0, 0, 1920, 1080);
    const Rect portrait(0, 0, 1080, 1920);
    const struct {
        Rect actual;
        Rect expected;
    } cases[] = {
        {crafting_parent(landscape, 1, true), Rect(160, 96, 1728, 984)},
        {crafting_parent(landscape, 1, true, true), Rect(0, 0, 144, 1080)},
        {profile_parent(landscape, 1, true), Rect(186, 116, 1692, 964)},
        {crafting_parent(portrait, 1, false), Rect(0, 96, 1080, 1724)},
        {crafting_parent(portrait, 1, false, true), Rect(0, 1788, 1080, 132)},
        {profile_parent(portrait, 1, false), Rect(200, 116, 680, 1656)},
        {profile_parent(portrait, 1, false, true), Rect(0, 1792, 1080, 128)},
        // The grid follows the safe rectangle's origin and the scale.
        {crafting_parent(Rect(10, 20, 3840, 2160), 2, true), Rect(330, 212, 3456, 1968)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(GridLayout, TracksAndSpansRefusals) {
    const Rect parent(0, 0, 100, 100);
    const std::vector<GridTrack> cols{10, "1fr", 20};
    const std::vector<GridTrack> rows{"2fr", "1.5fr"};
    EXPECT_EQ(grid_cell(parent, cols, rows, {2, 3}, 2, 1), Rect(10, 100 * 2 / 3.5, 90, 100 * 1.5 / 3.5));
    const std::vector<GridTrack> portrait_crafting{144, 0, "1fr", 32};
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] { grid_cell(parent, cols, rows, {2, 1}, 1, 1); }, "MMML grid span is inclusive, 1-based track indexes"},
        {[&] { grid_cell(parent, cols, rows, 0, 1, 1); }, "MMML grid span is inclusive, 1-based track indexes"},
        {[&] { grid_cell(parent, cols, rows, 4, 1, 1); }, "MMML grid span is inclusive, 1-based track indexes"},
        {[&] { grid_cell(Rect(0, 0, 1080, 100), portrait_crafting, rows, 2, 1, 1); }, "invalid width: 0"},
        {[&] { grid_cell(parent, {}, rows, 1, 1, 1); }, "resolved MMML tracks and positive scale required"},
        {[&] { grid_cell(parent, cols, rows, 1, 1, 0); }, "resolved MMML tracks and positive scale required"},
        {[&] { grid_cell(parent, {-1, "1fr"}, rows, 1, 1, 1); }, "invalid MMML track extent"},
        {[&] { grid_cell(parent, {"0fr"}, rows, 1, 1, 1); }, "invalid MMML track extent"},
        {[&] { grid_cell(parent, {60, 41}, rows, 1, 1, 1); }, "MMML fixed tracks exceed parent"},
        {[&] { GridTrack("1px"); }, "MMML track must be explicit px or fr"},
        {[&] { GridTrack("fr"); }, "MMML track must be explicit px or fr"},
        {[&] { grid_cell(parent, {100 + 1e-8}, rows, 1, 1, 1); }, fixtures::NOTHING_THROWN},
        {[&] { grid_cell(parent, {100 + 1e-6}, rows, 1, 1, 1); }, "MMML fixed tracks exceed parent"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtures::error_text<LayoutError>(c.action), c.message);
}

TEST(GridLayout, MainTabBarShrinksButtonsAndGapsTogether) {
    const Rect nav(0, 0, 144, 1080);
    const MainTabBar five = main_tab_rects(nav, 1, true, 5);
    EXPECT_EQ(five.ratio, 1);
    ASSERT_EQ(five.buttons.size(), 5u);
    const double tops[] = {226, 374, 522, 670, 818};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five.buttons[i], Rect(24, tops[i], 112, 100));

    const MainTabBar seven = main_tab_rects(nav, 1, true, 7);
    EXPECT_DOUBLE_EQ(seven.ratio, 952.0 / 988.0);
    EXPECT_DOUBLE_EQ(seven.buttons[0].top(), 96);
    EXPECT_NEAR(seven.buttons[0].width(), 107.9, 0.05);
    EXPECT_NEAR(seven.buttons[0].height(), 96.4, 0.05);
    EXPECT_DOUBLE_EQ(seven.buttons[6].bottom(), 96 + 952);

    // With the title included the box starts 32 units down.
    EXPECT_EQ(main_tab_rects(nav, 1, true, 1, false).buttons[0], Rect(24, 32 + (1016 - 100) / 2.0, 112, 100));

    // Portrait: a row along the top of the parent.
    const MainTabBar row = main_tab_rects(Rect(0, 0, 1080, 200), 1, false, 3);
    EXPECT_EQ(row.ratio, 1);
    EXPECT_EQ(row.buttons[0], Rect(540 - 176, 12, 112, 100));
    EXPECT_EQ(row.buttons[2].left(), 540 - 176 + 240);
    const MainTabBar crowded = main_tab_rects(Rect(0, 0, 1080, 200), 1, false, 10);
    EXPECT_DOUBLE_EQ(crowded.ratio, 1016.0 / 1192.0);
    EXPECT_DOUBLE_EQ(crowded.buttons[0].left(), 32);

    EXPECT_EQ(fixtures::error_text<LayoutError>([&] { main_tab_rects(nav, 1, true, 0); }), "positive current tab count required");
}

class TextMetrics : public ::testing::Test {
protected:
    std::filesystem::path write(const json& doc) {
        const auto path = dir_.path() / ("metrics-" + std::to_string(++written_) + ".json");
        fixtures::write_text(path, doc.dump());
        return path;
    }
    static json small_table() {
        return {{"units_per_em", 1000},
                {"advances", {{"A", 600}, {" ", 250}, {"가", 500}}},
                {"ranges", {{0xAC00, 0xD7A3, 900}, {0xD7A0, 0xD7FF, 700}}},
                {"source", "fixture font"},
                {"font_sha256", std::string(64, '1')},
                {"font_stack_sha256", std::string(64, '2')}};
    }
    fixtures::TempDir dir_;
    int written_ = 0;
};

TEST_F(TextMetrics, WidthsSumAdvancesAndScaleByFontSize) {
    const auto path = write(small_table());
    const TextWidths w = source_text_widths({{"ok", "A 각"}, {"gak", "가각"}, {"empty", ""}}, 20, path);
    // "가" has its own entry; "각" falls in the single Hangul range.
    EXPECT_DOUBLE_EQ(w.width("ok"), (600 + 250 + 900) * 20 / 1000.0);
    EXPECT_DOUBLE_EQ(w.width("gak"), (500 + 900) * 20 / 1000.0);
    EXPECT_EQ(w.width("empty"), 0);
    EXPECT_EQ(w.widths[0].first, "ok");
    EXPECT_EQ(w.provenance.text_metric_source, "fixture font");
    EXPECT_EQ(w.provenance.font_sha256, std::string(64, '1'));
    EXPECT_EQ(w.provenance.text_metric_rule_sha256, base::sha256_hex(fixtures::read_text(path)));
}

TEST_F(TextMetrics, Refusals) {
    json negative = small_table();
    negative["advances"]["A"] = -1;
    json bad_units = small_table();
    bad_units["units_per_em"] = 1000.0;
    const auto good = write(small_table());
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] { source_text_widths({{"x", "B"}}, 20, good); }, "explicit current text width required for glyph: 'B'"},
        // U+D7A0 lies in both ranges.
        {[&] { source_text_widths({{"x", "\xED\x9E\xA0"}}, 20, good); },
         "explicit current text width required for glyph: '\xED\x9E\xA0'"},
        {[&] { source_text_widths({{"x", "A"}}, 0, good); }, "positive source font size required"},
        {[&] { source_text_widths({{"x", "A"}}, std::nan(""), good); }, "positive source font size required"},
        {[&] { source_text_widths({{"x", "A"}}, 20, write(negative)); }, "invalid source font advance"},
        {[&] { source_text_widths({{"x", "A"}}, 20, write(bad_units)); }, "source font units required"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtures::error_text<LayoutError>(c.action), c.message);

    // The font size is checked before the file is read.
    EXPECT_THROW(source_text_widths({{"x", "A"}}, -1, dir_.path() / "absent.json"), LayoutError);
    // A missing or malformed file is a data failure, not a layout refusal.
    json lacking = small_table();
    lacking.erase("ranges");
    for (const auto& path : {dir_.path() / "absent.json", write(lacking)}) {
        try {
            source_text_widths({{"x", "A"}}, 20, path);
            ADD_FAILURE() << path;
        } catch (const LayoutError& e) {
            ADD_FAILURE() << e.what();
        } catch (const std::runtime_error&) {
        }
    }
}

TEST(ShippedTextMetrics, CoversHangulAsciiAndCalculatorPunctuation) {
    const auto path = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources/ui-rules/source-text-metrics.json";
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii += c;
    const TextWidths w = source_text_widths(
        {{"korean", "채집 시작"}, {"jamo", "ㄱㅎㅏ"}, {"ascii", ascii}, {"marks", "·×…→※～"}}, 24, path);
    for (const auto& [name, width] : w.widths) EXPECT_GT(width, 0) << name;
    // Every Hangul syllable shares one advance, so a caption's width follows its length.
    const TextWidths syllables = source_text_widths({{"two", "가나"}, {"four", "힣힣힣힣"}}, 24, path);
    EXPECT_DOUBLE_EQ(syllables.width("four"), 2 * syllables.width("two"));
    const json doc = json::parse(fixtures::read_text(path));
    EXPECT_NE(doc.at("provenance").get<std::string>().find("NOT measured from the game client"), std::string::npos);
}

}  // namespace
}  // namespace mini_torvek
