#include "mini_torvek/layout/source_map_layouts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::expect_rect;
using nlohmann::json;

CanvasContext map_client(const Viewport& viewport = Viewport(1920, 1080)) {
    return resolve_canvas(viewport, "pc", 70, "landscape", CanvasProfile(1280, 720, 1280, "pc profile"));
}

class MapControlsTest : public ::testing::Test {
protected:
    void write(const json& controls, json schema = 1) {
        resources.write_rule("map-movement-geometry.json",
                             {{"schema", schema}, {"revision", "fixture-map-1"}, {"provenance", "fixture"}, {"controls", controls}});
    }
    fixtures::ResourceFolder resources;
    execution_rules::SnapshotScope scope = execution_rules::use_snapshot(fixtures::rule_snapshot(
        json{{"coordinates.observation.hud.magnets",
          {{"landscape", {{"map", {-16, -16, 240, 200}}}}, {"portrait", {{"map", {-16, -16, 220, 220}}}}}}}));
};

TEST_F(MapControlsTest, ControlsInFileOrderMeasuredFromTheirEdges) {
    // Written in this order on purpose: rows follow the file, not the alphabet.
    resources.write_rule_text("map-movement-geometry.json",
                              R"({"schema": 1, "revision": "fixture-map-1", "provenance": "fixture", "controls": {
                                  "world": [100, 40, 160, 56], "close": [-40, 40, 64, 64],
                                  "my_location": [-56, 100, 64, 64], "apple": [-40, 40, 64, 64]}})");
    const RoleGeometries rows = map_geometry(map_client(), resources.documents());
    std::vector<std::string> roles;
    for (const auto& [role, _] : rows) roles.push_back(role);
    EXPECT_EQ(roles, (std::vector<std::string>{"map.open", "map.world", "map.close", "map.my_location", "map.apple",
                                               "map.viewport"}));
    expect_rect(rows.at("map.close").rect(), 1844.4, 8.4, 67.2, 67.2);
    // The same numbers under another name are measured from the left edge (and stick out of it).
    expect_rect(rows.at("map.apple").rect(), -75.6, 8.4, 67.2, 67.2);
    EXPECT_FALSE(rows.at("map.apple").visible());
    EXPECT_FALSE(rows.at("map.apple").enabled());
    expect_rect(rows.at("map.my_location").rect(), 1920 - 58.8 - 33.6, 1080 - 105 - 33.6, 67.2, 67.2);
    EXPECT_TRUE(rows.at("map.world").enabled());
    // The minimap magnet (1651.2, 16.8, 252, 210) less a quarter of its shorter side (52.5) all round.
    expect_rect(rows.at("map.open").rect(), 1651.2 + 52.5, 16.8 + 52.5, 252 - 105, 210 - 105);
    EXPECT_TRUE(rows.at("map.open").enabled());
    EXPECT_EQ(rows.at("map.world").metadata()["source"], "fixture");
    EXPECT_EQ(rows.at("map.world").metadata()["revision"], "fixture-map-1");
    EXPECT_EQ(rows.at("map.viewport").rect(), Rect(0, 0, 1920, 1080));
    EXPECT_TRUE(rows.at("map.viewport").visible());
    EXPECT_FALSE(rows.at("map.viewport").enabled());
    EXPECT_EQ(rows.at("map.viewport").metadata()["observation_only"], true);

    // A safe area smaller than the client leaves the viewport row not visible.
    const RoleGeometries inset = map_geometry(map_client(Viewport(1920, 1080, {0, 0}, Rect(0, 40, 1920, 1000))), resources.documents());
    EXPECT_FALSE(inset.at("map.viewport").visible());
}

TEST_F(MapControlsTest, AnotherSchemaStopsThePreparation) {
    write({{"world", {100, 40, 160, 56}}}, 2);
    // A plain value error, not a LayoutError: the whole preparation stops.
    try {
        map_geometry(map_client(), resources.documents());
        ADD_FAILURE() << "nothing thrown";
    } catch (const LayoutError& e) {
        ADD_FAILURE() << "a LayoutError: " << e.what();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "지도 UI 배치 규칙 오류");
    }
}

MapPose pose(json centre = {100, 200}, json zoom = 1, json world = {4000, 3000}) {
    return MapPose("Map_Town", 3, centre, zoom, Rect(0, 0, 1920, 1080), 1.05, world);
}

TEST(MapPoseTest, ProjectionContainmentAndSignature) {
    const MapPose p = pose();
    EXPECT_NEAR(p.factor(), 2.1, 1e-12);
    const Point s = p.screen({150, 180});
    EXPECT_NEAR(s.x, 1065, 1e-9);
    EXPECT_NEAR(s.y, 582, 1e-9);
    EXPECT_TRUE(p.contains_map_point({2000, -1500}));  // both borders inclusive
    EXPECT_FALSE(p.contains_map_point({2000.001, 0}));
    EXPECT_EQ(p.signature(), pose().signature());
    EXPECT_NE(p.signature(), pose({100, 200}, 0.5).signature());
    EXPECT_EQ(point_rect({10, 20}), Rect(9, 19, 2, 2));
    EXPECT_EQ(point_rect({10, 20}, 8.5), Rect(5.75, 15.75, 8.5, 8.5));
}

