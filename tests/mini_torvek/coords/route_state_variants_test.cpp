// The Goddess entry's state variants compiled from one mission read on the
// shipped rule files: the offset lattice, the variant set, the per-target
// scroll plans and the toggle predictions of the scroll host row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/coords/prepared_route_state.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

// A mission record as the route-state read gives it.
json mission(int id, json quest_type, int play_type, json extra = json::object()) {
    json m = {{"mission_id", id},   {"dungeon_id", 5},      {"hierarchy", 0},   {"play_type", play_type},
              {"state", 0},         {"locked", false},      {"name", "임무"},   {"quest_type", std::move(quest_type)},
              {"description", "abc"}, {"progress", false},  {"expanded", false}, {"goals", json::array()},
              {"rewards", false},   {"skills", json::array()}, {"subs", json::array()}};
    m.update(extra);
    return m;
}

json double_loot(int id) {
    return {{"mission_id", id}, {"hierarchy", 1}, {"play_type", 3}, {"state", 0}, {"description", "보상 두 배"},
            {"goals", json::array()}, {"rewards", true}, {"skills", json::array()}, {"subs", json::array()}};
}

// A filler card that the game lists with a quest type: never the challenge.
json daily(int id) {
    return mission(id, 7, 1,
                   {{"description", "아주 긴 설명이 들어가는 일일 임무 카드입니다. 여러 줄로 늘어나 목록을 길게 만듭니다."},
                    {"goals", {"처치 0/10", "수집 0/5", "방문 0/1"}}});
}

struct GoddessCompile {
    fixtures::ShippedResourceScope resources;
    fixtures::RulesScope scope{fixtures::shipped_rules()};

    PreparedRouteGeometry compile(const CanvasContext& ctx, const json& state, const std::string& module = "dungeon") {
        return compile_source_state(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(),
                                    "goddess.entry", state, module);
    }
    static const json& host(const PreparedRouteGeometry& pool, const json& selector) {
        return find_prepared_role(pool.bundle("goddess.entry", selector), "dungeon.entry.scroll")->metadata();
    }
};

TEST(GoddessStateVariants, TheOffsetLatticeHoldsTheThirtiesAndTheStepsUpFromEachMaximum) {
    const struct {
        std::vector<double> maximums;
        std::vector<double> lattice;
    } cases[] = {
        {{95, 125, 0, 0}, {0, 5, 30, 35, 60, 65, 90, 95, 120, 125}},
        {{0, 0, 0, 0}, {0}},
        {{60, 60, 0, 0}, {0, 30, 60}},
        {{10, 0, 0, 0}, {0, 10}},
    };
    for (const auto& c : cases) EXPECT_EQ(offset_lattice(c.maximums), c.lattice) << json(c.maximums).dump();
}

TEST(GoddessStateVariants, AListThatFitsGivesOneOffsetAndThirtyTwoReadyVariants) {
    GoddessCompile g;
    const json state = {{"missions", json::array({mission(11, 0, 1)})}, {"rewards", false}};
    for (const CanvasContext& ctx : {fixtures::canvas_1080p(), fixtures::canvas_portrait()}) {
        const PreparedRouteGeometry pool = g.compile(ctx, state);
        EXPECT_EQ(pool.bundles().size(), 32u) << ctx.orientation();
        for (const auto& [id, bundle] : pool.bundles()) {
            const json& host = find_prepared_role(*bundle, "dungeon.entry.scroll")->metadata();
            EXPECT_EQ(host.at("maximum_scroll_y"), 0) << id;
            EXPECT_FALSE(host.at("prepared_scroll_plan").empty()) << id;
            for (const auto& [target, plan] : host.at("prepared_scroll_plan").items()) {
                EXPECT_EQ(plan.at("ready"), true) << id << " " << target;
                EXPECT_EQ(plan.at("wheel_delta"), 0) << id << " " << target;
            }
            EXPECT_EQ(host.at("reset_wheel_deltas"), json({120})) << id;
            EXPECT_EQ(host.at("double_present"), false);
        }
        // The accept button is bound to the challenge mission of the read.
        const PreparedRecord* accept = find_prepared_role(pool.bundle("goddess.entry", json::object()), "dungeon.mission.accept");
        ASSERT_NE(accept, nullptr);
        EXPECT_EQ(accept->metadata().at("mission_id"), 11);
        EXPECT_EQ(accept->metadata().at("state_bound"), true);
    }
}

TEST(GoddessStateVariants, ChallengeAndDoubleLootMustBeUnique) {
    GoddessCompile g;
    const json challenge = mission(11, 0, 1);
    const struct {
        const char* name;
        json missions;
        std::string_view message;
    } cases[] = {
        {"no challenge (quest type)", json::array({daily(1)}), MSG_GODDESS_CHALLENGE},
        {"no challenge (hierarchy)", json::array({mission(1, 0, 1, {{"hierarchy", 1}})}), MSG_GODDESS_CHALLENGE},
        {"two challenges", json::array({challenge, mission(12, nullptr, 2)}), MSG_GODDESS_CHALLENGE},
        {"two double-loot sub-missions",
         json::array({mission(11, 0, 1, {{"expanded", true}, {"subs", {double_loot(21), double_loot(22)}}})}),
         MSG_GODDESS_DOUBLE_LOOT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] { g.compile(fixtures::canvas_1080p(), {{"missions", c.missions}, {"rewards", false}}); }),
                  c.message)
            << c.name;
    }
    EXPECT_EQ(error_text<LayoutError>([&] {
                  compile_source_state(fixtures::canvas_1080p(), fixtures::scoped_rules(), fixtures::shipped_documents(),
                                       fixtures::shipped_pack(), "goddess.list", json::object(), "dungeon");
              }),
              std::string(MSG_UNREGISTERED_BOUNDARY) + "goddess.list");
}

