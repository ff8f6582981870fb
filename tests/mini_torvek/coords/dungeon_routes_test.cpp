#include "mini_torvek/coords/dungeon_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

TEST(DungeonRoutes, FloorZoneKeysBecomePairsAtAnyDepth) {
    fixtures::RulesScope rules(fixtures::geometry_values({
        {"dungeon.routes.ZONE_POINTS", {{"1-2", {0.5, 0.4}}, {"10-03", {0.6, 0.4}}}},
        {"dungeon.routes.HALF_ZONE_REGIONS", {{"deep", {{"2-1", {0.1, 0.2, 0.3, 0.4}}, {"1-2-3", {0, 0, 1, 1}}}}}},
        {"dungeon.routes.footer_gaps", {{"wide", {{{"1-1", 1}}}}}},
    }));
    const RouteGeometry zones = dungeon_routes::named_geometry(fixtures::scoped_rules(), "ZONE_POINTS");
    ASSERT_TRUE(zones.is_mapping());
    ASSERT_NE(zones.zone({1, 2}), nullptr);
    EXPECT_EQ(zones.zone({1, 2})->point().x, 0.5);
    EXPECT_NE(zones.zone({10, 3}), nullptr);
    EXPECT_EQ(zones.member("1-2"), nullptr);

    const RouteGeometry half = dungeon_routes::named_geometry(fixtures::scoped_rules(), "HALF_ZONE_REGIONS");
    const RouteGeometry* deep = half.member("deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->zone({2, 1})->region(), (NormalizedRegion{0.1, 0.2, 0.3, 0.4}));
    EXPECT_NE(deep->member("1-2-3"), nullptr);  // not of the form: stays text

    // Mappings inside lists are converted too.
    const RouteGeometry gaps = dungeon_routes::named_geometry(fixtures::scoped_rules(), "footer_gaps");
    ASSERT_TRUE(gaps.member("wide")->is_list());
    EXPECT_NE(gaps.member("wide")->items()[0].zone({1, 1}), nullptr);

    for (const char* text : {"1-2-3", "1-a", "", "-1", "1-", "a1-2", "+1-2"}) {
        EXPECT_FALSE(dungeon_routes::zone_key(text).has_value()) << text;
    }
    EXPECT_EQ(fixtures::error_text<ExecutionRuleError>([] { dungeon_routes::named_geometry(fixtures::scoped_rules(), "MODE_POINTS"); }),
              "외부 좌표 규칙에 항목이 없습니다: coordinates.dungeon.routes.MODE_POINTS");
}

TEST(DungeonRoutes, AFramesPreparedGeometryComesFirst) {
    fixtures::RulesScope rules(fixtures::geometry_values({{"dungeon.routes.CHALLENGE_REGION", {0.7, 0.7, 0.8, 0.75}}}));
    const json frame = {{"prepared_geometry", {{"coordinates.dungeon.routes.CHALLENGE_REGION", {0.1, 0.1, 0.2, 0.2}}}}};
    EXPECT_EQ(dungeon_routes::named_geometry(fixtures::scoped_rules(), "CHALLENGE_REGION", &frame).region()[0], 0.1);
    EXPECT_EQ(dungeon_routes::named_geometry(fixtures::scoped_rules(), "CHALLENGE_REGION").region()[0], 0.7);
}

}  // namespace
}  // namespace mini_torvek
