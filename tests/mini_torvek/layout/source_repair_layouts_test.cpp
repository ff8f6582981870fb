#include "mini_torvek/layout/source_repair_layouts.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/layout/source_abyss_wipe_layouts.hpp"
#include "side_trip_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fx = side_trip_fixtures;

class RepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources.write_rule("abyss-wipe-geometry.json", fx::wipe_rules());
        resources.write_rule("source-repair-route.json", fx::repair_rules());
        resources.write_rule("source-route-states.json", fx::route_state_fonts("주요전체숨김대장간상점수리대화도구장착골드"));
    }
    fixtures::ResourceFolder resources;
    execution_rules::SnapshotScope scope = execution_rules::use_snapshot(fixtures::rule_snapshot(fx::hud_magnets()));
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
    const CanvasContext portrait = fixtures::canvas_at(1080, 1920, 1);
};

json navigator(json left, json right) {
    return {{"categories",
             {{{"text", "전체"}, {"valid", true}, {"selected", false}, {"event", true}},
              {{"text", "주요"}, {"valid", true}, {"selected", true}, {"event", true}},
              {{"text", "숨김"}, {"valid", false}, {"selected", false}, {"event", true}}}},
            {"left", left},
            {"right", right},
            {"left_count", left.size()},
            {"right_count", right.size()}};
}

json entry(const std::string& text) { return {{"text", text}, {"description", ""}, {"event", true}}; }

json shop(std::int64_t cost, std::int64_t money) {
    return {{"money", money}, {"cost", cost}, {"equipped_cost", 0}, {"tools_cost", 0}, {"repairable", cost > 0}};
}

TEST_F(RepairTest, StaticRows) {
    const RoleGeometries rows = repair_static_geometry(landscape, resources.documents());
    EXPECT_EQ(rows.at("repair.warning.cancel").rect(), Rect(680, 934, 220.8, 80));
    EXPECT_EQ(rows.at("repair.warning.observe").rect(), Rect(640, 270, 640, 784));
    EXPECT_EQ(rows.at("repair.warning.observe").metadata()["observation_only"], true);
    // The mirror of the wipe popup's confirm about the safe centre.
    EXPECT_EQ(rows.at("repair.party_warning.cancel").rect(), Rect(664, 976, 288, 80));
    EXPECT_EQ(rows.at("repair.party_warning.observe"), abyss_wipe_geometry(landscape, resources.documents()).at("abyss.wipe.modal"));
    EXPECT_EQ(rows.at("repair.dialogue.advance").rect(), Rect(0, 100, 1920, 880));
    EXPECT_EQ(rows.at("repair.confirm").rect(), Rect(664, 952, 592, 80));
    EXPECT_EQ(rows.at("repair.confirm").metadata()["source_revision"], "fixture-repair-1");
    EXPECT_EQ(rows.at("repair.confirm").metadata()["runtime_geometry_reads"], 0);
    EXPECT_TRUE(rows.at("repair.confirm").enabled());

    json rules = fx::repair_rules();
    rules["schema"] = 2;
    resources.write_rule("source-repair-route.json", rules);
    EXPECT_EQ(error_text<LayoutError>([&] { repair_static_geometry(landscape, resources.documents()); }), "repair source rule schema changed");
}

TEST_F(RepairTest, NavigatorTabAndForge) {
    const RoleGeometries rows = navigator_geometry(landscape, resources.documents(), navigator({entry("대장간")}, {entry("상점")}));
    // Two valid tabs of 96 centred on the safe centre; "주요" is the second, already selected.
    EXPECT_EQ(rows.at("repair.navigator.main").rect(), Rect(960, 214, 96, 48));
    EXPECT_EQ(rows.at("repair.navigator.main").metadata()["already_selected"], true);
    // One entry per column sits at the band's vertical centre (572) without a bow.
    EXPECT_EQ(rows.at("repair.navigator.forge").rect(), Rect(736, 552, 124, 40));
    EXPECT_EQ(rows.at("repair.navigator.forge").metadata()["group"], "left");
    EXPECT_TRUE(rows.at("repair.navigator.forge").enabled());

    // Three entries: the middle one bows outwards by 42 units.
    const RoleGeometries three =
        navigator_geometry(landscape, resources.documents(), navigator(json::array(), {entry("상점"), entry("대장간"), entry("상점")}));
    EXPECT_EQ(three.at("repair.navigator.forge").rect().left(), 960 + 142);

    json none = navigator({entry("상점")}, json::array());
    none["categories"][1]["valid"] = false;
    json counted = navigator({entry("대장간")}, json::array());
    counted["left_count"] = 2;
    struct Case {
        json state;
        std::string message;
    };
    const std::vector<Case> cases = {
        {counted, "QuickNavigator model count changed"},
        {navigator({entry("대장간")}, {entry("대장간")}), "QuickNavigator forge callback is ambiguous"},
        {none, "QuickNavigator has no major category or forge entry"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] { navigator_geometry(landscape, resources.documents(), c.state); }), c.message);
    }
}

