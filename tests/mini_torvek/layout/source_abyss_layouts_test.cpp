#include "mini_torvek/layout/source_abyss_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dungeon_fixtures.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/layout/source_abyss_data.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {
namespace {

using dungeon_fixtures::roles_of;
using fixtures::error_text;
using nlohmann::json;

class AbyssTest : public ::testing::Test {
protected:
    RoleGeometries abyss(const CanvasContext& ctx, std::string_view scene, const json& inputs = json::object()) {
        return calculate_dungeon_geometry(ctx, rules.resources.documents(), scene, "abyss", {}, SceneInputs(inputs));
    }
    dungeon_fixtures::DungeonRules rules;
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
    const CanvasContext portrait = fixtures::canvas_at(1080, 1920, 1);
    const CanvasContext landscape_2x = fixtures::canvas_at(3840, 2160, 2);
    const CanvasContext portrait_2x = fixtures::canvas_at(2160, 3840, 2);
};

TEST_F(AbyssTest, GroupCardsFollowTheSafeWidthAndTheScroll) {
    // A 1,600-unit safe area gives 660-unit cards, 1,700 gives 720; the right edge stays 48 units in.
    const RoleGeometries narrow = abyss(landscape_2x, "abyss.list",
                                        {{"ordered_group_ids", {"a", "b"}}, {"safe_area", {200, 0, 3200, 2160}}});
    EXPECT_EQ(narrow.at("abyss.list.group.a").rect(), Rect(1984, 192, 1320, 288));
    EXPECT_EQ(narrow.at("abyss.list.group.b").rect(), Rect(1984, 496, 1320, 288));
    const RoleGeometries wide = abyss(landscape_2x, "abyss.list",
                                      {{"ordered_group_ids", {"a"}}, {"safe_area", {200, 0, 3400, 2160}}});
    EXPECT_EQ(wide.at("abyss.list.group.a").rect(), Rect(2064, 192, 1440, 288));

    const RoleGeometries scrolled =
        abyss(landscape_2x, "abyss.list",
              {{"ordered_group_ids", {"a", "b"}}, {"safe_area", {200, 0, 3200, 2160}}, {"scroll_offset", 152}});
    EXPECT_FALSE(scrolled.at("abyss.list.group.a").ocr_rect().has_value());
    EXPECT_FALSE(scrolled.at("abyss.list.group.a").visible());
    EXPECT_EQ(scrolled.at("abyss.list.group.b").rect().top(), 192);  // the viewport's top

    const json& meta = narrow.at("abyss.list.group.b").metadata();
    EXPECT_EQ(meta["index"], 1);
    EXPECT_EQ(meta["ordered_group_ids"], json({"a", "b"}));
    EXPECT_EQ(meta["root_layout"], "source-landscape-grid-right-aligned");
    EXPECT_EQ(meta["scroll_viewport_bounds"], json({1700, 192, 3304, 2160}));
    EXPECT_EQ(meta["source_functions"], json({721, 728, 210}));
    EXPECT_EQ(meta["assumptions"], json({"Screen.SafeArea.left/right in slot-width expression use edge insets",
                                         "candidate initial-route vertical scroll offset=0"}));
    EXPECT_EQ(scrolled.at("abyss.list.group.b").metadata()["assumptions"].size(), 1u);

    const RoleGeometries upright = abyss(portrait_2x, "abyss.list", {{"ordered_group_ids", {"a"}}});
    EXPECT_EQ(upright.at("abyss.list.group.a").rect(), Rect(420, 1284, 1320, 288));
    EXPECT_EQ(upright.at("abyss.list.group.a").metadata()["assumptions"][0],
              "candidate Screen.SafeArea has zero client insets");
}

TEST_F(AbyssTest, EntryWithNoInputsRecordsEveryDefault) {
    const RoleGeometries rows = abyss(landscape, "abyss.entry");
    EXPECT_EQ(roles_of(rows), (std::vector<std::string>{"abyss.party.solo", "abyss.party.together", "abyss.entry.title",
                                                        "abyss.difficulty.beginner", "abyss.difficulty.hard",
                                                        "abyss.difficulty.hell", "abyss.entry.confirm",
                                                        "abyss.entry.match", "abyss.entry.match.label"}));
    EXPECT_EQ(rows.at("abyss.party.solo").rect(), Rect(660, 12, 280, 96));
    EXPECT_EQ(rows.at("abyss.party.together").rect(), Rect(980, 12, 280, 96));
    EXPECT_EQ(rows.at("abyss.entry.title").rect(), Rect(56, 112, 1808, 46));
    // Chips are 40 units wider than their caption (20 units per syllable here), 10 apart.
    EXPECT_EQ(rows.at("abyss.difficulty.beginner").rect(), Rect(56, 174, 80, 46));
    EXPECT_EQ(rows.at("abyss.difficulty.hard").rect(), Rect(146, 174, 100, 46));
    EXPECT_EQ(rows.at("abyss.difficulty.hell").rect(), Rect(256, 174, 80, 46));
    EXPECT_EQ(rows.at("abyss.difficulty.hard").metadata()["text_label"], "어려움");
    EXPECT_EQ(rows.at("abyss.difficulty.hard").metadata()["text_width_ui"], 60.0);
    EXPECT_EQ(rows.at("abyss.difficulty.hard").metadata()["text_metric_source"], "fixture metrics");
    EXPECT_EQ(rows.at("abyss.entry.confirm").rect(), Rect(1244, 960, 600, 80));
    EXPECT_EQ(rows.at("abyss.entry.match").rect(), Rect(1818, 576, 56, 32));
    EXPECT_EQ(rows.at("abyss.entry.match.label").rect(), Rect(1560, 576, 240, 32));
    EXPECT_EQ(rows.at("abyss.entry.match.label").metadata()["actuator"], false);

    const json party_notes = {"candidate Screen.SafeArea has zero client insets",
                              "candidate initial-route play_mode_visible=True",
                              "candidate unknown playMode.selectedIndex uses together for Portrait hcenter"};
    EXPECT_EQ(rows.at("abyss.party.solo").metadata()["assumptions"], party_notes);
    json match_notes = party_notes;
    for (const char* note : {"candidate initial-route dropdown_open=False",
                             "source supported difficulty prefix; initial horizontal focus offset=0",
                             "unset difficulty flow vertical alignment is centered",
                             "PageBottomButtonGroup unset horizontal placement is centered;gridCol1/3 spans all tracks",
                             "candidate initial-route entry_button_visible=True",
                             "candidate initial-route left_button_visible=False",
                             "candidate initial-route chance_meeting_active=True",
                             "candidate initial-route has_unique_rewards=True",
                             "candidate initial-route matching_enabled=True",
                             "unset matching scaler horizontal placement is centered in entry column"}) {
        match_notes.push_back(note);
    }
    EXPECT_EQ(rows.at("abyss.entry.match").metadata()["assumptions"], match_notes);
    EXPECT_EQ(rows.at("abyss.difficulty.hell").metadata()["assumptions"].size(), 6u);
}

TEST_F(AbyssTest, PartyButtonsAndPortraitShift) {
    const RoleGeometries solo = abyss(portrait, "abyss.entry", {{"selected_party", "solo"}});
    EXPECT_EQ(solo.at("abyss.party.solo").rect(), Rect(274, 12, 280, 96));
    EXPECT_EQ(solo.at("abyss.party.solo").metadata()["source_enabled"], false);
    EXPECT_EQ(solo.at("abyss.party.together").metadata()["source_enabled"], true);
    EXPECT_FALSE(solo.at("abyss.party.solo").enabled());

    const RoleGeometries unknown = abyss(portrait, "abyss.entry");
    EXPECT_EQ(unknown.at("abyss.party.solo").rect(), Rect(264, 12, 280, 96));
    EXPECT_EQ(unknown.at("abyss.party.solo").metadata()["source_enabled"], true);
    EXPECT_EQ(unknown.at("abyss.party.together").metadata()["source_enabled"], true);
    EXPECT_EQ(unknown.at("abyss.entry.title").rect(), Rect(40, 144, 1000, 46));

    const RoleGeometries hidden = abyss(portrait, "abyss.entry", {{"play_mode_visible", false}});
    EXPECT_FALSE(hidden.find("abyss.party.solo"));
    EXPECT_FALSE(hidden.find("abyss.party.together"));
    EXPECT_EQ(hidden.at("abyss.entry.title").rect(), Rect(40, 120, 1000, 46));

    EXPECT_EQ(abyss(landscape, "abyss.entry", {{"selected_party", "together"}}).at("abyss.party.solo").rect().left(), 660);
}

TEST_F(AbyssTest, FooterSplitAndMatchingToggle) {
    const AbyssFooter split = abyss_footer_rects(landscape, rules.resources.documents());
    EXPECT_EQ(split.group, Rect(1244, 960, 600, 80));
    EXPECT_EQ(split.left, Rect(1244, 960, 145, 80));
    EXPECT_EQ(split.right, Rect(1409, 960, 435, 80));

    const RoleGeometries both = abyss(landscape, "abyss.entry", {{"left_button_visible", true}});
    EXPECT_EQ(both.at("abyss.entry.left").rect(), split.left);
    EXPECT_EQ(both.at("abyss.entry.confirm").rect(), split.right);

    // The sibling hidden: the entry button spans the group, its click interior stays the right part.
    const json alone = abyss(landscape, "abyss.entry").at("abyss.entry.confirm").metadata();
    EXPECT_EQ(alone["source_click_interior"], json({1409, 960, 1844, 1040}));
    EXPECT_EQ(alone["entry_sibling_exclusion"], json({1244, 960, 1389, 1040}));
    EXPECT_EQ(alone["entry_common_interior_prepared"], true);

    const RoleGeometries sibling = abyss(landscape, "abyss.entry",
                                         {{"left_button_visible", true}, {"entry_button_visible", false}});
    EXPECT_EQ(sibling.at("abyss.entry.left").rect(), split.group);
    EXPECT_FALSE(sibling.find("abyss.entry.confirm"));

    const RoleGeometries plain = abyss(landscape, "abyss.entry", {{"has_unique_rewards", false}});
    EXPECT_EQ(plain.at("abyss.entry.match").rect(), Rect(1818, 654, 56, 32));  // 78 units lower
    const RoleGeometries locked = abyss(landscape, "abyss.entry", {{"matching_enabled", false}});
    EXPECT_EQ(locked.at("abyss.entry.match").metadata()["source_enabled"], false);
    const RoleGeometries off = abyss(landscape, "abyss.entry", {{"chance_meeting_active", false}});
    EXPECT_FALSE(off.find("abyss.entry.match"));
    EXPECT_FALSE(off.find("abyss.entry.match.label"));

    const RoleGeometries scrolled = abyss(landscape, "abyss.entry", {{"difficulty_scroll_offset", 30}});
    EXPECT_EQ(scrolled.at("abyss.difficulty.beginner").rect().left(), 26);
    EXPECT_EQ(scrolled.at("abyss.difficulty.beginner").metadata()["horizontal_scroll_ui"], 30.0);
}

TEST_F(AbyssTest, RefusalsNameTheirInput) {
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) many.push_back("g" + std::to_string(i));
    const std::string ids = "explicit ordered stable Abyss group IDs required";
    const std::string safe = "Abyss safe_area must be an in-client physical rectangle";
    struct Case {
        std::string scene;
        json inputs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"abyss.list", json::object(), "missing source dungeon input: ordered_group_ids"},
        {"abyss.list", {{"ordered_group_ids", json::array()}}, ids},
        {"abyss.list", {{"ordered_group_ids", "a"}}, ids},
        {"abyss.list", {{"ordered_group_ids", {"A"}}}, ids},
        {"abyss.list", {{"ordered_group_ids", {"a", "a"}}}, ids},
        {"abyss.list", {{"ordered_group_ids", many}}, ids},
        {"abyss.list", {{"ordered_group_ids", {"a"}}, {"scroll_offset", -1}}, "scroll_offset must be a finite nonnegative number"},
        {"abyss.list", {{"ordered_group_ids", {"a"}}, {"scroll_offset", true}}, "scroll_offset must be a finite nonnegative number"},
        {"abyss.list", {{"ordered_group_ids", {"a"}}, {"safe_area", {0, 0, 1921, 1080}}}, safe},
        {"abyss.list", {{"ordered_group_ids", {"a"}}, {"safe_area", "everything"}}, safe},
        {"abyss.list", {{"ordered_group_ids", {"a"}}, {"safe_area", {0, 0, 700, 1080}}},
         "Abyss Landscape source grid has no fourth-column viewport"},
        {"abyss.entry", {{"play_mode_visible", "yes"}}, "play_mode_visible must be boolean"},
        {"abyss.entry", {{"matching_enabled", 1}}, "matching_enabled must be boolean"},
        {"abyss.entry", {{"selected_party", "both"}}, "selected_party must be solo/together or explicitly unknown"},
        {"abyss.entry", {{"dropdown_open", true}}, "open difficulty dropdown needs a separate source branch"},
        {"abyss.entry", {{"difficulty_scroll_offset", -5}}, "difficulty_scroll_offset must be a finite nonnegative number"},
        {"abyss.entry", {{"safe_area", {0, 0, 600, 1080}}}, "Abyss source entry footer does not fit the safe area"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] { abyss(landscape, c.scene, c.inputs); }), c.message) << c.inputs;
    }
}

TEST_F(AbyssTest, DifficultyTableMapsCaptionsToChips) {
    const auto table = abyss_difficulties(rules.resources.documents());
    ASSERT_EQ(table->labels.size(), 3u);
    EXPECT_EQ(table->labels[1], (std::pair<std::string, std::string>{"hard", "어려움"}));
    EXPECT_EQ(table->keys.at("지옥"), "hell");
    rules.resources.write_rule_text("source-abyss-difficulties.json", R"({"difficulties": [{"role": "Hard", "label": "x"}]})");
    EXPECT_THROW(abyss_difficulties(rules.resources.documents()), std::runtime_error);
    // A broken table is not a layout failure: it stops the preparation.
    EXPECT_THROW(calculate_variant([&] { return abyss(landscape, "abyss.entry"); }), std::runtime_error);
}

}  // namespace
}  // namespace mini_torvek
