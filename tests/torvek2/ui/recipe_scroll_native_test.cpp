#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/ui/recipe_scroll_native.hpp"

namespace torvek2 {
namespace {

namespace rs = recipe_scroll_native;
using nlohmann::json;

// A small scene: list L (the planner's, registered) holding rows A and B;
// list F (another list, registered) holding row C; panel P (not
// registered) holding D. Managed references are the native pointer + 1000.
constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4, L = 10, F = 11, P = 12, ROOT = 20;

struct Scene {
    std::map<std::uint64_t, std::vector<std::uint64_t>> chains = {
        {A, {A, L, ROOT}}, {B, {B, L, ROOT}}, {L, {L, ROOT}}, {C, {C, F, ROOT}}, {D, {D, P, ROOT}}, {P, {P, ROOT}}, {ROOT, {ROOT}}};
    std::set<std::uint64_t> inactive;
    std::set<std::uint64_t> penetrable;  // native pointers whose managed object passes the ray on
    std::set<std::uint64_t> unrecorded;  // no penetration record at all

    json route(const std::vector<std::uint64_t>& natives, std::uint64_t target = L) const {
        std::vector<rs::ScrollHit> hits;
        for (const std::uint64_t n : natives) hits.push_back({n, n + 1000});
        return rs::select_scroll_route(
            hits, {L, F}, target, [this](std::uint64_t go) { return chains.at(go); },
            [this](std::uint64_t go) { return inactive.count(go) == 0; },
            [this](std::uint64_t managed) -> json {
                const std::uint64_t go = managed - 1000;
                if (unrecorded.count(go)) return nullptr;
                return {{"is_penetrable", penetrable.count(go) > 0}};
            });
    }
};

TEST(ScrollRoute, TheNearestRegisteredReceiverOfTheFirstBlockingHitTakesTheNotch) {
    Scene scene;
    const json route = scene.route({A, C});
    ASSERT_TRUE(route.is_object());
    EXPECT_EQ(route["first_target"], A);
    EXPECT_EQ(route["ancestor_prefix"], json({A, L}));
    EXPECT_EQ(route["prior_hits"], json::array());
    // A blocks the ray: C is never reached.
    EXPECT_EQ(route["route_trace"], json({{{"target", A}, {"active", true}, {"penetration", {{"is_penetrable", false}}}}}));
}

TEST(ScrollRoute, ReplaysTheGamesFilteringAndStops) {
    struct Case {
        std::string name;
        std::function<void(Scene&)> setup;
        std::vector<std::uint64_t> hits;
        json first_target;  // null: no route
        json trace_targets;
    };
    const std::vector<Case> cases = {
        {"a parent hit after its child is skipped", [](Scene& s) { s.penetrable = {A}; }, {A, L}, A, json({A, L})},
        {"a foreign receiver first: nothing, even penetrable", [](Scene& s) { s.penetrable = {C}; }, {C, A}, nullptr, nullptr},
        {"the target, then any receiver: nothing", [](Scene& s) { s.penetrable = {A}; }, {A, C}, nullptr, nullptr},
        {"the target twice: one notch, two deliveries", [](Scene& s) { s.penetrable = {A}; }, {A, B}, nullptr, nullptr},
        {"an inactive first hit without receiver is passed", [](Scene& s) { s.inactive = {D}; }, {D, A}, A, json({D, A})},
        {"an inactive hit on the target: nothing", [](Scene& s) { s.inactive = {A}; }, {A}, nullptr, nullptr},
        {"an active blocking hit without receiver ends it", [](Scene&) {}, {D, A}, nullptr, nullptr},
        {"no penetration record blocks", [](Scene& s) { s.unrecorded = {D}; }, {D, A}, nullptr, nullptr},
        {"a penetrable panel lets the ray on", [](Scene& s) { s.penetrable = {D}; }, {D, A}, A, json({D, A})},
        {"no hits", [](Scene&) {}, {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Scene scene;
        c.setup(scene);
        const json route = scene.route(c.hits);
        if (c.first_target.is_null()) {
            EXPECT_TRUE(route.is_null()) << c.name << ": " << route.dump();
            continue;
        }
        ASSERT_TRUE(route.is_object()) << c.name;
        EXPECT_EQ(route["first_target"], c.first_target) << c.name;
        json targets = json::array();
        for (const json& row : route["route_trace"]) targets.push_back(row["target"]);
        EXPECT_EQ(targets, c.trace_targets) << c.name;
    }

    // The skipped ancestor is recorded as such, and the selection keeps the
    // trace before its own hit.
    Scene scene;
    scene.penetrable = {A, D};
    scene.inactive = {D};
    const json route = scene.route({D, A, L});
    ASSERT_TRUE(route.is_object());
    EXPECT_EQ(route["prior_hits"], json({{{"target", D}, {"active", false}, {"penetration", nullptr}}}));
    EXPECT_EQ(route["route_trace"].back(), json({{"target", L}, {"skipped", "strict_ancestor_of_previous"}}));
}

}  // namespace
}  // namespace torvek2