TEST_F(RepairTest, DialogueKeywordPlacement) {
    const json repair = {{"text", "수리"}, {"enabled", true}, {"event", true}};
    const json other = {{"text", "대화"}, {"enabled", true}, {"event", true}};
    // A single special group of three in portrait: two on the bottom line, one centred above.
    const json single = {{"general", json::array()},
                         {"special", {{{"type", "purple"}, {"buttons", {other, other, repair}}}}}};
    EXPECT_EQ(dialogue_geometry(portrait, resources.documents(), single).at("repair.dialogue.open").rect(), Rect(390, 1694, 300, 80));
    // A general block lifts the special groups by itself and 32 more.
    json lifted = single;
    lifted["general"] = {{{"text", "대화"}, {"enabled", true}, {"event", true}, {"icon", false}, {"type", 0}}};
    EXPECT_EQ(dialogue_geometry(portrait, resources.documents(), lifted).at("repair.dialogue.open").rect(), Rect(390, 1694 - 382, 300, 80));
    // Landscape: the colour groups are columns centred together; purple comes first whatever the order given.
    const json columns = {{"special",
                           {{{"type", "red"}, {"buttons", {other}}}, {{"type", "purple"}, {"buttons", {repair, other}}},
                            {{"type", "green"}, {"buttons", {repair}}}}}};
    EXPECT_EQ(dialogue_geometry(landscape, resources.documents(), columns).at("repair.dialogue.open").rect(), Rect(654, 1026 - 172, 300, 80));
    json disabled = single;
    disabled["special"][0]["buttons"][2]["enabled"] = false;
    EXPECT_FALSE(dialogue_geometry(portrait, resources.documents(), disabled).at("repair.dialogue.open").enabled());

    const std::string keyword = "current NPC repair keyword is absent or ambiguous";
    EXPECT_EQ(error_text<LayoutError>([&] {
                  dialogue_geometry(portrait, resources.documents(), json{{"special", {{{"type", "purple"}, {"buttons", {repair}}},
                                                                {{"type", "blue"}, {"buttons", {repair}}}}}});
              }),
              keyword);
    EXPECT_EQ(error_text<LayoutError>([&] { dialogue_geometry(portrait, resources.documents(), json{{"special", json::array()}}); }), keyword);
    // A keyword button wider than the available width (600 - 64 units): 48 + 500 + 36 for its icon.
    const CanvasContext narrow = fixtures::canvas_at(600, 1200, 1);
    const json wide = {{"general", {{{"text", json(std::string(500, ' ')).get<std::string>().append("대화")}, {"icon", true}}}}};
    EXPECT_EQ(error_text<LayoutError>([&] { dialogue_geometry(narrow, resources.documents(), wide); }),
              "source repair control exceeds its flow parent");
}

TEST_F(RepairTest, ShopRepairAll) {
    const RoleGeometries paid = shop_geometry(landscape, resources.documents(), shop(12300, 20000));
    // Two unpriced buttons of 150 and one of 288 ("12,300 골드" adds 110 + 16 + 12), centred in one line.
    EXPECT_EQ(paid.at("repair.shop.all").rect(), Rect(978, 976, 288, 80));
    EXPECT_TRUE(paid.at("repair.shop.all").enabled());
    EXPECT_FALSE(shop_geometry(landscape, resources.documents(), shop(12300, 100)).at("repair.shop.all").enabled());
    const RoleGeometries free = shop_geometry(landscape, resources.documents(), shop(0, 100));
    EXPECT_EQ(free.at("repair.shop.all").rect().width(), 150);  // no price tag
    EXPECT_FALSE(free.at("repair.shop.all").enabled());
    // 2^63 and beyond fit no 64-bit price.
    for (const json& bad : {json(-1), json(1.5), json("100"), json(true), json(std::uint64_t{1} << 63),
                            json(std::numeric_limits<std::uint64_t>::max())}) {
        json state = shop(0, 100);
        state["cost"] = bad;
        EXPECT_EQ(error_text<LayoutError>([&] { shop_geometry(landscape, resources.documents(), state); }), "repair cost source value is invalid");
    }
}

}  // namespace
}  // namespace mini_torvek
