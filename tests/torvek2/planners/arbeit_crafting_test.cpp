// The crafting planner: one hold of 여행자의 간식 (recipe 30501 of the
// shipped recipes, 밀가루 2 a craft) driven from the field HUD to a submitted
// batch, its result acknowledged and the next batch opened, with every step
// accepted only on its observed effect; the refusals on the way; and the
// completion boundary that waits for the owned UI to be gone. The detail
// scene is the crafting observer's own read of the craft screen kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/craft_plan_states.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/material_supply_states.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/observers/objective_inventory_policy.hpp"
#include "torvek2/observers/typed_program_kit.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::arbeit_crafting_test {
namespace {

namespace ac = arbeit_crafting;
namespace fq = fixtures::quest_core;
using nlohmann::json;


std::string at(int second) { return fq::craft_plan_at(second); }
json craft_hold_node() { return fq::craft_plan_node(); }
// The planner reading the shipped recipes and schema.
ac::CraftingHooks shipped_crafting() { return {{}, {}, TORVEK_BIN_DIR}; }
json detail_scene(int owned = 9, int quantity = 1) { return fq::craft_plan_detail(owned, quantity); }
json stage_scene(const std::string& stage, json actions) { return fq::craft_plan_stage(stage, std::move(actions)); }
json click(const std::string& role, int x) { return {{"kind", "click"}, {"role", role}, {"point", {x, 400}}}; }

// The result window with its confirm pointer as the pointer preparer left it.
json result_scene(const std::string& kind = "pointer_probe", json rect = {900, 780, 120, 40}) {
    json scene = stage_scene("result", json::object());
    fq::craft_plan_result_pointer(scene, kind, std::move(rect));
    return scene;
}

struct ArbeitCraftingTest : ::testing::Test {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    base::VirtualClock clock;
    int operations = 0;

    json tick(int second, json scene, const json& pending = nullptr, int count = 0) const {
        return fq::craft_plan_tick(second, std::move(scene), pending, count);
    }
    json sent(const json& action, int second, const std::string& status = "sent_unconfirmed") {
        return fq::craft_plan_sent(action, second, "op-" + std::to_string(++operations), status);
    }
    // The plan of a tick whose pending record is `pending` (none when null).
    json plan(json snapshot, const json& pending) {
        snapshot["pending_input"] = pending;
        return ac::plan_crafting(craft_hold_node(), snapshot, pending.is_null() ? json() : pending.at("planner_receipt"), shipped_crafting(), clock);
    }
};

json phase_of(const json& result) { return result.at("next_receipt").at("phase"); }

TEST_F(ArbeitCraftingTest, ABatchGoesFromTheFieldToItsAcknowledgedResultOneObservedEffectAtATime) {
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    ASSERT_EQ(open.at("status"), "action") << open.dump();
    EXPECT_EQ(phase_of(open), "craft.open");
    EXPECT_EQ(open.at("prior_effect_confirmed"), false);
    json pending = sent(open, 2);

    const json tab = plan(tick(3, stage_scene("hub", {{"tab", click("craft.tab.QuickCrafting", 100)}})), pending);
    ASSERT_EQ(tab.at("status"), "action") << tab.dump();
    EXPECT_EQ(phase_of(tab), "craft.tab");
    EXPECT_EQ(tab.at("prior_effect_confirmed"), true);
    pending = sent(tab, 3);

    const json category = plan(tick(4, stage_scene("hub", {{"category", click("craft.category.30501", 200)}})), pending);
    ASSERT_EQ(category.at("status"), "action") << category.dump();
    EXPECT_EQ(phase_of(category), "craft.category");
    pending = sent(category, 4);

    // The detail shows 3 crafts: "1" and ENTER, typed once.
    const json quantity = plan(tick(5, detail_scene(9, 3)), pending);
    ASSERT_EQ(quantity.at("status"), "action") << quantity.dump();
    EXPECT_EQ(phase_of(quantity), "craft.quantity");
    const json& tape = quantity.at("proposal").at("actions");
    ASSERT_EQ(tape.size(), 3u);
    EXPECT_EQ(tape[0].at("role"), "craft.quantity");
    EXPECT_EQ(tape[1], json({{"kind", "craft_text"}, {"role", "craft.quantity.text"}, {"text", "1"}, {"text_scope", "craft.quantity"}}));
    EXPECT_EQ(tape[2], json({{"kind", "key"}, {"key", "ENTER"}, {"role", "craft.quantity.complete"}}));
    pending = sent(quantity, 5);
    const json still_three = plan(tick(6, detail_scene(9, 3)), pending);
    EXPECT_EQ(still_three.at("status"), "waiting");
    EXPECT_EQ(still_three.at("reason"), ac::MSG_QUANTITY_EFFECT);

    const json submit = plan(tick(6, detail_scene(9, 1)), pending);
    ASSERT_EQ(submit.at("status"), "action") << submit.dump();
    EXPECT_EQ(phase_of(submit), "craft.submit");
    const json& child = submit.at("next_receipt").at("child_receipt");
    EXPECT_EQ(child.at("batches"), 1);
    EXPECT_EQ(child.at("production_baseline").at("kind"), "native_objective");
    EXPECT_EQ(child.at("production_baseline").at("count"), 0);
    ASSERT_EQ(child.at("material_bag_evidence").size(), 1u);
    EXPECT_EQ(child.at("material_bag_evidence")[0].at("required_quantity"), 2);
    pending = sent(submit, 6);

    // The recipe stays open: the submit is never sent again.
    const json again = plan(tick(7, detail_scene(7, 1)), pending);
    EXPECT_EQ(again.at("status"), "waiting");
    EXPECT_EQ(again.at("reason"), ac::MSG_SUBMISSION_AWAITING);

    const json probe = plan(tick(8, result_scene()), pending);
    ASSERT_EQ(probe.at("status"), "action") << probe.dump();
    EXPECT_EQ(phase_of(probe), "craft.result.probe");
    pending = sent(probe, 8);
    const json ack = plan(tick(9, result_scene("pointer_click")), pending);
    ASSERT_EQ(ack.at("status"), "action") << ack.dump();
    EXPECT_EQ(phase_of(ack), "craft.result.ack");
    EXPECT_EQ(ack.at("next_receipt").at("child_receipt").at("result_observations").size(), 2u);
    pending = sent(ack, 9);

    // Back at the field: one of two made, the UI proven gone, the next batch opens.
    json field = tick(10, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}}), pending, 1);
    const json no_proof = ac::plan_crafting(craft_hold_node(), field, pending.at("planner_receipt"), shipped_crafting(), clock);
    EXPECT_EQ(no_proof.at("reason"), ac::MSG_BATCH_CLEANUP);
    const json cleanup = fq::craft_plan_cleanup(field, 10);
    field["result_cleanup_evidence"] = {cleanup};
    const json next = ac::plan_crafting(craft_hold_node(), field, pending.at("planner_receipt"), shipped_crafting(), clock);
    ASSERT_EQ(next.at("status"), "action") << next.dump();
    EXPECT_EQ(phase_of(next), "craft.open");
    EXPECT_EQ(next.at("next_receipt").at("child_receipt").at("completed_batch_evidence").at("count"), 1);
    EXPECT_EQ(next.at("next_receipt").at("child_receipt").at("cleanup_evidence"), cleanup);

    // The same count, or a larger one seen at the submit's own instant, proves no batch.
    field["objective_evidence"][0]["count"] = 0;
    EXPECT_EQ(ac::plan_crafting(craft_hold_node(), field, pending.at("planner_receipt"), shipped_crafting(), clock).at("reason"), ac::MSG_BATCH_DELTA);
    field["objective_evidence"][0]["count"] = 1;
    field["objective_evidence"][0]["observed_at"] = child.at("production_baseline").at("observed_at");
    EXPECT_EQ(ac::plan_crafting(craft_hold_node(), field, pending.at("planner_receipt"), shipped_crafting(), clock).at("reason"), ac::MSG_BATCH_DELTA);
}

