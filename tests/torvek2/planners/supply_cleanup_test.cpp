// Closing a crafting UI the run opened by navigation only: a recipe found
// locked by a current condition is closed surface by surface and released
// for the next route; a goal reached while the UI was open completes only
// once the field HUD is back. The world is the crafting planner's (recipe
// 30501 of the shipped recipes for a hold of 여행자의 간식), and the
// navigation receipt is the planner's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/craft_plan_states.hpp"
#include "fixtures/quest_core/return_surfaces.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/supply_selection.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::supply_cleanup_test {
namespace {

namespace ac = arbeit_crafting;
namespace ss = supply_selection;
namespace fq = fixtures::quest_core;
using nlohmann::json;

const std::string ROUTE = craft::craft_route_id(fq::CRAFT_PLAN_SNACK);

json cleanup_candidate() { return {{"kind", "native_craft"}, {"route_id", ROUTE}, {"recipe_id", fq::CRAFT_PLAN_SNACK}}; }

// The crafting observer's eligibility row of the recipe at `second`.
json eligibility_row(int second, const std::string& kind) {
    json row = fq::craft_plan_provenance(fq::craft_plan_at(second));
    row.update(cleanup_candidate());
    row.update({{"eligible", false}, {"eligibility_kind", kind}, {"material_shortage", kind == "material_shortage"},
                {"identity_binding", "current typed recipe detail"}, {"node_id", "craft-snack"}});
    return row;
}

// The planner reading the shipped recipes and schema.
ac::CraftingHooks shipped_crafting() { return {{}, {}, TORVEK_BIN_DIR}; }

struct SupplyCleanupTest : ::testing::Test {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock;
    json node = fq::craft_plan_node();
    json navigation;  // the craft.recipe receipt
    json pending;     // its pending record, sent at 2
    PlannerHooks hooks;

    SupplyCleanupTest() {
        json facility = fq::craft_plan_stage("facility", {{"recipe", {{"kind", "click"}, {"role", "craft.recipe"}, {"point", {700, 400}}}}});
        const json planned = ac::plan_crafting(node, fq::craft_plan_tick(1, std::move(facility)), nullptr, shipped_crafting(), clock);
        navigation = planned.at("next_receipt");
        pending = fq::craft_plan_sent(planned, 2, "op-nav");
        HoldHooks hold;
        hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
        install_queries(hooks, hold, clock);
        ac::install_crafting(
            hooks,
            {[this](const json& n, const json& s, const json& r, const json& e) { return ac::cleanup_result(ss::plan_supply_cleanup(TORVEK_BIN_DIR, n, s, r, e, clock)); }, {}, TORVEK_BIN_DIR},
            clock);
    }

    // A tick at `second` showing `scene` and the return surface `surface`,
    // with `current` the pending record and the recipe's locked proof.
    json tick(int second, json scene, const std::string& surface, const json& current, int count = 0) const {
        json s = fq::craft_plan_tick(second, std::move(scene), current, count);
        const std::string t = fq::craft_plan_at(second);
        s["process_started_at"] = fq::SUPPLY_STARTED;
        // The input lease, renewed each tick, under the same epoch.
        s["input_owner"] = fq::supply_input_owner(t);
        s["crafting"]["input_owner"] = s["input_owner"];
        s["material_return_ui"] = fq::return_surface(surface, t, {fq::SUPPLY_STARTED, fq::CRAFT_PLAN_SNACK, 3});
        // The detail popup closes through its Escape receiver.
        if (surface == "detail") fq::prove_return_escape(s["material_return_ui"], t, {fq::SUPPLY_STARTED, fq::CRAFT_PLAN_SNACK, 3});
        s["field_hud"] = fq::craft_plan_provenance(t);
        s["field_hud"]["confirmed"] = true;
        s["supply_selection"] = {{"status", "eligible"}, {"candidate", cleanup_candidate()}};
        s["supply_evidence"] = {eligibility_row(second, "current_recipe_condition_unavailable")};
        return s;
    }
    json locked_detail() const {
        json scene = fq::craft_plan_detail();
        scene["facility_level_low"] = true;
        return scene;
    }
    json stage(const std::string& name) const { return fq::craft_plan_stage(name, json::object()); }