TEST(MapPoseTest, RefusalsOfPoseValuesAndSquares) {
    const Rect view(0, 0, 1920, 1080);
    const struct {
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {[&] { MapPose("", 1, {0, 0}, 0, view, 1, {10, 10}); }, "현재 지도 리소스가 필요합니다."},
        {[&] { MapPose(7, 1, {0, 0}, 0, view, 1, {10, 10}); }, "현재 지도 리소스가 필요합니다."},
        {[&] { MapPose("m", 1.5, {0, 0}, 0, view, 1, {10, 10}); }, "현재 지도 종류가 필요합니다."},
        {[&] { MapPose("m", true, {0, 0}, 0, view, 1, {10, 10}); }, "현재 지도 종류가 필요합니다."},
        {[&] { MapPose("m", 1, json::array({0}), 0, view, 1, {10, 10}); }, "지도 좌표 두 값이 필요합니다."},
        {[&] { MapPose("m", 1, {0, true}, 0, view, 1, {10, 10}); }, "지도 좌표는 유한한 숫자여야 합니다."},
        {[&] { MapPose("m", 1, {0, 0}, "1", view, 1, {10, 10}); }, "지도 좌표는 유한한 숫자여야 합니다."},
        {[&] { MapPose("m", 1, {0, 0}, 16.5, view, 1, {10, 10}); }, "현재 지도 크기/확대값이 올바르지 않습니다."},
        {[&] { MapPose("m", 1, {0, 0}, 0, view, 0, {10, 10}); }, "현재 지도 크기/확대값이 올바르지 않습니다."},
        {[&] { MapPose("m", 1, {0, 0}, 0, view, 1, {10, 0}); }, "현재 지도 크기/확대값이 올바르지 않습니다."},
        {[&] { point_rect({1, 2}, 0); }, "입력 영역 크기가 올바르지 않습니다."},
        {[&] { point_rect({1, 2}, json(std::nan(""))); }, "지도 좌표는 유한한 숫자여야 합니다."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text<LayoutError>(c.make), c.message);
    // The limits themselves pass.
    EXPECT_NO_THROW(MapPose("m", 1, {0, 0}, -16, view, 1e-9, {1e-9, 1e-9}));
    EXPECT_NO_THROW(MapPose("m", 1, {0, 0}, 16, view, 1, {10, 10}));
}

TEST(MapPoseTest, PanStepsTowardsTheTouchAreaCentre) {
    // Factor 1 and the map centre at the viewport centre: map (x, y) is client (960 + x, 540 - y).
    const MapPose p("Map_Town", 3, json{0, 0}, 0, Rect(0, 0, 1920, 1080), 1, json{10000, 10000});
    const Rect touch(20, 100, 1800, 900);  // centre (920, 550)
    const auto map_of = [](double x, double y) { return json{x - 960, 540 - y}; };

    const auto straight = pan_step(p, map_of(2500, 550), touch);
    ASSERT_TRUE(straight);
    EXPECT_NEAR(straight->first.x, 1550, 1e-9);
    EXPECT_NEAR(straight->first.y, 550, 1e-9);
    EXPECT_NEAR(straight->second.x, 290, 1e-9);  // 1260 pixels: 70 % of the width
    EXPECT_NEAR(straight->second.y, 550, 1e-9);

    const auto slanted = pan_step(p, map_of(2500, -400), touch);  // the vertical axis limits it
    ASSERT_TRUE(slanted);
    EXPECT_NEAR(slanted->first.x, 1443.9, 0.05);
    EXPECT_NEAR(slanted->first.y, 235, 1e-9);
    EXPECT_NEAR(slanted->second.x, 396.1, 0.05);
    EXPECT_NEAR(slanted->second.y, 865, 1e-9);

    EXPECT_FALSE(pan_step(p, map_of(900, 500), touch));
    EXPECT_FALSE(pan_step(p, map_of(22, 102), touch));  // its 4 x 4 square just fits

    EXPECT_EQ(error_text<LayoutError>([&] { pan_step(p, map_of(2500, 550), Rect(100, 100, 16, 16)); }),
              "지도 가장자리의 안전한 드래그 공간이 부족합니다.");  // an 11.2-pixel drag
    // A flat touch area: the drag is long enough, but its ends leave the area vertically.
    EXPECT_EQ(error_text<LayoutError>([&] { pan_step(p, map_of(5600, 201.5), Rect(100, 100, 1000, 3)); }),
              "드래그가 지도 입력 영역을 벗어납니다.");
    EXPECT_EQ(error_text<LayoutError>([&] { pan_step(p, map_of(0, 0), Rect(1900, 0, 40, 40)); }),
              "지도 입력 영역이 잘못됐습니다.");
}

}  // namespace
}  // namespace mini_torvek