TEST_F(ArbeitCraftingTest, AStepWithoutItsObservedEffectWaitsWithItsReason) {
    const json hub_tab = stage_scene("hub", {{"tab", click("craft.tab.QuickCrafting", 100)}});
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json tab = plan(tick(3, hub_tab), sent(open, 2));
    const json opened = sent(open, 2);
    const json tab_sent = sent(tab, 3);
    json scroll_probe = stage_scene("facility", {{"scroll", {{"kind", "pointer_probe"}, {"role", "craft.recipe.scroll"}, {"point", {300, 500}},
                                                             {"probe_context", {{"target_ui_pointer", 9}}}, {"input_epoch", 3}}}});
    scroll_probe["scroll_observation"] = fq::craft_plan_provenance(at(4));
    scroll_probe["scroll_observation"].update({{"digest", "d-1"}, {"window_id", 7}});

    const struct {
        const char* what;
        json snapshot;
        json receipt;
        std::string reason;
    } cases[] = {
        {"the tab pressed again before the hub changed", tick(4, hub_tab, tab_sent), tab_sent.at("planner_receipt"), std::string(ac::MSG_TRANSITION)},
        {"a detail already open when the run starts", tick(2, detail_scene()), nullptr, std::string(ac::MSG_SELECTION_RECEIPT)},
        {"someone else's input pending", tick(2, detail_scene(), json{{"operation_id", "op-x"}}), nullptr, std::string(ac::MSG_FOREIGN_PENDING)},
        {"a result window this run never submitted", tick(2, result_scene()), nullptr, std::string(ac::MSG_RESULT_UNOWNED)},
        {"a wheel without its probe", tick(4, stage_scene("facility", {{"scroll", {{"kind", "pointer_scroll"}, {"role", "craft.recipe.scroll"}}}}), opened),
         opened.at("planner_receipt"), std::string(ac::MSG_SCROLL_OWNED_PROBE)},
        {"a recipe list with no bound row", tick(4, stage_scene("facility", json::object()), opened), opened.at("planner_receipt"),
         std::string(ac::MSG_NO_ROW)},
        {"a stale scene", [&] {
             json s = tick(4, hub_tab, tab_sent);
             s["crafting"]["observed_at"] = at(1);
             s["now"] = at(9);
             return s;
         }(),
         nullptr, std::string(ac::MSG_SCENE)},
    };
    for (const auto& c : cases) {
        const json out = ac::plan_crafting(craft_hold_node(), c.snapshot, c.receipt, shipped_crafting(), clock);
        EXPECT_EQ(out.at("status"), "waiting") << c.what << out.dump();
        EXPECT_EQ(out.at("reason"), c.reason) << c.what;
        if (!c.receipt.is_null()) {
            EXPECT_EQ(out.at("next_receipt"), c.receipt) << c.what;  // the receipt is kept as it was
        }
    }

    // The recipe list scrolls again while each wheel changes its digest.
    const json probe = plan(tick(4, scroll_probe), opened);
    ASSERT_EQ(probe.at("status"), "action") << probe.dump();
    EXPECT_EQ(phase_of(probe), "craft.scroll.probe");
    const json probed = sent(probe, 4);
    json wheel_scene = stage_scene("facility", {{"scroll", {{"kind", "pointer_scroll"}, {"role", "craft.recipe.scroll"}, {"point", {300, 500}},
                                                            {"probe_context", {{"target_ui_pointer", 9}}}, {"input_epoch", 3},
                                                            {"pointer_verified", {{"confirmed", true}}}, {"delta", -120},
                                                            {"safe_rect", {0, 0, 2880, 1620}}}}});
    wheel_scene["scroll_observation"] = scroll_probe["scroll_observation"];
    wheel_scene["scroll_observation"]["observed_at"] = at(5);
    const json wheel = plan(tick(5, wheel_scene), probed);
    ASSERT_EQ(wheel.at("status"), "action") << wheel.dump();
    EXPECT_EQ(phase_of(wheel), "craft.scroll");
    const json wheeled = sent(wheel, 5);
    json same_list = wheel_scene;
    same_list["scroll_observation"]["observed_at"] = at(6);
    EXPECT_EQ(plan(tick(6, same_list), wheeled).at("reason"), ac::MSG_SCROLL_EFFECT);
    // The list moved: its next wheel needs a new probe; a plain scroll row repeats at once.
    json moved_list = same_list;
    moved_list["scroll_observation"]["digest"] = "d-2";
    moved_list["actions"]["scroll"]["kind"] = "pointer_probe";
    const json reprobe = plan(tick(6, moved_list), wheeled);
    ASSERT_EQ(reprobe.at("status"), "action") << reprobe.dump();
    EXPECT_EQ(phase_of(reprobe), "craft.scroll.probe");
    moved_list["actions"]["scroll"] = {{"kind", "scroll"}, {"role", "craft.recipe.scroll"}, {"point", {300, 500}}, {"delta", -120},
                                       {"safe_rect", {0, 0, 2880, 1620}}};
    const json plain = plan(tick(6, moved_list), wheeled);
    ASSERT_EQ(plain.at("status"), "action") << plain.dump();
    EXPECT_EQ(phase_of(plain), "craft.scroll");
}