    json dispatch(const json& snapshot) { return plan_operation(node, snapshot, snapshot.at("pending_input").at("planner_receipt"), hooks, clock); }
};

TEST_F(SupplyCleanupTest, ALockedRecipeIsClosedOneSurfaceAtATimeThenReleasedForTheNextRoute) {
    // The detail shows the recipe locked by the facility level.
    const json first = dispatch(tick(3, locked_detail(), "detail", pending));
    ASSERT_EQ(first.at("status"), "action") << first.dump();
    const json& receipt = first.at("next_receipt");
    EXPECT_EQ(receipt.at("phase"), ss::CLEANUP_PHASE);
    EXPECT_EQ(first.at("prior_effect_confirmed"), true);
    EXPECT_EQ(receipt.at("child_receipt").at("actions"), json::array({first.at("proposal").at("actions")[0]}));
    EXPECT_EQ(receipt.at("child_receipt").at("actions")[0].at("role"), "material_return.close.detail");
    const json& record = receipt.at("child_receipt").at("supply_cleanup");
    EXPECT_EQ(record.at("mode"), "retry_candidate");
    EXPECT_EQ(record.at("original_pending"), pending);
    EXPECT_EQ(record.at("original_receipt"), navigation);
    EXPECT_EQ(record.at("candidate"), cleanup_candidate());
    EXPECT_EQ(record.at("eligibility").at("eligibility_kind"), "current_recipe_condition_unavailable");
    EXPECT_EQ(record.at("navigation_effect").at("operation_id"), "op-nav");
    EXPECT_EQ(record.at("navigation_effect").at("stage"), "detail");
    EXPECT_EQ(record.at("navigation_effect").at("basis"), ss::NAVIGATION_BASIS);
    EXPECT_EQ(first.at("effect_evidence"), json::array({record.at("navigation_effect")}));
    json current = fq::craft_plan_sent(first, 4, "op-close-1");

    // The same detail again: the close's effect is not observed yet, and
    // the close is not sent a second time.
    const json again = dispatch(tick(5, locked_detail(), "detail", current));
    EXPECT_EQ(again.at("status"), "waiting") << again.dump();
    EXPECT_EQ(again.at("next_receipt"), current.at("planner_receipt"));

    // The facility is next: its own close, the record carried along.
    const json second = dispatch(tick(5, stage("facility"), "facility", current));
    ASSERT_EQ(second.at("status"), "action") << second.dump();
    const json& next_record = second.at("next_receipt").at("child_receipt").at("supply_cleanup");
    EXPECT_EQ(next_record.at("original_pending"), pending);
    EXPECT_EQ(next_record.at("eligibility"), record.at("eligibility"));
    EXPECT_EQ(second.at("next_receipt").at("child_receipt").at("actions")[0].at("role"), "material_return.close.facility");
    ASSERT_EQ(second.at("effect_evidence").size(), 2u);
    EXPECT_EQ(second.at("effect_evidence")[1].at("current_surface"), "facility");
    current = fq::craft_plan_sent(second, 6, "op-close-2");

    // The field HUD is back: the route is released, the goal is not done.
    const json done = dispatch(tick(7, stage("field_hud"), "hud", current));
    ASSERT_EQ(done.at("status"), "supply_retry") << done.dump();
    EXPECT_EQ(done.at("reason"), ss::MSG_CLEANUP_RETRY);
    EXPECT_EQ(done.at("released_candidate"), cleanup_candidate());
    EXPECT_EQ(done.at("prior_effect_confirmed"), true);
    EXPECT_EQ(done.at("next_receipt"), nullptr);
    ASSERT_EQ(done.at("effect_evidence").size(), 3u);
    EXPECT_EQ(done.at("effect_evidence")[0], record.at("navigation_effect"));
    EXPECT_EQ(done.at("effect_evidence")[1].at("current_surface"), "hud");
    EXPECT_EQ(done.at("effect_evidence")[2].at("field_hud"), true);
}

TEST_F(SupplyCleanupTest, OnlyACurrentConditionLockStartsACleanup) {
    struct Case {
        const char* name;
        std::function<void(json& snapshot, json& receipt)> change;
    };
    const std::vector<Case> cases = {
        {"material shortage", [](json& s, json&) { s["supply_evidence"] = {eligibility_row(3, "material_shortage")}; }},
        {"unresolved condition", [](json& s, json&) { s["supply_evidence"] = {eligibility_row(3, "unresolved_current_condition")}; }},
        {"eligible", [](json& s, json&) { s["supply_evidence"][0]["eligible"] = true; }},
        {"shortage flag on a condition lock", [](json& s, json&) { s["supply_evidence"][0]["material_shortage"] = true; }},
        {"two proofs", [](json& s, json&) { s["supply_evidence"].push_back(s["supply_evidence"][0]); }},
        {"no selection", [](json& s, json&) { s.erase("supply_selection"); }},
        {"consuming submission", [](json& s, json& r) { r["phase"] = "craft.submit"; s["pending_input"]["planner_receipt"] = r; }},
        {"gathering node", [](json& s, json& r) { r["phase"] = "gather.native_activity"; s["pending_input"]["planner_receipt"] = r; }},
    };
    for (const Case& c : cases) {
        json snapshot = tick(3, locked_detail(), "detail", pending);
        json receipt = navigation;
        c.change(snapshot, receipt);
        EXPECT_TRUE(ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, snapshot, receipt, nullptr, clock).is_null()) << c.name;
    }
    // The excluded observation of the selection stands in for a missing row.
    json snapshot = tick(3, locked_detail(), "detail", pending);
    snapshot["supply_selection"]["evidence"] = {{"excluded", true}, {"evidence", snapshot["supply_evidence"][0]}};
    snapshot.erase("supply_evidence");
    EXPECT_EQ(ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, snapshot, navigation, nullptr, clock).at("status"), "action");
    // Another operation never cleans up.
    json other = node;
    other["op"] = "life.gather";
    EXPECT_TRUE(ss::plan_supply_cleanup(TORVEK_BIN_DIR, other, tick(3, locked_detail(), "detail", pending), navigation, nullptr, clock).is_null());
}

