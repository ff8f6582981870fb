#include "mini_torvek/layout/route_geometry.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

std::string mini_error(const std::function<void()>& f) { return fixtures::error_text<MiniError>(f); }

// The user's OCR region overrides every crop here reads: one row, for
// 1920 x 1080 clients only.
const json& overrides() {
    static const json rows = {{{"from", {0.1, 0.1, 0.2, 0.2}}, {"to", {0.5, 0.5, 0.75, 0.75}}, {"size", {1920, 1080}}}};
    return rows;
}

class RouteGeometryTest : public ::testing::Test {};

TEST_F(RouteGeometryTest, ProjectionsRoundTiesToEvenAndAddTheOriginOnce) {
    EXPECT_EQ(project_point({0.5, 0.5}, {1921, 1081}), (PixelPoint{960, 540}));
    EXPECT_EQ(project_point({0.0, 0.999999}, {1920, 1080}), (PixelPoint{0, 1079}));
    EXPECT_EQ(project_point({1.0, 0.5}, {1920, 1080}, true), (PixelPoint{1920, 540}));
    EXPECT_EQ(screen_point({0, 0}, {1920, 1080}, {-1920, 40}), (PixelPoint{-1920, 40}));
    EXPECT_EQ(screen_point({1919.5, 10.5}, {1920, 1080}, {100, 0}), (PixelPoint{2020, 10}));
    EXPECT_EQ(crop_bounds({0.25, 0.25, 0.75, 0.75}, {1921, 1081}, overrides()), (PixelBounds{480, 270, 1441, 811}));
}

TEST_F(RouteGeometryTest, GeometryFailuresBecomeKoreanStops) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"point on the right edge", [] { project_point({1.0, 0.5}, {1920, 1080}); },
         "게임 좌표 계산 실패: normalized point is outside client"},
        {"non-finite point", [] { project_point({NAN, 0.5}, {1920, 1080}); },
         "게임 좌표 계산 실패: invalid normalized point: nan"},
        {"client point beyond the client", [] { screen_point({1920, 0}, {1920, 1080}, {0, 0}); },
         "게임 화면 원점 계산 실패: client point is outside input bounds"},
        {"reversed region", [] { crop_bounds({0.6, 0.1, 0.5, 0.2}, {1920, 1080}, overrides()); },
         "게임 판독 영역 계산 실패: normalized rectangle is outside client"},
    };
    for (const Case& c : cases) EXPECT_EQ(mini_error(c.call), c.message) << c.name;

    // Both horizontal edges round to 500: no width left.
    EXPECT_EQ(mini_error([] { crop_bounds({0.5, 0.5, 0.5004, 0.6}, {1000, 1000}, overrides()); }),
              "게임 판독 영역 계산 실패: invalid width: 0");
    // A size of the wrong form is a geometry failure as well.
    EXPECT_EQ(mini_error([] { project_point({0.5, 0.5}, {0, 1080}); }).rfind("게임 좌표 계산 실패: ", 0), 0u);
    EXPECT_EQ(mini_error([] { crop_bounds({0.1, 0.1, 0.2, 0.2}, {1920.5, 1080}, overrides()); }).rfind("게임 판독 영역 계산 실패: ", 0), 0u);
}

TEST_F(RouteGeometryTest, CropsFollowTheUsersRegionOverrides) {
    EXPECT_EQ(crop_bounds({0.1, 0.1, 0.2, 0.2}, {1920, 1080}, overrides()), (PixelBounds{960, 540, 1440, 810}));
    // The override is for another size.
    EXPECT_EQ(crop_bounds({0.1, 0.1, 0.2, 0.2}, {1000, 1000}, overrides()), (PixelBounds{100, 100, 200, 200}));
}

}  // namespace
}  // namespace mini_torvek