TEST_F(ArbeitCraftingTest, NothingIsSubmittedUnlessTheDetailTheBagAndTheOwnerAllAgree) {
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json pending = sent(open, 2);
    const struct {
        const char* what;
        std::function<void(json& snapshot)> change;
        std::string reason;
    } cases[] = {
        {"the panel counts more 밀가루 than the bag holds", [](json& s) { s["inventory"]["items"][0]["quantity"] = 1; },
         std::string(ac::MSG_BAG_SHORTAGE) + "밀가루"},
        {"another goal holds the 밀가루",
         [](json& s) {
             json other = fq::supply_wood_commitment(8, s["now"]);
             other["item_name"] = "밀가루";
             s["goal_reservations"] = {other};
         },
         std::string(ac::MSG_RESERVED_SHORTAGE) + "밀가루"},
        {"the panel shows too little 밀가루", [](json& s) { s["crafting"]["materials"][0]["inventoryCount"] = 1; }, std::string(ac::MSG_ROW_SHORTAGE)},
        {"the panel asks another amount", [](json& s) { s["crafting"]["materials"][0]["requiredCount"] = 3; }, std::string(ac::MSG_ROW_SHORTAGE)},
        {"an extra material row", [](json& s) { s["crafting"]["materials"].push_back(s["crafting"]["materials"][0]); }, std::string(ac::MSG_ROW_COUNT)},
        {"a disabled confirm", [](json& s) { s["crafting"]["confirm"]["disabled"] = true; }, std::string(ac::MSG_CONFIRM)},
        {"a facility too low", [](json& s) { s["crafting"]["facility_level_low"] = true; }, std::string(ac::MSG_FACILITY)},
        {"a confirm without its price", [](json& s) { s["crafting"]["confirm"].erase("price"); }, std::string(ac::MSG_PRICE)},
        {"another recipe selected", [](json& s) { s["crafting"]["selected_recipe_id"] = 30502; }, std::string(ac::MSG_SELECTED_MISMATCH)},
        {"a count already at its goal", [](json& s) { s["objective_evidence"][0]["count"] = 2; }, std::string(ac::MSG_BASELINE)},
        {"a hold no longer short", [](json& s) { s["inventory_hold_requests"][0]["native_effect"]["complete"] = true; }, std::string(ac::MSG_JUSTIFY)},
        {"an input owner of another session",
         [](json& s) {
             s["input_owner"]["owner"]["session_id"] = "s-2";
             s["crafting"]["input_owner"] = s["input_owner"];
         },
         std::string(ac::MSG_OWNER_SCOPE)},
        {"an owner record at odds with its nested owner",
         [](json& s) {
             s["input_owner"]["character_id"] = "c-78";
             s["crafting"]["input_owner"] = s["input_owner"];
         },
         std::string(ac::MSG_OWNER_CONFLICT)},
        {"a scene read under an earlier owner", [](json& s) { s["crafting"]["input_owner"]["epoch"] = 2; }, std::string(ac::MSG_OWNER_CHANGED)},
        {"a lease that lost continuity",
         [](json& s) {
             s["input_owner"]["continuous"] = false;
             s["crafting"]["input_owner"] = s["input_owner"];
         },
         std::string(ac::MSG_OWNER_REQUIRED)},
        {"a navigation whose receipt came back unknown",
         [](json& s) {
             s["pending_input"]["status"] = "unknown";
             s["pending_input"]["input_receipt"]["status"] = "unknown";
         },
         std::string(ac::MSG_RECEIPT_REQUIRED)},
        {"a key other than the one saved", [](json& s) { s["pending_input"]["input_receipt"]["receipts"][0]["command"]["key"] = "J"; },
         std::string(ac::MSG_KEY_CHANGED)},
        {"a receipt sent after the scene was read",
         [](json& s) { s["pending_input"]["input_receipt"]["receipts"][0]["observed_at"] = "2026-12-16T03:00:09Z"; }, std::string(ac::MSG_TIME_ORDER)},
        {"a receipt time without its zone",
         [](json& s) { s["pending_input"]["input_receipt"]["receipts"][0]["observed_at"] = "2026-12-16T03:00:02"; }, std::string(ac::MSG_TIMEZONE)},
    };
    for (const auto& c : cases) {
        json s = tick(3, detail_scene(), pending);
        c.change(s);
        const json out = ac::plan_crafting(craft_hold_node(), s, pending.at("planner_receipt"), shipped_crafting(), clock);
        EXPECT_EQ(out.at("status"), "waiting") << c.what << out.dump();
        EXPECT_EQ(out.at("reason"), c.reason) << c.what;
    }
    EXPECT_EQ(ac::plan_crafting(json{{"id", "x"}, {"op", "life.alter"}}, tick(3, detail_scene()), nullptr, shipped_crafting(), clock).at("reason"), ac::MSG_OPERATION);
}