TEST_F(SupplyCleanupTest, AFirstCleanupTickWaitsForEachFactItCannotProveAndKeepsThePendingReceipt) {
    struct Case {
        const char* name;
        std::function<void(json& snapshot)> change;
        std::string_view reason;
    };
    const auto at_field = [this](json& s) {
        s["crafting"] = tick(3, stage("field_hud"), "detail", pending)["crafting"];
        json detail = fq::craft_plan_provenance(fq::craft_plan_at(3));
        detail.update({{"stage", "detail"}, {"recipe_id", fq::CRAFT_PLAN_SNACK}, {"selected_recipe_id", fq::CRAFT_PLAN_SNACK},
                       {"current_binding_kind", "typed current native recipe"}, {"input_owner", s["input_owner"]},
                       {"window_signature", "window-1"}, {"pending_operation_id", "op-nav"}});
        s["supply_evidence"][0]["current_detail"] = detail;
    };
    const std::vector<Case> cases = {
        {"scene unconfirmed", [](json& s) { s["crafting"]["confirmed"] = false; }, ss::MSG_CLEANUP_SCENE},
        {"proof unbound", [](json& s) { s["supply_evidence"][0].erase("identity_binding"); }, ss::MSG_CLEANUP_LOCKED},
        {"proof stale", [](json& s) { s["supply_evidence"][0]["observed_at"] = "2026-12-16T02:59:50Z"; }, ss::MSG_CLEANUP_LOCKED},
        {"proof of another recipe",
         [](json& s) {
             const json other = {{"kind", "native_craft"}, {"route_id", craft::craft_route_id(30502)}, {"recipe_id", 30502}};
             s["supply_selection"]["candidate"] = other;
             s["supply_evidence"][0].update(other);
         },
         ss::MSG_CLEANUP_RECIPE},
        {"another occurrence", [](json& s) { s["current_quest"]["instance_id"] = 13; }, ss::MSG_CLEANUP_OCCURRENCE},
        {"quest from another source", [](json& s) { s["current_quest"]["source"] = "quest list"; }, ss::MSG_CLEANUP_OCCURRENCE},
        {"step moved on", [](json& s) { s["current_quest"]["step_id"] = 2; }, ss::MSG_CLEANUP_STEP},
        {"another recipe selected", [](json& s) { s["crafting"]["selected_recipe_id"] = 30502; }, ss::MSG_CLEANUP_DETAIL},
        {"detail bound by a candidate", [](json& s) { s["crafting"]["current_binding_kind"] = "source selection candidate"; },
         ss::MSG_CLEANUP_DETAIL},
        {"UI gone without the detail of this input",
         [&](json& s) {
             at_field(s);
             s["supply_evidence"][0]["current_detail"]["pending_operation_id"] = "op-other";
         },
         ss::MSG_CLEANUP_PREVIOUS},
        {"UI gone, detail seen before the input",
         [&](json& s) {
             at_field(s);
             s["supply_evidence"][0]["current_detail"]["observed_at"] = fq::craft_plan_at(1);
         },
         ss::MSG_CLEANUP_NEW},
        {"processing return surface", [](json& s) { s["material_return_ui"]["source_family"] = "native_alter"; }, ss::MSG_CLEANUP_FAMILY},
        {"foreign input owner", [](json& s) { s["input_owner"]["owner"]["session_id"] = "s-2"; }, ac::MSG_OWNER_SCOPE},
    };
    for (const Case& c : cases) {
        json snapshot = tick(3, locked_detail(), "detail", pending);
        c.change(snapshot);
        const json out = ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, snapshot, navigation, nullptr, clock);
        ASSERT_TRUE(out.is_object()) << c.name;
        EXPECT_EQ(out.at("status"), "waiting") << c.name << out.dump();
        EXPECT_EQ(out.at("reason"), c.reason) << c.name;
        EXPECT_EQ(out.at("next_receipt"), navigation) << c.name;
    }
    // The UI already closed with the detail of this input recorded: the
    // return proves the field at once.
    json snapshot = tick(3, locked_detail(), "hud", pending);
    at_field(snapshot);
    const json out = ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, snapshot, navigation, nullptr, clock);
    EXPECT_EQ(out.at("status"), "supply_retry") << out.dump();
    // An observed effect without a goal effect of this navigation.
    const json forced = ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, tick(3, locked_detail(), "detail", pending), navigation, json({{"confirmed", true}}), clock);
    EXPECT_EQ(forced.at("reason"), ss::MSG_CLEANUP_GOAL);
}

