// The life-skill detail card: the session's card, flag and sheet id reads,
// the geometry of the foreground layout over the synthetic client, and the
// scene rows of the travel link and the observation regions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/memory/current_life_geometry.hpp"
#include "route_kit.hpp"

namespace mini_torvek::current_life_cases {
namespace {

using fixtures::DetailCardDesc;
using nlohmann::json;
using testing::pending_text;

constexpr std::array<std::int64_t, 2> CLIENT{1920, 1080};

struct LifeKit : testing::RouteKit {
    std::unique_ptr<CurrentLifeGeometrySession> open() {
        return std::make_unique<CurrentLifeGeometrySession>(image.pid, std::stop_token{}, ReaderFactory{}, sources(), &ui.source);
    }
    // A settled card of the route's sheet.
    DetailCardDesc card_of(const std::string& route) {
        DetailCardDesc d;
        d.sheet_id = cards.sheet_of(route);
        d.fishery = route.starts_with("fishing");
        return d;
    }
};

TEST(CurrentLifeTest, TheCardIsReadWithItsFlagsKindAndSheet) {
    LifeKit k;
    k.cards.add(k.card_of("fishing-02"));
    const json detail = k.open()->current_life_detail();
    EXPECT_EQ(detail.at("card_type"), "FisheryCardUIInfo");
    EXPECT_EQ(detail.at("sheet_id_type"), "FisherySheetId");
    EXPECT_EQ(detail.at("link_kind"), "fishing");
    EXPECT_EQ(detail.at("selected_sheet_id"), k.cards.sheet_of("fishing-02"));
    EXPECT_EQ(detail.at("settled"), true);
    EXPECT_EQ(detail.at("missing"), json::array());
    EXPECT_EQ(detail.at("flags").at("isResultWaiting"), false);

    const json geometry = k.open()->current_geometry("fishing-02", CLIENT);
    EXPECT_EQ(geometry.at("link_rect"), (json{1500, 900, 240, 72}));
    EXPECT_EQ(geometry.at("parent_rect"), (json{1240, 120, 600, 90}));
    EXPECT_EQ(geometry.at("requirements_rect"), (json{1240, 760, 600, 60}));
    EXPECT_EQ(geometry.at("node_id"), "fishing-02");
    EXPECT_EQ(geometry.at("geometry_source"), "current foreground layout controls and source-bound native RectTransforms");
    // Another route's sheet is refused.
    EXPECT_EQ(pending_text([&] { k.open()->current_geometry("fishing-03", CLIENT); }),
              "Current selected life card differs from requested source route");
}

TEST(CurrentLifeTest, OnlyOneSettledCardOfTheRequestedRouteIsMeasured) {
    struct Case {
        const char* name;
        std::function<void(LifeKit&)> setup;
        std::string detail;    // the detail read's pending text
        std::string geometry;  // the geometry read's, with the selection check
    };
    const std::vector<Case> cases = {
        {"no card", [](LifeKit&) {}, "Exact active DetailCardUIInstance count: 0", "Exact active DetailCardUIInstance count: 0"},
        {"two cards",
         [](LifeKit& k) {
             k.cards.add(k.card_of("apple-tree"));
             k.cards.add(k.card_of("apple-tree"));
         },
         "Exact active DetailCardUIInstance count: 2", "Exact active DetailCardUIInstance count: 2"},
        {"a closed card and an open one",
         [](LifeKit& k) {
             DetailCardDesc closed = k.card_of("apple-tree");
             closed.status = 1;
             k.cards.add(closed);
             k.cards.add(k.card_of("apple-tree"));
         },
         fixtures::NOTHING_THROWN, fixtures::NOTHING_THROWN},
        {"moving",
         [](LifeKit& k) {
             DetailCardDesc d = k.card_of("apple-tree");
             d.flags[4] = true;
             k.cards.add(d);
         },
         fixtures::NOTHING_THROWN, "Current life card transition/selection not settled"},
        {"the route bound twice",
         [](LifeKit& k) {
             k.ui.source["life_bindings"]["bindings"].push_back(k.ui.source["life_bindings"]["bindings"][1]);
             k.cards.add(k.card_of("apple-tree"));
         },
         fixtures::NOTHING_THROWN, "Current selected life card differs from requested source route"},
        {"the foreground index past the layouts",
         [](LifeKit& k) {
             DetailCardDesc d = k.card_of("apple-tree");
             d.fore_index = 2;
             k.cards.add(d);
         },
         fixtures::NOTHING_THROWN, "Current foreground card index outside active layouts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LifeKit k;
        c.setup(k);
        json detail;
        EXPECT_EQ(pending_text([&] { detail = k.open()->current_life_detail(); }), c.detail);
        if (c.detail == fixtures::NOTHING_THROWN) {
            EXPECT_EQ(detail.at("settled"), std::string(c.name) != "moving");
        }
        EXPECT_EQ(pending_text([&] { k.open()->current_geometry("apple-tree", CLIENT); }), c.geometry);
    }
}

TEST(CurrentLifeTest, TheLinkIsMeasuredAsAnActuatorAndTheTitleMayBeClipped) {
    // A fifth layout control is not the declared card.
    {
        LifeKit k;
        DetailCardDesc d = k.card_of("apple-tree");
        d.layouts = 5;
        k.cards.add(d);
        EXPECT_EQ(testing::refusal_text([&] { k.open()->current_geometry("apple-tree", CLIENT); }),
                  "지도 배열의 타입/길이/간격 확인 실패: DetailCardUILayoutControl[]");
    }
    // Half outside the client: the link cannot be clicked, the title is read clipped.
    {
        LifeKit k;
        DetailCardDesc d = k.card_of("apple-tree");
        d.link = {1800, 900, 240, 72};
        k.cards.add(d);
        EXPECT_EQ(testing::refusal_text([&] { k.open()->current_geometry("apple-tree", CLIENT); }),
                  "Current native overlay target is clipped by client viewport");
    }
    {
        LifeKit k;
        DetailCardDesc d = k.card_of("apple-tree");
        d.title = {1620, 120, 600, 90};
        k.cards.add(d);
        const json geometry = k.open()->current_geometry("apple-tree", CLIENT, false);
        EXPECT_EQ(geometry.at("parent_rect").at(0), 1620);
        EXPECT_FALSE(geometry.contains("selected_sheet_id"));
    }
}

TEST(CurrentLifeTest, RowsKeepTheTravelLinkWhollyInsideTheSafeArea) {
    const json geometry = {{"node_id", "apple-tree"},
                           {"selected_sheet_id", 110002},
                           {"geometry_source", "src"},
                           {"parent_rect", {1240, 120, 600, 90}},
                           {"link_rect", {1500, 900, 240, 72}},
                           {"requirements_rect", {1240, 760, 600, 60}}};
    const CanvasContext safe = fixtures::canvas_at(1920, 1080, 1, Rect(0, 0, 1800, 1080));
    // The travel link crosses the safe edge: no row may be given.
    const CanvasContext tight = fixtures::canvas_at(1920, 1080, 1, Rect(0, 0, 1700, 1080));
    EXPECT_EQ(pending_text([&] { current_life_rows(tight, geometry); }), "Current life target/observation is outside safe area");
    // The requirement text crosses it: clipped for reading, kept whole.
    json narrower = geometry;
    narrower["link_rect"] = {1400, 900, 240, 72};
    const json rows = current_life_rows(safe, narrower);
    const json& travel = rows.at("gather.travel");
    EXPECT_EQ(travel.at("click_rect"), (json{1400, 900, 240, 72}));
    EXPECT_TRUE(travel.at("enabled").get<bool>());
    const json& requirements = rows.at("gather.detail.requirements");
    EXPECT_EQ(requirements.at("rect"), (json{1240, 760, 600, 60}));
    EXPECT_EQ(requirements.at("ocr_rect"), (json{1240, 760, 560, 60}));
    EXPECT_FALSE(requirements.at("enabled").get<bool>());
    EXPECT_FALSE(requirements.contains("click_rect"));
    EXPECT_EQ(requirements.at("metadata").at("parent_rect"), (json{1240, 120, 1840, 210}));
    EXPECT_EQ(requirements.at("metadata").at("normalized_exclusions"), json::array());
    EXPECT_FALSE(rows.at("gather.detail.link").contains("click_rect"));
    // Wholly outside: nothing to read.
    json gone = narrower;
    gone["requirements_rect"] = {1850, 760, 60, 60};
    EXPECT_EQ(pending_text([&] { current_life_rows(safe, gone); }), "Current life target/observation is outside safe area");
}

}  // namespace
}  // namespace mini_torvek::current_life_cases