TEST_F(ArbeitCraftingTest, TheResultConfirmIsProbedThenClickedOnlyInsideTheSafeArea) {
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json submit = plan(tick(3, detail_scene()), sent(open, 2));
    ASSERT_EQ(phase_of(submit), "craft.submit") << submit.dump();
    const json pending = sent(submit, 3);
    const struct {
        const char* what;
        json scene;
        std::string reason;
    } cases[] = {
        {"a confirm whose right edge leaves the safe area", result_scene("pointer_probe", {1850, 780, 100, 40}), std::string(ac::MSG_RESULT_CLIPPED)},
        {"a click before its probe", result_scene("pointer_click"), std::string(ac::MSG_RESULT_OWNED_PROBE)},
        {"a pointer bound to another control", [] {
             json s = result_scene();
             s["result_target"]["control_pointer"] = 502;
             return s;
         }(),
         std::string(ac::MSG_RESULT_IDENTITY)},
        {"no safe area", [] {
             json s = result_scene();
             s["result_safe_rect"] = nullptr;
             return s;
         }(),
         std::string(ac::MSG_RESULT_SAFE_AREA)},
    };
    for (const auto& c : cases) {
        const json out = plan(tick(4, c.scene, pending), pending);
        EXPECT_EQ(out.at("status"), "waiting") << c.what << out.dump();
        EXPECT_EQ(out.at("reason"), c.reason) << c.what;
    }
}

