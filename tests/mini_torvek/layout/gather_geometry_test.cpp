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

// Each pixel is judged by the rule's own comparisons: strictly above the red
// minimum, green and blue strictly below their share of red, whatever the
// fractions round to; overlapping exclusions and ones reaching past the
// area remove each pixel once.
TEST(RequirementLock, RedCountKeepsTheRulesExactBoundaries) {
    const RedPixelRule rule{95, 0.58, 0.65};
    const struct {
        const char* name;
        Rgb pixel;
        bool red;
    } cases[] = {
        {"red at the minimum", Rgb{95, 0, 0}, false},
        {"one above the minimum", Rgb{96, 0, 0}, true},
        {"green at its share (100 x 0.58 = 58)", Rgb{100, 58, 0}, false},
        {"green just below its share", Rgb{100, 57, 0}, true},
        {"blue at its share (200 x 0.65 = 130)", Rgb{200, 0, 130}, false},
        {"blue just below its share", Rgb{200, 0, 129}, true},
        {"green below a share with a fraction (97 x 0.58 = 56.26)", Rgb{97, 56, 0}, true},
        {"green above a share with a fraction", Rgb{97, 57, 0}, false},
        {"full red", Rgb{255, 147, 165}, true},
        {"full red, green at 255 x 0.58", Rgb{255, 148, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat image = fixtures::rgb_image(10, 10, c.pixel);
        const RedPixelCount count = count_red_pixels(image, {0, 0, 10, 10}, {}, rule);
        EXPECT_EQ(count.eligible, 100);
        EXPECT_EQ(count.red, c.red ? 100 : 0);
    }
    // A 10 x 10 red area: two overlapping exclusions and one reaching past
    // the area's right edge.
    cv::Mat image = fixtures::rgb_image(20, 10, Rgb{40, 40, 40});
    fixtures::paint_pixels(image, 0, 0, 10, 10, Rgb{200, 40, 40});
    const RedPixelCount count = count_red_pixels(image, {0, 0, 10, 10}, {{2, 2, 6, 6}, {4, 4, 8, 8}, {9, 0, 15, 10}}, rule);
    // 16 + 16 - 4 shared, plus the last column of 10.
    EXPECT_EQ(count.eligible, 100 - 28 - 10);
    EXPECT_EQ(count.red, count.eligible);
}

}  // namespace
}  // namespace mini_torvek
