#include "mini_torvek/layout/source_hunt_layouts.hpp"

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json hunt_entry() {
    return {{"source", "fixture"},
            {"source_record", "fixture/hunt"},
            {"list_width_landscape", 720},
            {"landscape_top_padding", 100},
            {"portrait_top_padding", 160},
            {"difficulties", {{"normal", 0, 160}, {"hard", 200, 160}}},
            {"difficulty_height", 64},
            {"footer_width", 640},
            {"footer_padding", 20},
            {"footer_bottom", 30},
            {"footer_height", 90},
            {"party_width", 200},
            {"footer_gap", 16},
            {"line_height", 30},
            {"goal_spacing", 10},
            {"contents_top_padding", 20},
            {"main_info_min_height", 80},
            {"main_spacing", 10},
            {"main_bottom_min_height", 60},
            {"main_padding", 20},
            {"sub_gap", 16},
            {"card_width", 680},
            {"sub_padding_top", 20},
            {"sub_padding_bottom", 20},
            {"sub_padding_left", 24},
            {"sub_padding_right", 24},
            {"sub_title_height", 40},
            {"sub_spacing", 8},
            {"sub_bottom_min_height", 60},
            {"button_width", 160},
            {"button_height", 60},
            {"wheel_step_ui", 30}};
}

class HuntTest : public ::testing::Test {
protected:
    execution_rules::SnapshotScope rules =
        execution_rules::use_snapshot(fixtures::rule_snapshot(json{{"coordinates.hunt.entry", hunt_entry()}}));
    // A short landscape client: the list viewport is 700 high, so long missions need scrolling.
    const CanvasContext client = fixtures::canvas_at(1920, 700, 1);
};

TEST_F(HuntTest, ControlsAndTheDoubleLootCard) {
    const RoleGeometries rows = hunt_geometry(client, fixtures::shipped_documents(), 1, 1, false, 0);
    EXPECT_EQ(rows.at("hunt.difficulty.normal").rect(), Rect(856, 96, 160, 64));
    EXPECT_EQ(rows.at("hunt.difficulty.hard").rect(), Rect(1056, 96, 160, 64));
    EXPECT_EQ(rows.at("hunt.header").rect(), Rect(0, 0, 700, 80));
    EXPECT_EQ(rows.at("hunt.header").metadata()["actuator"], false);
    EXPECT_EQ(rows.at("hunt.enter").rect(), Rect(1036, 580, 600, 90));
    EXPECT_EQ(rows.at("hunt.footer").rect(), Rect(1036, 580, 600, 90));
    // Contents 180 + 30 below a content top of 100: the sub-card at 346, 186 high.
    EXPECT_EQ(rows.at("hunt.double.card").rect(), Rect(40, 346, 640, 186));
    EXPECT_EQ(rows.at("hunt.double.title").rect(), Rect(64, 366, 592, 40));
    EXPECT_EQ(rows.at("hunt.double").rect(), Rect(496, 452, 160, 60));
    EXPECT_TRUE(rows.at("hunt.double").enabled());
    EXPECT_EQ(rows.at("hunt.list").rect(), Rect(0, 0, 720, 700));
    EXPECT_EQ(rows.at("hunt.scroll").rect(), Rect(344, 334, 32, 32));
    EXPECT_EQ(rows.at("hunt.double").metadata()["source_record"], "fixture/hunt");
    // The accept button is already 8 units clear of the viewport's bottom.
    const json& plan = rows.at("hunt.scroll").metadata();
    EXPECT_EQ(plan["scroll_events"], 0.0);
    EXPECT_EQ(plan["next_scroll"], 0.0);
    EXPECT_EQ(plan["scroll_states"], json::array({0}));

    const RoleGeometries party = hunt_geometry(client, fixtures::shipped_documents(), 1, 1, true, 0);
    EXPECT_EQ(party.at("hunt.enter").rect(), Rect(1036 + 216, 580, 384, 90));
    EXPECT_EQ(party.at("hunt.footer").rect(), Rect(1036, 580, 600, 90));
}

TEST_F(HuntTest, DescriptionReflowAndScrollStates) {
    const RoleGeometries one = hunt_geometry(client, fixtures::shipped_documents(), 1, 1, false, 0);
    const RoleGeometries longer = hunt_geometry(client, fixtures::shipped_documents(), 2, 3, false, 0);
    EXPECT_EQ(longer.at("hunt.double.card").rect().top() - one.at("hunt.double.card").rect().top(), 2 * 30 + 10);
    // Three goals of nine lines end 80 units below the viewport: three steps of 30.
    const json plan = hunt_geometry(client, fixtures::shipped_documents(), 3, 9, false, 0).at("hunt.scroll").metadata();
    EXPECT_EQ(plan["scroll_events"], 3.0);
    EXPECT_EQ(plan["next_scroll"], 90.0);
    EXPECT_EQ(plan["scroll_states"], json({0, 30, 60, 90}));

    const RoleGeometries start = hunt_geometry(client, fixtures::shipped_documents(), 3, 9, false, 0);
    const RoleGeometries moved = hunt_geometry(client, fixtures::shipped_documents(), 3, 9, false, 60);
    for (const auto& [role, row] : start) {
        const bool card = role.rfind("hunt.double", 0) == 0;
        EXPECT_EQ(moved.at(role).rect(), card ? row.rect().translated(0, -60) : row.rect()) << role;
    }
    // A card scrolled wholly above the list has no crop and no normalised region.
    const RoleGeometry gone = hunt_geometry(client, fixtures::shipped_documents(), 1, 1, false, 600).at("hunt.double.card");
    EXPECT_FALSE(gone.ocr_rect().has_value());
    EXPECT_TRUE(gone.metadata()["normalized_roi"].is_null());
}

}  // namespace
}  // namespace mini_torvek