// A driver restarted (or resumed after a stop) holds a new input epoch; the
// inputs the earlier epoch sent are taken only on the effect observed now:
// the hub a K opened goes on to its tab, the submit is never sent again
// while the detail still shows, its result's confirm is probed again (a
// probe of the earlier epoch proves nothing now). An owner that differs in
// more than its epoch owns nothing of them.
TEST_F(ArbeitCraftingTest, AnInputSentUnderAnEarlierEpochIsTakenOnlyOnItsObservedEffect) {
    const auto later_epoch = [](json snapshot) {
        snapshot["input_owner"]["epoch"] = 4;
        snapshot["crafting"]["input_owner"]["epoch"] = 4;
        if (snapshot["crafting"].contains("result_pointer")) snapshot["crafting"]["result_pointer"]["probe_context"]["input_epoch"] = 4;
        return snapshot;
    };
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json opened = sent(open, 2);
    const json tab = plan(later_epoch(tick(3, stage_scene("hub", {{"tab", click("craft.tab.QuickCrafting", 100)}}))), opened);
    ASSERT_EQ(tab.at("status"), "action") << tab.dump();
    EXPECT_EQ(phase_of(tab), "craft.tab");
    EXPECT_EQ(tab.at("next_receipt").at("child_receipt").at("craft_owner").at("epoch"), 4);
    // Its effect not shown: the K's hub not open yet.
    EXPECT_EQ(plan(later_epoch(tick(3, stage_scene("result", json::object()))), opened).at("status"), "waiting");

    const json submit = plan(tick(3, detail_scene()), opened);
    ASSERT_EQ(phase_of(submit), "craft.submit") << submit.dump();
    const json submitted = sent(submit, 3);
    const json again = plan(later_epoch(tick(4, detail_scene(7, 1))), submitted);
    EXPECT_EQ(again.at("status"), "waiting") << again.dump();
    EXPECT_EQ(again.at("reason"), ac::MSG_SUBMISSION_AWAITING);
    const json probe = plan(later_epoch(tick(5, result_scene())), submitted);
    ASSERT_EQ(probe.at("status"), "action") << probe.dump();
    EXPECT_EQ(phase_of(probe), "craft.result.probe");
    const json reprobe = plan(later_epoch(tick(6, result_scene())), sent(plan(tick(5, result_scene()), submitted), 5));
    ASSERT_EQ(reprobe.at("status"), "action") << reprobe.dump();
    EXPECT_EQ(phase_of(reprobe), "craft.result.probe");
    EXPECT_FALSE(reprobe.at("next_receipt").at("child_receipt").contains("revalidated_after_epoch_change"));

    json elsewhere = submitted;
    elsewhere["planner_receipt"]["child_receipt"]["craft_owner"]["session_id"] = "s-0";
    const json foreign = plan(later_epoch(tick(5, result_scene())), elsewhere);
    EXPECT_EQ(foreign.at("reason"), ac::MSG_SELECTION_OWNERSHIP) << foreign.dump();
}

TEST_F(ArbeitCraftingTest, AGoalReachedCompletesOnlyAfterTheResultIsAcknowledgedAndTheUIIsGone) {
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json submit = plan(tick(3, detail_scene()), sent(open, 2));
    const json submitted = sent(submit, 3);
    const json effect = tick(4, result_scene(), submitted, 2).at("objective_evidence")[0];

    // The result window is still open: probe it first.
    const json probe = ac::craft_completion_boundary(craft_hold_node(), tick(4, result_scene(), submitted, 2), submitted.at("planner_receipt"), effect, shipped_crafting(), clock);
    ASSERT_EQ(probe.at("status"), "action") << probe.dump();
    EXPECT_EQ(phase_of(probe), "craft.result.probe");
    const json probed = sent(probe, 4);
    const json ack = ac::craft_completion_boundary(craft_hold_node(), tick(5, result_scene("pointer_click"), probed, 2), probed.at("planner_receipt"), effect, shipped_crafting(), clock);
    ASSERT_EQ(ack.at("status"), "action") << ack.dump();
    const json acked = sent(ack, 5);

    json field = tick(6, stage_scene("field_hud", json::object()), acked, 2);
    const json not_clean = ac::craft_completion_boundary(craft_hold_node(), field, acked.at("planner_receipt"), effect, shipped_crafting(), clock);
    EXPECT_EQ(not_clean.at("reason"), ac::MSG_NOT_CLEANED);
    const json cleanup = fq::craft_plan_cleanup(field, 6);
    field["result_cleanup_evidence"] = {cleanup};
    const json done = ac::craft_completion_boundary(craft_hold_node(), field, acked.at("planner_receipt"), effect, shipped_crafting(), clock);
    ASSERT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("effect_evidence").size(), 3u);
    EXPECT_EQ(done.at("effect_evidence")[2], cleanup);

    // Not a crafting receipt: the caller completes on the effect itself.
    EXPECT_TRUE(ac::craft_completion_boundary(craft_hold_node(), field, json{{"phase", "alter.collect"}}, effect, shipped_crafting(), clock).is_null());
}

