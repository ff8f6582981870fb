#include "mini_torvek/layout/source_result_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json fixture_rules() {
    return {{"schema_version", 1},
            {"revision", "fixture-1"},
            {"compiled_source_sha256", std::string(64, 'a')},
            {"constants",
             {{"content_padding_x", 48},
              {"group_width", 640},
              {"button_height", 80},
              {"button_gap", 16},
              {"exit_button_width", 203},
              {"settled_bottom", 32},
              {"party_landscape_right", 56},
              {"ordinary_area_height", 144},
              {"party_landscape_area_height", 160},
              {"party_portrait_area_height", 288},
              {"portrait_auto_equip_area_height", 224},
              {"auto_retry_height", 48},
              {"auto_retry_gap", 16},
              {"common_area_height", 120}}}};
}

class ResultLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { resources.write_rule("source-result-layouts.json", fixture_rules()); }
    fixtures::ResourceFolder resources;
    // 1920 x 1080 at scale 1: the content parent is (48, 0, 1824, 1080) and
    // the group (640, 968, 640, 80).
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
    const CanvasContext portrait = fixtures::canvas_at(1080, 1920, 1);
};

TEST_F(ResultLayoutTest, ButtonWidthsShareTheGroupAndTheRowIsCentred) {
    struct Case {
        std::vector<std::string> roles;
        std::vector<Rect> rects;
    };
    const std::vector<Case> cases = {
        // A lone exit spans the group; a lone other button the group rounded to a whole unit.
        {{"exit"}, {Rect(640, 968, 640, 80)}},
        {{"retry"}, {Rect(640, 968, 640, 80)}},
        // (640 - 2 x 16 - 203) / 2 = 202.5 rounds to the even 202; the 639-wide row is centred.
        {{"exit", "retry", "next"}, {Rect(640.5, 968, 203, 80), Rect(859.5, 968, 202, 80), Rect(1077.5, 968, 202, 80)}},
        // Same widths in the given order: the exit goes right.
        {{"retry", "exit"}, {Rect(640, 968, 421, 80), Rect(1077, 968, 203, 80)}},
        // No exit: (640 - 2 x 16) / 3 = 202.67 rounds to 203.
        {{"a", "b", "c"}, {Rect(639.5, 968, 203, 80), Rect(858.5, 968, 203, 80), Rect(1077.5, 968, 203, 80)}},
    };
    for (const Case& c : cases) {
        const ResultLayout layout = dungeon_result_buttons(landscape, resources.documents(), c.roles);
        ASSERT_EQ(layout.rects.size(), c.roles.size());
        for (std::size_t i = 0; i < c.roles.size(); ++i) {
            EXPECT_EQ(layout.rects[i].first, c.roles[i]);
            EXPECT_EQ(layout.rects[i].second, c.rects[i]) << c.roles[i];
        }
        EXPECT_EQ(layout.group, Rect(640, 968, 640, 80));
        EXPECT_EQ(layout.content_parent, Rect(48, 0, 1824, 1080));
        EXPECT_EQ(layout.button_area_height, 144);
        EXPECT_EQ((*layout.metadata)["horizontal_placement"], "candidate-default-center");
        EXPECT_EQ((*layout.metadata)["candidate_assumptions"], json::array({"unset horizontal placement is centered"}));
        EXPECT_EQ((*layout.metadata)["safe_area_from_context_default"], true);
        EXPECT_EQ((*layout.metadata)["source_functions"], json({1479, 1485, 209, 1473, 165}));
        EXPECT_EQ((*layout.metadata)["revision"], "fixture-1");
    }
}

