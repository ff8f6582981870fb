#include "mini_torvek/layout/gather_geometry.hpp"

#include <gtest/gtest.h>

#include "fixtures/layout_fixtures.hpp"
#include "fixtures/rgb_image.hpp"
#include "fixtures/rules.hpp"

namespace mini_torvek {
namespace {

using fixtures::Rgb;

TEST(RequirementLock, EmptyExcludedAndRedShares) {
    fixtures::RulesScope rules(nlohmann::json::object());  // the built-in thresholds
    cv::Mat image = fixtures::rgb_image(200, 100, Rgb{40, 40, 40});
    // A crop that rounds to nothing is locked.
    EXPECT_TRUE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0.5, 0.5, 0.501, 0.501}));
    // 2 % strong red in a 100 x 50 box: locked at 0.015 and at the gathering route's 0.008.
    fixtures::paint_pixels(image, 0, 0, 10, 10, Rgb{200, 40, 40});
    EXPECT_TRUE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0, 0, 0.5, 0.5}));
    EXPECT_TRUE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0, 0, 0.5, 0.5}, 0.008));
    EXPECT_FALSE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0, 0, 0.5, 0.5}, 0.02));
    // Every pixel excluded: nothing eligible, not locked.
    EXPECT_FALSE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0, 0, 0.5, 0.5}, 0.015, {{0, 0, 1, 1}}));
    // An exclusion over the red block leaves a clean box; one outside changes nothing.
    EXPECT_FALSE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0, 0, 0.5, 0.5}, 0.015, {{0, 0, 0.05, 0.1}}));
    EXPECT_TRUE(prepared_requirement_locked(image, fixtures::shipped_documents(), {0, 0, 0.5, 0.5}, 0.015, {{0.8, 0.8, 0.9, 0.9}}));
    // Dull red, or red with too much green, is not red.
    cv::Mat dull = fixtures::rgb_image(100, 100, Rgb{90, 20, 20});
    EXPECT_FALSE(prepared_requirement_locked(dull, fixtures::shipped_documents(), {0, 0, 1, 1}));
    cv::Mat orange = fixtures::rgb_image(100, 100, Rgb{200, 120, 20});
    EXPECT_FALSE(prepared_requirement_locked(orange, fixtures::shipped_documents(), {0, 0, 1, 1}));
    // The thresholds are rule values.
    fixtures::RulesScope lower(nlohmann::json{{"life.requirement.red_min", 80}});
    EXPECT_TRUE(prepared_requirement_locked(dull, fixtures::shipped_documents(), {0, 0, 1, 1}));
}

}  // namespace
}  // namespace mini_torvek