TEST_F(ArbeitCraftingTest, AStepTheGameEndedAfterTheSubmitCompletesOnceTheUIIsGoneButNotAsCraftSuccess) {
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json submit = plan(tick(3, detail_scene()), sent(open, 2));
    ASSERT_EQ(phase_of(submit), "craft.submit") << submit.dump();
    const json submitted = sent(submit, 3);
    const json& child = submitted.at("planner_receipt").at("child_receipt");

    // One of two made, then the game ended the step: the objective never completes.
    json field = tick(5, stage_scene("field_hud", json::object()), submitted, 1);
    json proof = fq::supply_occurrence();
    proof.update(fq::craft_plan_provenance(at(5)));
    proof.update({{"confirmed", true}, {"state", "step_complete"}, {"basis", "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"}});
    field["state_proofs"] = {proof};
    EXPECT_TRUE(ac::step_terminated(clock)(craft_hold_node(), field, child));
    EXPECT_EQ(plan(field, submitted).at("reason"), ac::MSG_NOT_CLEANED);

    const json cleanup = fq::craft_plan_cleanup(field, 5);
    field["result_cleanup_evidence"] = {cleanup};
    const json done = plan(field, submitted);
    ASSERT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("individual_craft_success_verified"), false);
    EXPECT_EQ(done.at("completion_basis"), "current native step termination after owned UI cleanup");
    EXPECT_EQ(done.at("effect_evidence").back(), cleanup);
    EXPECT_NE(std::find(done.at("effect_evidence").begin(), done.at("effect_evidence").end(), proof), done.at("effect_evidence").end());

    // A step that did not end the way the game records termination proves nothing.
    const struct {
        const char* what;
        const char* key;
        json value;
    } not_ended[] = {
        {"another basis", "basis", "quest list no longer shows the step"},
        {"another step", "step_id", 2},
        {"unconfirmed", "confirmed", false},
    };
    for (const auto& c : not_ended) {
        json other = field;
        other["state_proofs"][0][c.key] = c.value;
        EXPECT_FALSE(ac::step_terminated(clock)(craft_hold_node(), other, child)) << c.what;
        EXPECT_NE(plan(other, submitted).at("status"), "complete") << c.what;
    }
}

// The plan takes the sections the executor accepted with the snapshot: the
// same answer as the snapshot's JSON gives for the same lists, and what the
// executor merged into them (its own reservation rows, the state proofs it
// read) counts where the JSON lacks it.
TEST_F(ArbeitCraftingTest, ThePlanDecidesFromTheAcceptedSectionsAsFromTheSnapshot) {
    const json open = plan(tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})), nullptr);
    const json navigated = sent(open, 2);
    json detail = tick(3, detail_scene(), navigated);
    detail["pending_input"] = navigated;
    json other = fq::supply_wood_commitment(8, detail["now"]);
    other["item_name"] = "밀가루";
    json held = detail;
    held["goal_reservations"] = {other};

    const json submitted = sent(plan(tick(3, detail_scene()), navigated), 3);
    json field = tick(5, stage_scene("field_hud", json::object()), submitted, 1);
    field["pending_input"] = submitted;
    field["result_cleanup_evidence"] = {fq::craft_plan_cleanup(field, 5)};
    json proof = fq::supply_occurrence();
    proof.update(fq::craft_plan_provenance(at(5)));
    proof.update({{"confirmed", true}, {"state", "step_complete"}, {"basis", "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"}});
    json ended = field;
    ended["state_proofs"] = {proof};

    const auto sections = [](const json& snapshot, const std::function<void(SnapshotSections&)>& merge = {}) {
        SnapshotSections s = SnapshotSections::from_json(snapshot);
        if (merge) merge(s);
        return s;
    };
    const std::string reserved = std::string(ac::MSG_RESERVED_SHORTAGE) + "밀가루";
    const struct {
        const char* what;
        const json& snapshot;
        const json& receipt;
        SnapshotSections sections;
        std::string outcome;  // the wait's reason, or the status
    } cases[] = {
        {"nothing committed", detail, navigated.at("planner_receipt"), sections(detail), "action"},
        {"another goal's row in both", held, navigated.at("planner_receipt"), sections(held), reserved},
        {"the executor's own row, merged into the sections", detail, navigated.at("planner_receipt"),
         sections(detail, [&](SnapshotSections& s) { s.goal_reservations.push_back(other); }), reserved},
        {"a row whose occurrence the state read lost", held, navigated.at("planner_receipt"),
         sections(held, [](SnapshotSections& s) { s.quest_state_read_failed = true; }), "current_goal_commitment_occurrence_unverified"},
        {"the step still open", field, submitted.at("planner_receipt"), sections(field), std::string(ac::MSG_NO_ROW)},
        {"the step ended, in both", ended, submitted.at("planner_receipt"), sections(ended), "complete"},
        {"the step ended, in the sections alone", field, submitted.at("planner_receipt"),
         sections(field, [&](SnapshotSections& s) { s.state_proofs = state_proofs_of(ended); }), "complete"},
    };
    const auto outcome = [](const json& result) {
        return text_is(result, "status", "waiting") ? result.at("reason").get<std::string>() : result.at("status").get<std::string>();
    };
    for (const auto& c : cases) {
        const json typed = ac::plan_crafting(craft_hold_node(), PlanSnapshot(c.snapshot, &c.sections), c.receipt, shipped_crafting(), clock);
        EXPECT_EQ(outcome(typed), c.outcome) << c.what << typed.dump();
        // The sections read from the snapshot alone answer as its JSON does.
        const json plain = ac::plan_crafting(craft_hold_node(), c.snapshot, c.receipt, shipped_crafting(), clock);
        const SnapshotSections read = SnapshotSections::from_json(c.snapshot);
        EXPECT_EQ(ac::plan_crafting(craft_hold_node(), PlanSnapshot(c.snapshot, &read), c.receipt, shipped_crafting(), clock), plain) << c.what;
    }
}