TEST_F(SupplyCleanupTest, AnAttemptedUnknownNavigationBlocksTheCraftPlanButNotItsCleanup) {
    const json planned = ac::plan_crafting(
        node, fq::craft_plan_tick(1, fq::craft_plan_stage("facility", {{"recipe", {{"kind", "click"}, {"role", "craft.recipe"}, {"point", {700, 400}}}}})),
        nullptr, shipped_crafting(), clock);
    const json unknown = fq::craft_plan_sent(planned, 2, "op-nav", "unknown");
    const json snapshot = tick(3, locked_detail(), "detail", unknown);
    const json plan = ac::plan_crafting(node, snapshot, unknown.at("planner_receipt"), shipped_crafting(), clock);
    EXPECT_EQ(plan.at("reason"), ac::MSG_RECEIPT_REQUIRED) << plan.dump();
    const json cleanup = dispatch(snapshot);
    EXPECT_EQ(cleanup.at("status"), "action") << cleanup.dump();
    EXPECT_EQ(cleanup.at("next_receipt").at("phase"), ss::CLEANUP_PHASE);
}

TEST_F(SupplyCleanupTest, AGoalReachedDuringNavigationCompletesOnlyAfterTheUIIsClosed) {
    struct Case {
        const char* name;
        std::function<void(json& snapshot)> reach;
        bool termination;
    };
    const std::vector<Case> cases = {
        {"native objective", [](json&) {}, false},
        {"step terminated",
         [](json& s) {
             json proof = fq::supply_occurrence();
             proof.update(fq::craft_plan_provenance(s["now"]));
             proof.update({{"confirmed", true}, {"state", "step_complete"},
                           {"basis", "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"}});
             s["state_proofs"] = {proof};
             s["objective_evidence"][0]["complete"] = false;
             s["objective_evidence"][0]["count"] = 1;
             s["current_quest"]["step_id"] = 2;
         },
         true},
    };
    for (const Case& c : cases) {
        const auto reached = [&](int second, json scene, const std::string& surface, const json& current) {
            json s = tick(second, std::move(scene), surface, current, 2);
            s.erase("supply_evidence");
            s.erase("supply_selection");
            c.reach(s);
            return s;
        };
        // The goal is seen with the recipe's facility list still open.
        const json first = ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, reached(3, stage("facility"), "facility", pending), navigation,
                                                   json({{"confirmed", true}}), clock);
        ASSERT_EQ(first.at("status"), "action") << c.name << first.dump();
        const json& record = first.at("next_receipt").at("child_receipt").at("supply_cleanup");
        EXPECT_EQ(record.at("mode"), "goal_complete") << c.name;
        EXPECT_EQ(record.at("eligibility"), nullptr) << c.name;
        const json current = fq::craft_plan_sent(first, 4, "op-close");

        // The goal no longer observed while continuing: wait, never complete.
        json lost = reached(5, stage("hub"), "hub", current);
        lost["objective_evidence"][0]["complete"] = false;
        lost.erase("state_proofs");
        lost["current_quest"]["step_id"] = 1;
        EXPECT_EQ(ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, lost, current.at("planner_receipt"), nullptr, clock).at("reason"), ss::MSG_CLEANUP_GOAL)
            << c.name;

        const json done = ss::plan_supply_cleanup(TORVEK_BIN_DIR, node, reached(5, stage("field_hud"), "hud", current), current.at("planner_receipt"), nullptr, clock);
        ASSERT_EQ(done.at("status"), "complete") << c.name << done.dump();
        const json& evidence = done.at("effect_evidence");
        ASSERT_EQ(evidence.size(), 4u) << c.name;
        EXPECT_EQ(evidence[0].value("state", ""), c.termination ? "step_complete" : "") << c.name;
        EXPECT_EQ(evidence[1], record.at("navigation_effect")) << c.name;
        EXPECT_EQ(evidence[3].at("field_hud"), true) << c.name;
        EXPECT_EQ(done.contains("individual_craft_success_verified"), c.termination) << c.name;
    }
}

}  // namespace
}  // namespace torvek2::supply_cleanup_test
