// The gathering detail card's requirement regions and red-lock test.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "torvek2/observers/life_observer.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using fixtures::error_text;

constexpr fixtures::Rgb LIFE_RED{200, 40, 40};          // red by every threshold
constexpr fixtures::Rgb LIFE_PALE_RED{200, 120, 40};    // green at 0.6 R: not red
constexpr fixtures::Rgb LIFE_CARD{230, 226, 214};

json life_regions(json requirements, json exclusions = json::array()) {
    return json{{"frame", {700, 300, 1220, 900}},
                {"requirements", std::move(requirements)},
                {"exclusions", std::move(exclusions)},
                {"source", "prepared detail geometry"},
                {"parent_kind", "detail_card"}};
}

TEST(LifeRequirementPixels, RedAboveEightThousandthsOfTheEligiblePixelsLocks) {
    // A 100 x 10 requirement area: 1,000 eligible pixels.
    const struct {
        int red;
        bool met;
    } cases[] = {{0, true}, {8, true}, {9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.red);
        fixtures::FrameBuilder frame(1920, 1080, LIFE_CARD);
        frame.rect(cv::Rect(800, 700, 100, 10), LIFE_CARD);
        if (c.red > 0) frame.rect(cv::Rect(800, 700, c.red, 1), LIFE_RED);
        frame.rect(cv::Rect(850, 705, 20, 1), LIFE_PALE_RED);  // orange-ish text is not red
        const json out = requirement_pixels(frame.image(), life_regions({800, 700, 900, 710}));
        EXPECT_EQ(out.at("requirement_met"), c.met);
        EXPECT_EQ(out.at("eligible_pixels"), 1000);
        EXPECT_DOUBLE_EQ(out.at("red_fraction").get<double>(), c.red / 1000.0);
        EXPECT_EQ(out.at("threshold"), 0.008);
        EXPECT_EQ(out.at("source"), "mini27 prepared_requirement_locked + execution-default");
        EXPECT_EQ(out.at("scope"), "current red restriction display only; not server unlock API");
        EXPECT_EQ(out.at("regions"), life_regions({800, 700, 900, 710}));
    }
}

TEST(LifeRequirementPixels, RectanglesRoundHalfToEvenAndMustLieInsideTheFrame) {
    const cv::Mat image = fixtures::FrameBuilder(1920, 1080, LIFE_CARD).image();
    const std::string outside = "requirement_region_outside_supplied_frame";
    const struct {
        const char* name;
        json requirements;
        std::string error;  // empty: accepted
        int eligible;
    } cases[] = {
        {"ends at the frame's right edge", {1820, 1000, 1920, 1080}, "", 8000},
        {"one pixel beyond the right edge", {1820, 1000, 1921, 1080}, outside, 0},
        {"one pixel beyond the bottom", {0, 1000, 100, 1081}, outside, 0},
        {"starts left of the frame", {-1, 0, 100, 10}, outside, 0},
        {"empty", {100, 10, 100, 20}, outside, 0},
        // 0.5 -> 0 and 10.5 -> 10, 1079.5 -> 1080 (even neighbours)
        {"halves to the even neighbour", {0.5, 1069.5, 10.5, 1079.5}, "", 100},
        {"2.5 rounds down, 1920.5 rounds to 1920", {2.5, 0, 1920.5, 1}, "", 1918},
        {"not four numbers", {0, 0, 10}, outside, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_EQ(requirement_pixels(image, life_regions(c.requirements)).at("eligible_pixels"), c.eligible);
        } else {
            EXPECT_EQ(error_text<std::invalid_argument>([&] { requirement_pixels(image, life_regions(c.requirements)); }),
                      c.error);
        }
    }
}

TEST(LifeRequirementPixels, ExclusionsAreClippedAndMayNotCoverEverything) {
    // A red item thumbnail inside the requirement area does not lock it.
    fixtures::FrameBuilder frame(1920, 1080, LIFE_CARD);
    frame.rect(cv::Rect(800, 700, 40, 40), LIFE_RED);
    const cv::Mat image = frame.image();
    const json area = {780, 690, 980, 750};  // 200 x 60
    EXPECT_FALSE(requirement_pixels(image, life_regions(area)).at("requirement_met"));

    const json thumbnail = requirement_pixels(image, life_regions(area, {{790, 680, 850, 745}}));
    EXPECT_TRUE(thumbnail.at("requirement_met"));
    EXPECT_EQ(thumbnail.at("eligible_pixels"), 200 * 60 - 60 * 55);  // clipped to the area

    const json elsewhere = requirement_pixels(image, life_regions(area, {{0, 0, 100, 100}}));
    EXPECT_EQ(elsewhere.at("eligible_pixels"), 200 * 60);
    EXPECT_FALSE(elsewhere.at("requirement_met"));

    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { requirement_pixels(image, life_regions(area, {{700, 600, 1000, 800}})); }),
              "requirement_pixel_envelope_empty");
    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { requirement_pixels(image, life_regions(area, {{780, 690, 880, 750}, {880, 690, 980, 750}})); }),
              "requirement_pixel_envelope_empty");
}

TEST(LifeDetailRegions, CopiesThePreparedGeometryOfTheSameRouteAndViewport) {
    const json prepared = {{"node_id", "gather-apple-tree"},
                           {"viewport", {1920, 1080}},
                           {"frame", {700, 300, 1220, 900}},
                           {"requirements", {760, 690, 1160, 750}},
                           {"exclusions", {{770, 695, 820, 745}}},
                           {"source", "prepared gather detail"},
                           {"parent_kind", "detail_card"},
                           {"tape", "not copied"}};
    const json layout = {{"viewport", {1920, 1080}}};
    const json out = detail_regions("gather-apple-tree", layout, prepared);
    EXPECT_EQ(out, (json{{"frame", prepared["frame"]},
                         {"requirements", prepared["requirements"]},
                         {"exclusions", prepared["exclusions"]},
                         {"source", "prepared gather detail"},
                         {"parent_kind", "detail_card"}}));
    for (const auto& other : {std::pair<std::string, json>{"gather-wheat", {1920, 1080}},
                              std::pair<std::string, json>{"gather-apple-tree", {1600, 900}}}) {
        const std::string& route = other.first;
        const json& viewport = other.second;
        SCOPED_TRACE(route);
        EXPECT_EQ(error_text<std::invalid_argument>(
                      [&] { detail_regions(route, json{{"viewport", viewport}}, prepared); }),
                  "prepared_detail_region_route_changed");
    }
}

}  // namespace
}  // namespace torvek2