// A hold of the 나무 검 (recipe 30503 of the shipped recipes, 목재 5 a
// craft, an equipment output) with the hold's option constraints `constraints`.
struct SwordHold {
    static json item() { return {{"table_domain", "EquipmentSheet"}, {"item_id", 9001}, {"name", "나무 검"}}; }
    static json node() {
        json n = fq::craft_plan_node();
        n["params"]["item"] = item();
        return n;
    }
    static json detail() {
        static const json read = [] {
            fq::CraftSceneBuilder screens;
            screens.show_detail(30503, fq::craft_detail_model("나무 검", {{"목재", 9, 5}}));
            return screens.detail_scene(fq::craft_node(30503, "craft-snack"));
        }();
        json scene = read;
        const json snack = fq::craft_plan_detail();
        scene["quantity"] = snack["quantity"];
        scene["actions"] = snack["actions"];
        return scene;
    }
    static json field() {
        json scene = detail();
        for (const char* key : {"materials", "quantity", "confirm", "selected_recipe_id", "material_requirements", "output"}) scene.erase(key);
        scene["stage"] = "field_hud";
        scene["actions"] = {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}};
        return scene;
    }
    static json tick(int second, json scene, const json& pending, const json& constraints) {
        json s = fq::craft_plan_tick(second, std::move(scene), pending);
        json& request = s["inventory_hold_requests"][0];
        request["item"] = item();
        request["required_quantity"] = 1;
        if (!constraints.is_null()) request["constraints"] = constraints;
        s["inventory"]["items"].push_back({{"scope", "bag"}, {"name", "목재"}, {"item_id", 21}, {"category", "재료"}, {"quantity", 9}});
        return s;
    }
};

json sword_constraint(bool has_value, int value = 0) {
    json c = {{"interpreted", true}, {"has_value", has_value}};
    if (has_value) c["value"] = value;
    return c;
}

TEST_F(ArbeitCraftingTest, AnEquipmentHoldIsSubmittedOnlyWhenItsOptionConstraintsCannotBeMissedByTheCraft) {
    const struct {
        const char* what;
        json constraints;
        std::string reason;  // empty: submitted
    } cases[] = {
        {"no option asked for", {{"Rarity", sword_constraint(false)}, {"Season", sword_constraint(false)}}, ""},
        {"no constraints read", nullptr, std::string(objective_inventory::MSG_HOLD_CONSTRAINTS_UNVERIFIED)},
        {"a rarity the craft cannot promise", {{"Rarity", sword_constraint(true, 2)}, {"Season", sword_constraint(false)}},
         std::string(objective_inventory::MSG_OUTPUT_CONSTRAINTS_UNBOUND)},
        {"a rarity the game does not define", {{"Rarity", sword_constraint(true, 9)}, {"Season", sword_constraint(false)}},
         std::string(objective_inventory::MSG_HOLD_ENUM_UNVERIFIED)},
    };
    for (const auto& c : cases) {
        const json open = ac::plan_crafting(SwordHold::node(), SwordHold::tick(2, SwordHold::field(), nullptr, c.constraints), nullptr, shipped_crafting(), clock);
        ASSERT_EQ(open.at("status"), "action") << c.what << open.dump();
        const json pending = sent(open, 2);
        const json out = ac::plan_crafting(SwordHold::node(), SwordHold::tick(3, SwordHold::detail(), pending, c.constraints),
                                           pending.at("planner_receipt"), shipped_crafting(), clock);
        if (c.reason.empty()) {
            ASSERT_EQ(out.at("status"), "action") << c.what << out.dump();
            EXPECT_EQ(phase_of(out), "craft.submit") << c.what;
            EXPECT_EQ(out.at("next_receipt").at("child_receipt").at("equipment_output_policy").at("input_eligible"), true) << c.what;
        } else {
            EXPECT_EQ(out.at("status"), "waiting") << c.what << out.dump();
            EXPECT_EQ(out.at("reason"), c.reason) << c.what;
            EXPECT_EQ(out.at("equipment_output_policy").at("input_eligible"), false) << c.what;
        }
    }
}