TEST_F(ResultLayoutTest, PartyAreaAndFlagsChooseHeightAndPlacement) {
    DungeonResultOptions party;
    party.party = true;
    const ResultLayout right = dungeon_result_buttons(landscape, resources.documents(), {"exit"}, party);
    EXPECT_EQ(right.group, Rect(1176, 968, 640, 80));  // right edge 56 left of the parent's
    EXPECT_EQ(right.button_area_height, 160);
    EXPECT_EQ((*right.metadata)["horizontal_placement"], "source-party-right56");
    EXPECT_EQ((*right.metadata)["candidate_assumptions"], json::array());

    const ResultLayout centred = dungeon_result_buttons(portrait, resources.documents(), {"exit"}, party);
    EXPECT_EQ(centred.group, Rect(220, 1808, 640, 80));
    EXPECT_EQ(centred.button_area_height, 288);
    EXPECT_EQ((*centred.metadata)["candidate_assumptions"], json::array({"unset horizontal placement is centered"}));

    DungeonResultOptions hidden;
    hidden.show_buttons = false;
    hidden.auto_retry_toggle = true;
    const ResultLayout none = dungeon_result_buttons(landscape, resources.documents(), {"exit", "retry"}, hidden);
    EXPECT_TRUE(none.rects.empty());
    EXPECT_FALSE(none.group.has_value());
    EXPECT_EQ(none.button_area_height, 144 + 48 + 16);

    DungeonResultOptions equip;
    equip.auto_equip = true;
    EXPECT_EQ(dungeon_result_buttons(portrait, resources.documents(), {"exit"}, equip).button_area_height, 224);
    EXPECT_EQ(dungeon_result_buttons(landscape, resources.documents(), {"exit"}, equip).button_area_height, 144);

    // An already padded parent is used as it is; the layout scales once.
    DungeonResultOptions padded;
    padded.content_parent = Rect(100, 100, 1000, 800);
    const ResultLayout inside = dungeon_result_buttons(landscape, resources.documents(), {"exit"}, padded);
    EXPECT_EQ(inside.group, Rect(280, 788, 640, 80));
    EXPECT_EQ((*inside.metadata)["safe_area_from_context_default"], false);
    const CanvasContext doubled = fixtures::canvas_at(3840, 2160, 2);
    EXPECT_EQ(dungeon_result_buttons(doubled, resources.documents(), {"exit"}).group, Rect(1280, 1936, 1280, 160));
}

TEST_F(ResultLayoutTest, CommonConfirmIsCentredOnItsParent) {
    const ResultLayout confirm = common_result_confirm(landscape, resources.documents());
    EXPECT_EQ(confirm.rect("processing.result.confirm"), Rect(640, 968, 640, 80));
    EXPECT_EQ(confirm.group, Rect(640, 968, 640, 80));
    EXPECT_EQ(confirm.button_area_height, 120);
    EXPECT_EQ((*confirm.metadata)["family"], "facility");
    EXPECT_EQ((*confirm.metadata)["caller_binding"], "source-facility-result");
    EXPECT_EQ((*confirm.metadata)["source_functions"], json({1500, 1485, 209, 1496, 203, 165}));
}

TEST_F(ResultLayoutTest, RefusalsNameTheirReason) {
    const auto buttons = [&](std::vector<std::string> roles, DungeonResultOptions options = {}) {
        return error_text<LayoutError>([&] { dungeon_result_buttons(landscape, resources.documents(), roles, options); });
    };
    DungeonResultOptions both;
    both.safe_area = Rect(0, 0, 1920, 1080);
    both.content_parent = Rect(0, 0, 1920, 1080);
    DungeonResultOptions outside_area;
    outside_area.safe_area = Rect(0, 0, 1921, 1080);
    DungeonResultOptions outside_parent;
    outside_parent.content_parent = Rect(-1, 0, 1000, 1080);
    DungeonResultOptions narrow;
    narrow.content_parent = Rect(0, 0, 600, 1080);
    DungeonResultOptions thin;
    thin.safe_area = Rect(0, 0, 96, 1080);  // no wider than twice the padding
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("b" + std::to_string(i));
    std::vector<std::string> crowded(many.begin(), many.end() - 1);  // 32 buttons: negative widths
    crowded[0] = "exit";

    const std::string bounded = "result roles must be nonempty, bounded and unique";
    const std::string no_fit = "result buttons do not fit the supplied parent; no stretching fallback";
    EXPECT_EQ(buttons({"exit"}, both), "supply safe_area or already-padded content_parent, not both");
    EXPECT_EQ(buttons({"exit"}, outside_area), "safe area must be a physical client Rect");
    EXPECT_EQ(buttons({"exit"}, outside_parent), "content parent must be a physical client Rect");
    EXPECT_EQ(buttons({}), bounded);
    EXPECT_EQ(buttons(many), bounded);
    EXPECT_EQ(buttons({"exit", "exit"}), bounded);
    EXPECT_EQ(buttons({"exit", " "}), "every result button needs an explicit semantic role");
    EXPECT_EQ(buttons({"exit"}, narrow), no_fit);
    EXPECT_EQ(buttons(crowded), no_fit);
    EXPECT_EQ(buttons({"exit"}, thin), "invalid width: 0");

    CommonResultOptions other;
    other.family = "market";
    EXPECT_EQ(error_text<LayoutError>([&] { common_result_confirm(landscape, resources.documents(), other); }),
              "unknown common-result candidate family");
    CommonResultOptions small;
    small.content_parent = Rect(0, 0, 500, 1080);
    EXPECT_EQ(error_text<LayoutError>([&] { common_result_confirm(landscape, resources.documents(), small); }),
              "confirmation does not fit supplied parent; no stretching fallback");
}

