#include "mini_torvek/layout/source_goddess_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dungeon_fixtures.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {
namespace {

using dungeon_fixtures::roles_of;
using fixtures::error_text;
using nlohmann::json;

bool has_note(const RoleGeometry& row, const std::string& note) {
    for (const json& n : row.metadata()["assumptions"]) {
        if (n == note) return true;
    }
    return false;
}

class GoddessTest : public ::testing::Test {
protected:
    RoleGeometries scene(const CanvasContext& ctx, std::string_view name, std::string_view module,
                         const json& inputs = json::object()) {
        return calculate_dungeon_geometry(ctx, rules.resources.documents(), name, module, {}, SceneInputs(inputs));
    }
    dungeon_fixtures::DungeonRules rules;
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
    const CanvasContext portrait = fixtures::canvas_at(1080, 1920, 1);
};

TEST_F(GoddessTest, ListPlacesChipsTabsFooterAndTheStageGraph) {
    const RoleGeometries rows = scene(landscape, "goddess.list", "dungeon");
    EXPECT_EQ(roles_of(rows),
              (std::vector<std::string>{"dungeon.list.difficulty.normal", "dungeon.list.difficulty.hard",
                                        "dungeon.list.difficulty.very_hard", "dungeon.list.mode.dungeon",
                                        "dungeon.list.mode.deep", "dungeon.list.enter", "dungeon.list.title",
                                        "dungeon.list.scroll", "dungeon.list.section.1-1", "dungeon.list.section.1-2",
                                        "dungeon.list.section.1-3", "dungeon.list.section.1-4"}));
    EXPECT_EQ(rows.at("dungeon.list.difficulty.normal").rect(), Rect(44, 184, 75.2, 46));
    EXPECT_EQ(rows.at("dungeon.list.difficulty.hard").rect(), Rect(127.2, 184, 96.8, 46));
    EXPECT_EQ(rows.at("dungeon.list.difficulty.very_hard").rect(), Rect(232, 184, 145.64, 46));
    EXPECT_EQ(rows.at("dungeon.list.mode.dungeon").rect(), Rect(40, 100, 200, 64));
    EXPECT_EQ(rows.at("dungeon.list.mode.deep").rect(), Rect(252, 100, 180, 64));
    EXPECT_EQ(rows.at("dungeon.list.mode.dungeon").metadata()["source_click_interior"], json({60, 100, 156, 164}));
    EXPECT_EQ(rows.at("dungeon.list.mode.dungeon").metadata()["help_exclusion_bounds"], json({156, 112, 260, 152}));
    // The deep tab's text starts one help width in, beyond its own 20-unit padding.
    EXPECT_EQ(rows.at("dungeon.list.mode.deep").metadata()["source_click_interior"], json({284, 100, 368, 164}));
    EXPECT_EQ(rows.at("dungeon.list.mode.deep").metadata()["help_exclusion_bounds"], json({368, 112, 484, 152}));
    EXPECT_EQ(rows.at("dungeon.list.enter").rect(), Rect(1024, 968, 624, 80));
    EXPECT_EQ(rows.at("dungeon.list.title").rect(), Rect(40, 0, 1840, 96));
    EXPECT_EQ(rows.at("dungeon.list.title").metadata()["actuator"], false);
    EXPECT_EQ(rows.at("dungeon.list.scroll").rect(), Rect(348, 643, 64, 64));
    EXPECT_EQ(rows.at("dungeon.list.scroll").metadata()["source_parent_bounds"], json({20, 270, 740, 1080}));
    EXPECT_EQ(rows.at("dungeon.list.scroll").metadata()["input_kind"], "scroll-only");
    EXPECT_TRUE(has_note(rows.at("dungeon.list.scroll"), "each prepared wheel notch is delivered as a separate raw input event"));
    // Cells of symbol "A", order 1 at the viewport's top-left, each narrowed to its interior.
    EXPECT_EQ(rows.at("dungeon.list.section.1-1").rect(), Rect(215, 300, 80, 60));
    EXPECT_EQ(rows.at("dungeon.list.section.1-3").rect(), Rect(315, 380, 80, 60));
    EXPECT_EQ(rows.at("dungeon.list.section.1-4").rect(), Rect(410, 295, 140, 150));
    const json& boss = rows.at("dungeon.list.section.1-4").metadata();
    EXPECT_EQ(boss["native_cell_ui_rect"], json({385, 20, 150, 160}));
    EXPECT_EQ(boss["local_ui_rect"], json({390, 25, 140, 150}));
    EXPECT_EQ(boss["native_node"]["stage_type"], 1);
    EXPECT_EQ(boss["native_group_symbol"], "A");
    EXPECT_EQ(boss["destination_name"], "룬다");
    EXPECT_EQ(boss["calibration_basis"], "reviewed-common-cell-local-interior");
    EXPECT_EQ(boss["source_payload_sha256"], rows.at("dungeon.list.title").metadata()["source_payload_sha256"]);
    EXPECT_TRUE(has_note(rows.at("dungeon.list.section.1-1"), "fixture interiors"));
    EXPECT_TRUE(has_note(rows.at("dungeon.list.mode.deep"), "fixture caption widths"));
    EXPECT_EQ(rows.at("dungeon.list.difficulty.normal").metadata()["assumptions"][0],
              "current DungeonListUI modular branch follows canvas orientation");

    const RoleGeometries deep = scene(landscape, "goddess.list", "deep");
    EXPECT_EQ(deep.at("dungeon.list.difficulty.hard").rect(), Rect(44, 184, 96.8, 46));
    EXPECT_FALSE(deep.find("dungeon.list.difficulty.normal"));
    EXPECT_FALSE(deep.find("dungeon.list.difficulty.very_hard"));
}

TEST_F(GoddessTest, GraphScrollMovesOnlyTheSections) {
    const RoleGeometries start = scene(landscape, "goddess.list", "dungeon", {{"graph_scroll_offset", 0}});
    const RoleGeometries next = scene(landscape, "goddess.list", "dungeon", {{"graph_scroll_offset", 30}});
    for (const auto& [role, row] : start) {
        const Rect moved = next.at(role).rect();
        if (role.rfind("dungeon.list.section.", 0) == 0) {
            EXPECT_EQ(moved, row.rect().translated(0, -30)) << role;
        } else {
            EXPECT_EQ(moved, row.rect()) << role;
        }
    }
    EXPECT_TRUE(has_note(next.at("dungeon.list.section.1-1"),
                         "nonzero graph offset follows delivered prepared wheel events, not a live position read"));
    EXPECT_FALSE(has_note(start.at("dungeon.list.section.1-1"),
                          "nonzero graph offset follows delivered prepared wheel events, not a live position read"));
    const RoleGeometries far = scene(landscape, "goddess.list", "dungeon", {{"graph_scroll_offset", 100}});
    EXPECT_FALSE(far.at("dungeon.list.section.1-1").ocr_rect().has_value());  // above the viewport
    EXPECT_EQ(far.at("dungeon.list.section.1-3").ocr_rect(), Rect(315, 280, 80, 60));
}

TEST_F(GoddessTest, DestinationWidthsAndCalibration) {
    const RoleGeometries named = scene(landscape, "goddess.list", "dungeon", {{"destination_name", "룬다"}});
    EXPECT_EQ(scene(landscape, "goddess.list", "dungeon", {{"destination_name", ""}}), named);
    EXPECT_EQ(scene(landscape, "goddess.list", "dungeon"), named);

    const RoleGeometries widths = scene(landscape, "goddess.list", "dungeon", {{"mode_widths", {220, 180}}});
    EXPECT_EQ(widths.at("dungeon.list.mode.dungeon").rect().width(), 220);
    EXPECT_FALSE(has_note(widths.at("dungeon.list.mode.dungeon"), "fixture caption widths"));

    // Portrait: a calibration entry replaces the section rectangles it names.
    const RoleGeometries calibrated = scene(portrait, "goddess.list", "dungeon", {{"destination_name", "시험"}});
    EXPECT_EQ(calibrated.at("dungeon.list.section.1-2").rect(), Rect(180, 684, 50, 40));
    EXPECT_EQ(calibrated.at("dungeon.list.section.1-2").metadata()["calibration_basis"],
              "reviewed-portrait-pc70-1916x2041");
    EXPECT_EQ(calibrated.at("dungeon.list.section.1-2").metadata()["native_group_symbol"], "B");
    EXPECT_EQ(calibrated.at("dungeon.list.section.1-1").metadata()["calibration_basis"],
              "reviewed-common-cell-local-interior");
    EXPECT_EQ(calibrated.at("dungeon.list.difficulty.normal").rect(), Rect(44, 184, 75.2, 46));
}

TEST_F(GoddessTest, EntryFooterMatchingAndMissions) {
    const RoleGeometries rows = scene(landscape, "goddess.entry", "dungeon");
    EXPECT_EQ(roles_of(rows), (std::vector<std::string>{"dungeon.entry.back", "dungeon.entry.party_search",
                                                        "dungeon.entry.confirm", "dungeon.entry.match",
                                                        "dungeon.entry.match.label", "dungeon.entry.scroll",
                                                        "dungeon.mission.accept", "dungeon.entry.mission",
                                                        "dungeon.entry.double_loot"}));
    EXPECT_EQ(rows.at("dungeon.entry.back").rect(), Rect(10, 20, 80, 60));
    EXPECT_EQ(rows.at("dungeon.entry.back").metadata()["source"], "fixture/back");
    EXPECT_EQ(rows.at("dungeon.entry.back").metadata()["recovery_only"], true);
    EXPECT_EQ(rows.at("dungeon.entry.party_search").rect(), Rect(1024, 968, 240, 80));
    EXPECT_EQ(rows.at("dungeon.entry.confirm").rect(), Rect(1280, 968, 368, 80));  // 16 units after
    EXPECT_EQ(rows.at("dungeon.entry.match").rect(), Rect(1654, 676, 58, 32));
    EXPECT_EQ(rows.at("dungeon.entry.match.label").rect(), Rect(1414, 676, 240, 32));
    EXPECT_EQ(rows.at("dungeon.entry.scroll").rect(), Rect(348, 558, 64, 64));
    EXPECT_EQ(rows.at("dungeon.entry.mission").rect(), Rect(40, 120, 680, 322));
    EXPECT_EQ(rows.at("dungeon.mission.accept").rect(), Rect(520, 344, 168, 64));
    EXPECT_EQ(rows.at("dungeon.entry.double_loot").rect(), Rect(504, 612, 168, 64));
    EXPECT_EQ(rows.at("dungeon.entry.double_loot").metadata()["source_parent_bounds"], json({64, 438, 696, 700}));
    const json notes = rows.at("dungeon.entry.back").metadata()["assumptions"];
    EXPECT_EQ(notes, json({"current GoddessDungeonEntryUI modular branch follows canvas orientation",
                           "candidate runtime SafeArea has zero client insets; serialized editor safe ratios not reused",
                           "candidate initial mission scroll offset=0",
                           "standard SingleDungeon goal row: top8+line24; nonstandard mission content requires explicit height",
                           "candidate initial route party_search_visible=True", "candidate initial route entry_visible=True",
                           "candidate initial route matching_visible=True",
                           "candidate initial route mission_rewards_present=True"}));

    const RoleGeometries no_search = scene(landscape, "goddess.entry", "dungeon", {{"party_search_visible", false}});
    EXPECT_EQ(no_search.at("dungeon.entry.confirm").rect(), Rect(1024, 968, 624, 80));
    const RoleGeometries no_entry = scene(landscape, "goddess.entry", "dungeon", {{"entry_visible", false}});
    EXPECT_EQ(no_entry.at("dungeon.entry.party_search").rect(), Rect(1024, 968, 624, 80));
    EXPECT_FALSE(no_entry.find("dungeon.entry.confirm"));

    const RoleGeometries third = scene(landscape, "goddess.entry", "dungeon",
                                       {{"mission_index", 2}, {"preceding_mission_heights", {300, 320}}});
    EXPECT_EQ(third.at("dungeon.entry.mission").rect().top() - rows.at("dungeon.entry.mission").rect().top(), 636);

    // Landscape matching ignores the mission scroll; portrait follows it.
    const RoleGeometries scrolled = scene(landscape, "goddess.entry", "dungeon", {{"mission_scroll_offset", 30}});
    EXPECT_EQ(scrolled.at("dungeon.entry.match").rect(), rows.at("dungeon.entry.match").rect());
    EXPECT_EQ(scrolled.at("dungeon.entry.mission").rect().top(), 90);
    const RoleGeometries upright = scene(portrait, "goddess.entry", "dungeon");
    EXPECT_EQ(upright.at("dungeon.entry.match").rect(), Rect(762, 314, 58, 32));
    EXPECT_EQ(upright.at("dungeon.entry.match").metadata()["active_layout_binding"]["content_top_ui"], 200);
    EXPECT_EQ(scene(portrait, "goddess.entry", "dungeon", {{"mission_scroll_offset", 30}}).at("dungeon.entry.match").rect(),
              Rect(762, 284, 58, 32));
    EXPECT_EQ(upright.at("dungeon.entry.mission").rect().top(), 784);
    EXPECT_EQ(scene(portrait, "goddess.entry", "dungeon", {{"mission_rewards_present", false}})
                  .at("dungeon.entry.mission")
                  .rect()
                  .top(),
              558);
}

TEST_F(GoddessTest, DeepEntryHasNoDoubleLootAndWarningIsShared) {
    const RoleGeometries deep = scene(landscape, "goddess.entry", "deep");
    EXPECT_FALSE(deep.find("dungeon.entry.double_loot"));
    EXPECT_EQ(error_text<LayoutError>(
                  [&] { scene(landscape, "goddess.entry", "deep", {{"double_loot_info_height", 60}}); }),
              "unknown source dungeon inputs: double_loot_info_height");
    const RoleGeometries loot = scene(landscape, "goddess.entry", "dungeon",
                                      {{"double_loot_info_height", 60}, {"preceding_double_loot_heights", {100}}});
    EXPECT_EQ(loot.at("dungeon.entry.double_loot").metadata()["source_parent_bounds"], json({64, 546, 696, 818}));

    const RoleGeometries warning = scene(landscape, "goddess.warning", "dungeon");
    EXPECT_EQ(warning.at("dungeon.entry.free_warning").rect(), Rect(964, 918, 274, 80));
    EXPECT_EQ(scene(landscape, "goddess.warning", "deep"), [&] {
        RoleGeometries same;
        for (const auto& [role, row] : warning) {
            json meta = row.metadata();
            meta["module"] = "deep";
            same.add(role, row.with_metadata(meta));
        }
        return same;
    }());
    EXPECT_EQ(warning.at("dungeon.entry.free_warning").metadata()["source_functions"], json({202, 210}));
}

TEST_F(GoddessTest, RefusalsNameTheirInput) {
    struct Case {
        std::string scene;
        json inputs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"goddess.list", {{"safe_area", {0, 0, 100}}}, "Goddess safe_area must be an in-client physical rectangle"},
        {"goddess.list", {{"mode_widths", {200}}}, "mode_widths requires dungeon/deep content widths"},
        {"goddess.list", {{"mode_widths", {200, -1}}}, "mode_width must be finite and nonnegative"},
        {"goddess.list", {{"mode_widths", {200, 120}}}, "category width must contain its source minimum text and padding"},
        {"goddess.list", {{"destination_name", 7}}, "destination_name must be text"},
        {"goddess.list", {{"destination_name", "없는 곳"}}, "missing source dungeon input: 없는 곳"},
        {"goddess.list", {{"graph_scroll_offset", -30}}, "graph_scroll_offset must be finite and nonnegative"},
        {"goddess.entry", {{"entry_visible", "no"}}, "entry_visible must be boolean"},
        {"goddess.entry", {{"mission_index", 1.0}}, "mission_index must be a nonnegative integer"},
        {"goddess.entry", {{"mission_index", -1}}, "mission_index must be a nonnegative integer"},
        {"goddess.entry", {{"mission_index", 2}, {"preceding_mission_heights", {300}}},
         "every preceding mission requires its explicit current UI-unit height"},
        {"goddess.entry", {{"mission_index", 1}}, "every preceding mission requires its explicit current UI-unit height"},
        {"goddess.entry", {{"mission_index", 1}, {"preceding_mission_heights", {-3}}},
         "preceding mission height must be finite and nonnegative"},
        {"goddess.entry", {{"preceding_double_loot_heights", 40}}, "preceding_double_loot_heights must contain UI-unit heights"},
        {"goddess.entry", {{"preceding_double_loot_heights", {"40"}}}, "preceding sub-mission height must be finite and nonnegative"},
        {"goddess.entry", {{"mission_description_height", -1}}, "mission_description_height must be finite and nonnegative"},
        {"goddess.entry", {{"mission_scroll_offset", "top"}}, "mission_scroll_offset must be finite and nonnegative"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] { scene(landscape, c.scene, "dungeon", c.inputs); }), c.message) << c.inputs;
    }
    // A calibrated section the computed graph lacks.
    auto calibration = fixtures::rule_snapshot([] {
        json values = dungeon_fixtures::geometry_values();
        values["coordinates.dungeon.stage.portrait_calibration"]["dungeon:시험"]["9-9"] = {0, 0, 10, 10};
        return values;
    }());
    auto scope = execution_rules::use_snapshot(calibration);
    EXPECT_EQ(error_text<LayoutError>([&] { scene(portrait, "goddess.list", "dungeon", {{"destination_name", "시험"}}); }),
              "missing source dungeon input: 9-9");
}

TEST_F(GoddessTest, CategoryRegionsServeTheCompilerDirectly) {
    const std::vector<GoddessCategoryRegion> regions = goddess_category_regions(landscape, rules.resources.documents());
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].module, "dungeon");
    EXPECT_EQ(regions[1].tab, Rect(252, 100, 180, 64));
    EXPECT_EQ(regions[1].text_interior, Rect(284, 100, 84, 64));
    EXPECT_EQ((*regions[1].rule)["spacing_ui"], 12);
    // Without a help width beyond the padding the text starts at the padding.
    EXPECT_EQ(goddess_category_regions(landscape, rules.resources.documents(), Rect(0, 0, 1920, 1080), std::vector<double>{200, 200})[0].text_interior,
              Rect(60, 100, 96, 64));
}

}  // namespace
}  // namespace mini_torvek