// A crafting objective is justified by the game's own typed program for it,
// bound through the shipped source schema's crafting objective class.
TEST_F(ArbeitCraftingTest, ACraftObjectiveSubmitsOnlyTheRecipeItsCurrentTypedProgramNames) {
    const json detail = detail_scene();
    const json field = stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}});
    // The compiled hint names the recipe too; only the typed program justifies consuming.
    const json node = {{"id", "craft-snack"}, {"op", "life.craft"}, {"quest_id", 7001}, {"step_id", 1}, {"objective_index", 0},
                       {"params", {{"current_crafting_recipe_id", fq::CRAFT_PLAN_SNACK}}}};
    const json schema = json::parse(fixtures::read_text(std::filesystem::path(TORVEK_BIN_DIR) / std::string(quest_program::SCHEMA_FILE)));
    const json version = {{"game_assembly_sha256", schema.at("game_assembly_sha256")}, {"metadata_sha256", schema.at("metadata_sha256")}};
    const auto program = [&version](int second, std::int64_t recipe) {
        json row = testing::GoalWorld::craft(0, recipe);
        row["source_version"] = version;
        row["data"]["discriminant"]["value"] = fixtures::PROGRAM_CRAFT_CONSTANT;
        row.update(fq::supply_occurrence());
        row.update(fq::craft_plan_provenance(at(second)));
        return row;
    };
    const struct {
        const char* what;
        json programs;
        std::string reason;  // empty: submitted
    } cases[] = {
        {"the program names this recipe", {program(3, fq::CRAFT_PLAN_SNACK)}, ""},
        {"no typed program", json::array(), std::string(ac::MSG_JUSTIFY)},
        {"the program names another recipe", {program(3, 30502)}, std::string(ac::MSG_NOT_CANDIDATE)},
        {"the program of another objective", [&] {
             json p = program(3, fq::CRAFT_PLAN_SNACK);
             p["objective_index"] = 1;
             return json::array({p});
         }(),
         std::string(ac::MSG_JUSTIFY)},
    };
    for (const auto& c : cases) {
        json first = tick(2, field);
        first["objective_programs"] = {program(2, fq::CRAFT_PLAN_SNACK)};
        const json open = ac::plan_crafting(node, first, nullptr, shipped_crafting(), clock);
        ASSERT_EQ(open.at("status"), "action") << c.what << open.dump();
        const json pending = sent(open, 2);
        json s = tick(3, detail, pending);
        s["objective_programs"] = c.programs;
        const json out = ac::plan_crafting(node, s, pending.at("planner_receipt"), shipped_crafting(), clock);
        if (c.reason.empty()) {
            ASSERT_EQ(out.at("status"), "action") << c.what << out.dump();
            EXPECT_EQ(phase_of(out), "craft.submit") << c.what;
        } else {
            EXPECT_EQ(out.at("status"), "waiting") << c.what << out.dump();
            EXPECT_EQ(out.at("reason"), c.reason) << c.what;
        }
    }
}

TEST_F(ArbeitCraftingTest, TheDispatchSendsAShortHoldWithACraftingSceneToThisPlanner) {
    PlannerHooks hooks;
    HoldHooks hold;
    hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
    install_queries(hooks, hold, clock);
    ac::install_crafting(hooks, shipped_crafting(), clock);
    const json out = plan_operation(craft_hold_node(), tick(2, stage_scene("field_hud", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}})),
                                    nullptr, hooks, clock);
    ASSERT_EQ(out.at("status"), "action") << out.dump();
    EXPECT_EQ(phase_of(out), "craft.open");
}

// The bag recheck before a submit: consumables from the bag, then quest fake
// item ingredients against the recipe screen and the batch count (their
// stock alone does not say the craft can take them).
TEST_F(ArbeitCraftingTest, TheBagRecheckProvesQuestFakeItemIngredientsAgainstTheRecipeScreen) {
    const json recipe = {{"id", 501},
                         {"source_ref", "recipe:501"},
                         {"consumable_ingredients", {{{"name", "밀가루"}, {"amount", 2}, {"raw_id", 11}}}},
                         {"fake_item_ingredients", {{{"display_name", "달걀"}, {"amount", 2}, {"raw_id", 7001}}}}};
    json short_flour = recipe;
    short_flour["consumable_ingredients"][0]["amount"] = 20;
    json bag_only = recipe;
    bag_only.erase("fake_item_ingredients");
    // The screen shows the wooden sword's detail, not recipe 501.
    const json snapshot = fq::supply_snapshot();
    const struct {
        const char* what;
        json recipe;
        std::string reason;
    } cases[] = {
        {"a fake item ingredient of a recipe not on screen", recipe, std::string(objective_inventory::MSG_CRAFT_RECIPE)},
        {"a short consumable is named first", short_flour, "craft_material_bag_shortage:밀가루"},
        {"consumables only", bag_only, fixtures::NOTHING_THROWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixtures::error_text([&] { ac::craft_bag_materials(TORVEK_BIN_DIR, c.recipe, 1, snapshot, "craft-sword", clock); }), c.reason) << c.what;
    }
    const json proofs = ac::craft_bag_materials(TORVEK_BIN_DIR, bag_only, 1, snapshot, "craft-sword", clock);
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(proofs[0].at("required_quantity"), 2);
    EXPECT_EQ(proofs[0].at("uncommitted_quantity"), 9);
}

}  // namespace
}  // namespace torvek2::arbeit_crafting_test