TEST(GoddessStateVariants, DoubleLootOnlyInExpandedDungeonVariants) {
    GoddessCompile g;
    const json state = {{"missions", json::array({mission(11, 0, 1, {{"expanded", true}, {"subs", json::array({double_loot(21)})}})})}, {"rewards", true}};
    for (const char* module : {"dungeon", "deep"}) {
        const PreparedRouteGeometry pool = g.compile(fixtures::canvas_1080p(), state, module);
        for (const bool expanded : {false, true}) {
            const PreparedBundle& bundle = pool.bundle("goddess.entry", {{"mission_expanded", expanded}});
            const PreparedRecord* dbl = find_prepared_role(bundle, "dungeon.entry.double_loot");
            const bool offered = expanded && std::string(module) == "dungeon";
            EXPECT_EQ(dbl != nullptr, offered) << module << " expanded " << expanded;
            if (dbl) {
                EXPECT_EQ(dbl->metadata().at("mission_id"), 21);
            }
            const json& host = GoddessCompile::host(pool, {{"mission_expanded", expanded}});
            EXPECT_EQ(host.at("prepared_scroll_plan").contains("dungeon.entry.double_loot"), offered) << module;
            EXPECT_EQ(host.at("double_present"), true);
        }
    }
}

TEST(GoddessStateVariants, ScrollPlansStayOnTheLatticeAndLandscapeNeverScrollsForTheMatchToggle) {
    GoddessCompile g;
    // The challenge below a dozen quest cards: at offset 0 it lies under the fold.
    json missions = json::array();
    for (int i = 0; i < 12; ++i) missions.push_back(daily(30 + i));
    missions.push_back(mission(11, 0, 1, {{"rewards", true}}));
    const json state = {{"missions", missions}, {"rewards", true}};
    for (const CanvasContext& ctx : {fixtures::canvas_1080p(), fixtures::canvas_portrait()}) {
        const PreparedRouteGeometry pool = g.compile(ctx, state);
        std::vector<double> maximums;
        for (const bool e : {false, true}) {
            for (const bool r : {false, true}) {
                maximums.push_back(GoddessCompile::host(pool, {{"mission_expanded", e}, {"mission_rewards_present", r}})
                                       .at("maximum_scroll_y")
                                       .get<double>());
            }
        }
        const std::vector<double> lattice = offset_lattice(maximums);
        ASSERT_GT(lattice.size(), 2u) << "the list must be taller than its viewport";
        std::size_t expected = 0;
        for (const double m : maximums) {
            for (const double v : lattice) expected += v <= m + 1e-7 ? 8 : 0;
        }
        EXPECT_EQ(pool.bundles().size(), expected) << ctx.orientation();
        bool scrolled = false;
        for (const auto& [id, bundle] : pool.bundles()) {
            const json& host = find_prepared_role(*bundle, "dungeon.entry.scroll")->metadata();
            for (const auto& [target, plan] : host.at("prepared_scroll_plan").items()) {
                const double next = plan.at("next_offset").get<double>();
                EXPECT_NE(std::find(lattice.begin(), lattice.end(), next), lattice.end()) << id << " " << target;
                const int delta = plan.at("wheel_delta").get<int>();
                EXPECT_EQ(delta % 120, 0);
                EXPECT_LE(std::abs(delta), 600);
                scrolled = scrolled || delta != 0;
                if (ctx.landscape() && target == "dungeon.entry.match") {
                    EXPECT_EQ(plan.at("ready"), true) << id;
                    EXPECT_EQ(delta, 0) << id;
                }
            }
        }
        EXPECT_TRUE(scrolled) << ctx.orientation();
    }
}

TEST(GoddessStateVariants, TheToggleTablesPredictTheRewardPanel) {
    GoddessCompile g;
    const int selected = 8;  // one of the selection bits
    const struct {
        const char* name;
        json other;  // a second mission without quest type that is not a challenge
        bool challenge_rewards;
        bool main_off_rewards;
        bool main_on_rewards;
    } cases[] = {
        {"nothing has rewards", mission(40, 0, 4), false, false, false},
        {"the challenge has rewards", mission(40, 0, 4), true, false, true},
        {"another selected mission has rewards", mission(40, 0, 4, {{"state", selected}, {"rewards", true}}), false, true, true},
        {"another unselected mission has rewards", mission(40, 0, 4, {{"rewards", true}}), false, false, false},
    };
    for (const auto& c : cases) {
        const json state = {{"missions", json::array({mission(11, 0, 1, {{"rewards", c.challenge_rewards}}), c.other})}, {"rewards", false}};
        const PreparedRouteGeometry pool = g.compile(fixtures::canvas_1080p(), state);
        const json& host = GoddessCompile::host(pool, json::object());
        EXPECT_EQ(host.at("after_main_toggle").at("false").at("rewards"), c.main_off_rewards) << c.name;
        EXPECT_EQ(host.at("after_main_toggle").at("true").at("rewards"), c.main_on_rewards) << c.name;
        EXPECT_EQ(host.at("after_main_toggle").at("true").at("expanded"), true) << c.name;  // read collapsed
        EXPECT_EQ(host.at("initial_selected"), false);
    }
}

}  // namespace
}  // namespace mini_torvek
