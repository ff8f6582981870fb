#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/planners/material_dimmer.hpp"
#include "torvek2/planners/material_escape.hpp"

namespace torvek2 {
namespace {

namespace mes = material_escape;
namespace md = material_dimmer;
using fixtures::error_text;
using nlohmann::json;

// An eligible back-button handler's facts.
json handler(int id, int sorting, int depth) {
    return {{"instance_id", id},
            {"tag_comparison_verified", true},
            {"back_tag_verified", true},
            {"tag_matches", true},
            {"active_in_hierarchy", true},
            {"lossy_scale_threshold_verified", true},
            {"lossy_scale", {1.0, 1.0, 1.0}},
            {"disposed", false},
            {"sorting_order", sorting},
            {"depth", depth}};
}

TEST(EscapeReceiver, ThePrimaryHandlerIsTheGamesChoiceOrPending) {
    const struct {
        const char* name;
        std::function<void(std::vector<json>&)> change;
        json chosen;          // instance id
        std::string failure;  // when nothing is chosen
    } cases[] = {
        {"orders 10 and 12: 12 wins", [](std::vector<json>& r) { r = {handler(1, 10, 9), handler(2, 12, 0)}; }, 2, ""},
        {"equal orders: the deeper wins", [](std::vector<json>& r) { r = {handler(1, 12, 3), handler(2, 12, 4)}; }, 2, ""},
        {"equal pairs pend", [](std::vector<json>& r) { r = {handler(1, 12, 3), handler(2, 12, 3)}; }, nullptr,
         std::string(mes::MSG_EQUAL_ORDER)},
        {"a tie below the winner does not matter",
         [](std::vector<json>& r) { r = {handler(1, 5, 3), handler(2, 5, 3), handler(3, 6, 0)}; }, 3, ""},
        {"a zero scale is skipped", [](std::vector<json>& r) { r[1]["lossy_scale"] = {0.0, 0.0, 0.0}; }, 1, ""},
        {"a scale of 0.000001 is skipped", [](std::vector<json>& r) { r[1]["lossy_scale"] = {0.000001, 0.0, 0.0}; }, 1, ""},
        {"a scale of 0.001 counts", [](std::vector<json>& r) { r[1]["lossy_scale"] = {0.001, 0.0, 0.0}; }, 2, ""},
        {"another tag is skipped", [](std::vector<json>& r) { r[1]["tag_matches"] = false; }, 1, ""},
        {"an inactive handler is skipped", [](std::vector<json>& r) { r[1]["active_in_hierarchy"] = false; }, 1, ""},
        {"a disposed handler is skipped", [](std::vector<json>& r) { r[1]["disposed"] = true; }, 1, ""},
        {"an unverified tag comparison pends",
         [](std::vector<json>& r) { r[1]["tag_comparison_verified"] = false; r[1]["back_tag_verified"] = false; }, nullptr,
         std::string(mes::MSG_TAG_UNAVAILABLE)},
        {"an unknown activity pends", [](std::vector<json>& r) { r[1]["active_in_hierarchy"] = nullptr; }, nullptr,
         std::string(mes::MSG_ACTIVE_UNAVAILABLE)},
        {"an unproven scale pends", [](std::vector<json>& r) { r[1]["lossy_scale_threshold_verified"] = false; }, nullptr,
         std::string(mes::MSG_SCALE_UNVERIFIED)},
        {"an unknown disposal pends", [](std::vector<json>& r) { r[1].erase("disposed"); }, nullptr,
         std::string(mes::MSG_LIFECYCLE_UNAVAILABLE)},
        {"nothing eligible pends", [](std::vector<json>& r) { for (json& row : r) row["disposed"] = true; }, nullptr,
         std::string(mes::MSG_NO_HANDLER)},
        {"a scale of two values", [](std::vector<json>& r) { r[1]["lossy_scale"] = {1.0, 1.0}; }, nullptr,
         std::string(mes::MSG_INVALID_SCALE)},
        {"no depth", [](std::vector<json>& r) { r[1]["depth"] = nullptr; }, nullptr, std::string(mes::MSG_SORT_DEPTH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<json> rows = {handler(1, 10, 0), handler(2, 12, 0)};
        c.change(rows);
        if (c.failure.empty()) {
            EXPECT_EQ(mes::select_primary_handler(rows)["instance_id"], c.chosen);
        } else {
            EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { mes::select_primary_handler(rows); }), c.failure);
        }
    }
    // Pending and refused are told apart.
    std::vector<json> tie = {handler(1, 12, 3), handler(2, 12, 3)};
    EXPECT_THROW(mes::select_primary_handler(tie), mini_torvek::MapReadPending);
    std::vector<json> broken = {handler(1, 12, 3)};
    broken[0]["sorting_order"] = 1.5;
    EXPECT_THROW(mes::select_primary_handler(broken), mini_torvek::MemoryValueError);
}

TEST(DimmerClose, TheProbeBandIsTheLargestUncoveredStrip) {
    const json safe = {0, 0, 1920, 1080};
    const json dimmer = {0, 0, 1920, 1080};
    const struct {
        const char* name;
        json dimmer;
        json popup;
        json safe;
        std::array<double, 4> band;
    } cases[] = {
        {"no overlap: the whole visible dimmer", {0, 0, 1000, 600}, {1200, 700, 300, 200}, safe, {1, 1, 998, 598}},
        {"5 px above and 40 px below: the lower strip", {0, 0, 1000, 600}, {-10, 5, 1020, 555}, safe, {1, 561, 998, 38}},
        {"above beats below on equal areas", dimmer, {0, 100, 1920, 880}, safe, {1, 1, 1918, 98}},
        {"below beats left", dimmer, {100, 0, 1820, 980}, safe, {1, 981, 1918, 98}},
        {"left beats right", {0, 0, 1000, 600}, {100, 0, 800, 600}, safe, {1, 1, 98, 598}},
        {"the safe area trims the dimmer", dimmer, {0, 540, 1920, 540}, json({0, 40, 1920, 1080}), {1, 41, 1918, 498}},
        {"a 6 px strip is kept", {0, 0, 1000, 600}, {0, 6, 1000, 594}, safe, {1, 1, 998, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(md::exposed_rectangle(c.dimmer, c.popup, c.safe), c.band);
    }

    const struct {
        const char* name;
        json dimmer;
        json popup;
        json safe;
        std::string message;
    } refusals[] = {
        {"full cover", dimmer, dimmer, safe, std::string(md::MSG_COVERED)},
        {"only 5 px strips", {0, 0, 1000, 600}, {5, 5, 990, 590}, safe, std::string(md::MSG_COVERED)},
        {"a dimmer outside the safe area", {0, 0, 100, 100}, {0, 0, 10, 10}, json({200, 200, 400, 400}),
         std::string(md::MSG_NO_VISIBLE_AREA)},
        {"an empty popup", dimmer, {0, 0, 0, 10}, safe, std::string(md::MSG_EMPTY)},
        {"a popup of three numbers", dimmer, {0, 0, 10}, safe, std::string(md::MSG_RECTANGLES_REQUIRED)},
        {"an infinite safe edge", dimmer, {0, 0, 10, 10}, json({0, 0, INFINITY, 1080}), std::string(md::MSG_NONFINITE)},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { md::exposed_rectangle(c.dimmer, c.popup, c.safe); }), c.message);
    }
}

}  // namespace
}  // namespace torvek2
