#include "mini_torvek/layout/source_abyss_wipe_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "side_trip_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fx = side_trip_fixtures;

class AbyssWipeTest : public ::testing::Test {
protected:
    void write(const json& rules) { resources.write_rule("abyss-wipe-geometry.json", rules); }
    void SetUp() override { write(fx::wipe_rules()); }
    fixtures::ResourceFolder resources;
    execution_rules::SnapshotScope scope = execution_rules::use_snapshot(fixtures::rule_snapshot(fx::hud_magnets()));
    const CanvasContext landscape = fixtures::canvas_at(1920, 1080, 1);
};

TEST_F(AbyssWipeTest, RowsOfTheWipeScene) {
    const RoleGeometries rows = abyss_wipe_geometry(landscape, resources.documents());
    std::vector<std::string> roles;
    for (const auto& [role, _] : rows) roles.push_back(role);
    EXPECT_EQ(roles, (std::vector<std::string>{"abyss.wipe.exit", "abyss.wipe.exit_icon", "abyss.wipe.title", "abyss.wipe.footer",
                                               "abyss.wipe.confirm", "abyss.wipe.modal"}));
    // The minimap (1544, 16, 240, 240), its exit dock (1544, 264, 80, 80) below it, the button centred on the dock.
    EXPECT_EQ(rows.at("abyss.wipe.exit").rect(), Rect(1548, 268, 72, 72));
    EXPECT_EQ(rows.at("abyss.wipe.exit").metadata()["source_click_interior"], json({1556, 276, 1612, 332}));
    EXPECT_TRUE(rows.at("abyss.wipe.exit").enabled());
    EXPECT_EQ(rows.at("abyss.wipe.exit_icon").rect(), rows.at("abyss.wipe.exit").rect());
    EXPECT_EQ(rows.at("abyss.wipe.exit_icon").metadata()["source_icon"], "Icon_Exit");
    EXPECT_FALSE(rows.at("abyss.wipe.exit_icon").enabled());
    EXPECT_EQ(rows.at("abyss.wipe.title").rect(), Rect(32, 108, 1856, 152));
    EXPECT_EQ(rows.at("abyss.wipe.footer").rect(), Rect(1232, 888, 640, 184));
    EXPECT_EQ(rows.at("abyss.wipe.footer").metadata()["footer_entrance_seconds"], 0.3);
    EXPECT_EQ(rows.at("abyss.wipe.confirm").rect(), Rect(968, 976, 288, 80));  // half a gap right of the centre
    EXPECT_TRUE(rows.at("abyss.wipe.confirm").enabled());
    EXPECT_EQ(rows.at("abyss.wipe.modal").rect(), Rect(640, 0, 640, 1080));
    EXPECT_EQ(rows.at("abyss.wipe.modal").metadata()["expected_cancel"], "취소");
    for (const auto& [role, row] : rows) {
        EXPECT_EQ(row.metadata()["scene"], "abyss.wipe") << role;
        EXPECT_EQ(row.metadata()["revision"], "fixture-wipe-1") << role;
        EXPECT_EQ(row.metadata()["source"]["note"], "fixture") << role;
        EXPECT_EQ(row.metadata()["rule_sha256"].get<std::string>().size(), 64u) << role;
    }

    // In portrait the footer is centred whatever landscape_right says.
    const RoleGeometries upright = abyss_wipe_geometry(fixtures::canvas_at(1080, 1920, 1), resources.documents());
    EXPECT_EQ(upright.at("abyss.wipe.footer").rect(), Rect(220, 1920 - 208, 640, 184));
    EXPECT_EQ(upright.at("abyss.wipe.confirm").rect().left(), 548);
}

TEST_F(AbyssWipeTest, EdgesOfTheRules) {
    // An exit button reaching past the safe area: neither visible nor enabled; its icon row is visible, cut.
    {
        auto past = execution_rules::use_snapshot(fixtures::rule_snapshot(fx::hud_magnets({200, -16, 240, 240})));
        const RoleGeometries rows = abyss_wipe_geometry(landscape, resources.documents());
        EXPECT_FALSE(rows.at("abyss.wipe.exit").visible());
        EXPECT_FALSE(rows.at("abyss.wipe.exit").enabled());
        EXPECT_TRUE(rows.at("abyss.wipe.exit_icon").visible());
        EXPECT_EQ(rows.at("abyss.wipe.exit_icon").ocr_rect(), Rect(1884, 268, 36, 72));
    }
    json rules = fx::wipe_rules();
    rules["hud"]["click_inset"] = 35.9;
    write(rules);
    const json interior = abyss_wipe_geometry(landscape, resources.documents()).at("abyss.wipe.exit").metadata()["source_click_interior"];
    EXPECT_NEAR(interior[2].get<double>() - interior[0].get<double>(), 0.2, 1e-9);
    rules["hud"]["click_inset"] = 36;
    write(rules);
    EXPECT_EQ(error_text<LayoutError>([&] { abyss_wipe_geometry(landscape, resources.documents()); }),
              "Abyss exit click interior must lie inside its source button");

    rules = fx::wipe_rules();
    rules["title"]["message_max_height"] = 48;
    write(rules);
    EXPECT_EQ(abyss_wipe_geometry(landscape, resources.documents()).at("abyss.wipe.title").rect().height(), 40);
}

TEST_F(AbyssWipeTest, RefusalsNameTheirRule) {
    struct Case {
        std::function<void(json&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](json& r) { r["schema"] = 2; }, "Abyss wipe layout schema/revision required"},
        {[](json& r) { r["revision"] = " "; }, "Abyss wipe layout schema/revision required"},
        {[](json& r) { r.erase("revision"); }, "Abyss wipe layout schema/revision required"},
        {[](json& r) { r["hud"]["button_size"] = 0; }, "invalid Abyss wipe rule: hud.button_size"},
        {[](json& r) { r["title"]["spacing"] = -1; }, "invalid Abyss wipe rule: title.spacing"},
        {[](json& r) { r["popup"]["width"] = "wide"; }, "invalid Abyss wipe rule: popup.width"},
        {[](json& r) { r["footer"]["entrance_seconds"] = true; }, "invalid Abyss wipe rule: footer.entrance_seconds"},
        {[](json& r) { r["title"]["message_max_height"] = 40; }, "Abyss wipe title flow bounds are inconsistent"},
        {[](json& r) { r["title"]["side_margin"] = 960; }, "Abyss wipe title flow bounds are inconsistent"},
    };
    for (const Case& c : cases) {
        json rules = fx::wipe_rules();
        c.change(rules);
        write(rules);
        EXPECT_EQ(error_text<LayoutError>([&] { abyss_wipe_geometry(landscape, resources.documents()); }), c.message) << c.message;
    }
    // A missing key or minimap geometry stops the preparation instead.
    json rules = fx::wipe_rules();
    rules.erase("footer");
    write(rules);
    EXPECT_THROW(abyss_wipe_geometry(landscape, resources.documents()), std::runtime_error);
    write(fx::wipe_rules());
    auto bare = execution_rules::use_snapshot(fixtures::rule_snapshot(json::object()));
    EXPECT_THROW(abyss_wipe_geometry(landscape, resources.documents()), ExecutionRuleError);
}

}  // namespace
}  // namespace mini_torvek