TEST(ResultLayoutRules, TheRuleFileIsCheckedInOrder) {
    fixtures::TempDir dir;
    const auto load = [&](const std::string& name, const std::string& text) {
        fixtures::write_text(dir / name, text);
        return error_text<LayoutError>([&] { load_result_layout_rules(dir / name); });
    };
    const auto with = [](const std::function<void(json&)>& change) {
        json doc = fixture_rules();
        change(doc);
        return doc.dump();
    };
    const std::string prefix = "invalid source result layout data: ";
    std::string padded = fixture_rules().dump();
    padded += std::string(65536 - padded.size(), ' ');
    EXPECT_EQ(load("exact.json", padded), fixtures::NOTHING_THROWN);
    EXPECT_EQ(load("bom.json", "\xEF\xBB\xBF" + fixture_rules().dump()), fixtures::NOTHING_THROWN);
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"large", padded + " ", "result rules exceed bounded data size"},
        {"repeat", R"({"revision": "a", "revision": "b"})", "duplicate rule key"},
        {"constants", with([](json& d) { d.erase("constants"); }), "'constants'"},
        {"schema", with([](json& d) { d.erase("schema_version"); }), "'schema_version'"},
        {"schema-true", with([](json& d) { d["schema_version"] = true; }), "unsupported result rule schema"},
        {"schema-2", with([](json& d) { d["schema_version"] = 2; }), "unsupported result rule schema"},
        {"fifteenth", with([](json& d) { d["constants"]["extra_gap"] = 4; }), "result constant set changed"},
        {"thirteen", with([](json& d) { d["constants"].erase("button_gap"); }), "result constant set changed"},
        {"zero", with([](json& d) { d["constants"]["button_gap"] = 0; }), "result constants must be positive finite numbers"},
        {"bool", with([](json& d) { d["constants"]["button_gap"] = true; }),
         "result constants must be positive finite numbers"},
        {"no-sha", with([](json& d) { d.erase("compiled_source_sha256"); }), "'compiled_source_sha256'"},
        {"upper-sha", with([](json& d) { d["compiled_source_sha256"] = std::string(64, 'A'); }),
         "missing compiled source fingerprint"},
        {"no-revision", with([](json& d) { d.erase("revision"); }), "'revision'"},
        {"blank-revision", with([](json& d) { d["revision"] = "  "; }), "missing rule revision"},
    };
    for (const Case& c : cases) EXPECT_EQ(load(std::string(c.name) + ".json", c.text), prefix + c.reason) << c.name;
    EXPECT_EQ(error_text<LayoutError>([&] { load_result_layout_rules(dir / "absent.json"); }),
              prefix + "cannot read rule file: " + (dir / "absent.json").string());

    // An edited file is read again, never served from an earlier read.
    fixtures::write_text(dir / "edited.json", fixture_rules().dump());
    EXPECT_EQ(load_result_layout_rules(dir / "edited.json").constant("button_gap"), 16);
    fixtures::write_text(dir / "edited.json", with([](json& d) { d["constants"]["button_gap"] = 24; }));
    EXPECT_EQ(load_result_layout_rules(dir / "edited.json").constant("button_gap"), 24);
}

}  // namespace
}  // namespace mini_torvek
