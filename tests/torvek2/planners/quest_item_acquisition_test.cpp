// A quest fake item supplied through its quest's acquisition objective: the
// preparation binds the one GainFakeItem program of the occurrence (the real
// program binding and operation binding over a small source schema), the
// projection hands the world readers a copy with the inner pending input,
// and the planner wraps the inner planner's clicks, counts only a rise after
// a finished click and completes only on usable stock. The material request
// and the inner planner are scripted here: both are tested where they live.
#include "torvek2/records/planner_result.hpp"
#include "torvek2/planners/quest_item_acquisition.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "member_kinds.hpp"
#include "quest_item_acquisition_kit.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/observers/typed_program_kit.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using testing::GoalWorld;
namespace qia = quest_item_acquisition;

using testing::AcquisitionWorld;
using testing::ACQUIRED_ITEM;
using testing::ACQ_EVENT_AT;
using testing::ACQ_RISE_AT;
using testing::ACQ_SENT_AT;

TEST(QuestItemAcquisition, ThePreparationBindsTheOneAcquisitionObjectiveOfTheOccurrence) {
    AcquisitionWorld w;
    const json prepared = w.prepare();
    ASSERT_EQ(prepared.at("status"), "ready") << prepared.dump();
    EXPECT_EQ(prepared.at("native_quest_effect_supplied"), false);
    EXPECT_EQ(prepared.at("game_inputs"), 0);
    const json& binding = prepared.at("acquisition_binding");
    EXPECT_EQ(binding.at("data_type"), qia::ACQUISITION_TYPE);
    EXPECT_EQ(binding.at("output_item_id"), ACQUIRED_ITEM);
    EXPECT_EQ(binding.at("instant_prop_id"), 60);
    EXPECT_EQ(binding.at("goal_counter"), 2);
    EXPECT_EQ(binding.at("scope").at("objective_index"), 1);
    const json& observation = prepared.at("observation_node");
    EXPECT_EQ(observation, json({{"id", "material-1"}, {"op", "objective.inspect"}, {"quest_id", 501}, {"step_id", 3}, {"objective_index", 1},
                                 {"params", {{"quest_item_acquisition", binding}}}}));
    EXPECT_EQ(prepared.at("source_refs"), json({"data/arbeit-craft/recipes.json#craft-fake-01", "data/arbeit-quest-program/source-schema.json",
                                                "data/arbeit-world-object.json"}));
    EXPECT_EQ(prepared.at("event").at("count"), 0);

    AcquisitionWorld other;
    other.node["op"] = "life.craft";
    EXPECT_EQ(other.prepare().at("applicable"), false);
}

TEST(QuestItemAcquisition, APreparationFailureIsNamedAndKeepsWhatItFound) {
    using Change = std::function<void(AcquisitionWorld&)>;
    const struct {
        const char* name;
        Change change;
        const char* status;
        const char* missing;
    } cases[] = {
        {"the request refused", [](AcquisitionWorld& w) { w.request_valid = false; }, "waiting", "quest_item_current_material_request:invalid"},
        {"two acquisition objectives",
         [](AcquisitionWorld& w) {
             json second = GoalWorld::gain(2, ACQUIRED_ITEM);
             second["typed_effect"]["complete"] = false;
             w.snapshot["objective_programs"].push_back(second);
             w.snapshot["objective_evidence"].push_back(AcquisitionWorld::event_row(0, false, ACQ_EVENT_AT, 2));
         },
         "waiting", "quest_item_ambiguous_current_acquisition_objective"},
        {"an objective of another item", [](AcquisitionWorld& w) { w.snapshot["objective_programs"] = {GoalWorld::gain(1, 78)}; }, "waiting",
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"no stock and no objective", [](AcquisitionWorld& w) { w.snapshot["objective_programs"] = json::array(); }, "waiting",
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"the native event unobserved", [](AcquisitionWorld& w) { w.snapshot["objective_evidence"] = json::array(); }, "waiting",
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"the event disagreeing with the program", [](AcquisitionWorld& w) { w.snapshot["objective_evidence"][0]["count"] = 1; }, "waiting",
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"the counter complete with the stock short", [](AcquisitionWorld& w) { w.counter(2, true, ACQ_EVENT_AT); }, "exhausted",
         "quest_item_native_event_ended_but_usable_material_stock_short"},
        {"the stock covering with no objective",
         [](AcquisitionWorld& w) {
             w.stock = 2;
             w.snapshot["objective_programs"] = json::array();
         },
         "complete", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcquisitionWorld w;
        c.change(w);
        const json prepared = w.prepare();
        EXPECT_EQ(prepared.at("status"), c.status) << prepared.dump();
        EXPECT_EQ(prepared.at("missing"), c.missing ? json::array({c.missing}) : json::array());
        if (c.missing && std::string(c.status) == "waiting") {
            EXPECT_EQ(prepared.at("ready"), false);
        }
    }
    // A receipt of another material goal is refused before any objective.
    AcquisitionWorld w;
    const json receipt = w.first_click();
    w.node["params"]["material_requirement"]["required_quantity"] = 3;
    EXPECT_EQ(w.prepare(receipt).at("missing"), json::array({"quest_item_original_material_requirement_or_receipt_changed"}));
}

// The first click: the inner action wrapped in the material node's receipt.
TEST(QuestItemAcquisition, TheInnerClickIsWrappedInTheMaterialNodesReceipt) {
    AcquisitionWorld w;
    w.inner = AcquisitionWorld::inner_action();
    const json wrapped = w.plan();
    ASSERT_EQ(wrapped.at("status"), "action") << wrapped.dump();
    EXPECT_FALSE(wrapped.contains("operation_binding"));
    EXPECT_EQ(wrapped.at("material_goal_separate_from_native_event"), true);
    const json& receipt = wrapped.at("next_receipt");
    EXPECT_EQ(receipt.at("phase"), qia::ACQUIRE_PHASE);
    EXPECT_EQ(receipt.at("dispatch_state"), "prepared");
    EXPECT_EQ(receipt.at("observed_at"), ACQ_SENT_AT);
    EXPECT_EQ(receipt.at("goal_scope"), AcquisitionWorld::parent_scope());
    const json& child = receipt.at("child_receipt");
    EXPECT_EQ(child.at("material_identity"), json({{"node_id", "material-1"}, {"requirement", w.node["params"]["material_requirement"]}}));
    EXPECT_EQ(child.at("action_kind"), "pointer_click");
    EXPECT_EQ(child.at("source_proposal"), w.inner.at("proposal"));
    EXPECT_EQ(child.at("inner_receipt"), w.inner.at("next_receipt"));
    EXPECT_EQ(child.at("event_baseline").at("count"), 0);
    // The inner planner saw the observation node on a copy without a pending input.
    ASSERT_EQ(w.inner_calls.size(), 1u);
    EXPECT_EQ(w.inner_calls[0].at("node").at("op"), "objective.inspect");
    EXPECT_TRUE(w.inner_calls[0].at("receipt").is_null());
}

// Only a rise after a finished click resolves it; the stock decides the goal.
TEST(QuestItemAcquisition, OnlyARiseAfterAFinishedClickResolvesItAndTheStockDecidesTheGoal) {
    {
        AcquisitionWorld w;
        const json receipt = w.first_click();
        w.counter(1, false, ACQ_RISE_AT);
        const json moved = w.plan(receipt);
        ASSERT_EQ(moved.at("status"), "transition") << moved.dump();
        EXPECT_EQ(moved.at("reason"), "quest_item_native_event_observed_material_still_short");
        EXPECT_EQ(moved.at("next_receipt").at("phase"), qia::OBSERVED_PHASE);
        EXPECT_EQ(moved.at("next_receipt").at("observed_at"), ACQ_RISE_AT);
        EXPECT_TRUE(moved.at("next_receipt").at("child_receipt").at("inner_receipt").is_null());
        EXPECT_EQ(moved.at("next_receipt").at("child_receipt").at("resolution_evidence"), moved.at("effect_evidence"));
        EXPECT_TRUE(w.inner_calls.size() == 1u);  // the rise alone answered

        // The executor records the transition; the next click carries the resolution.
        const json resolved = w.snapshot["pending_input"];
        w.snapshot["pending_input"] = {{"node_id", "material-1"}, {"status", "effect_confirmed"}, {"planner_receipt", moved.at("next_receipt")},
                                       {"resolved_input", resolved}, {"intermediate_effect_evidence", moved.at("effect_evidence")}};
        w.inner = AcquisitionWorld::inner_action();
        const json again = w.plan(moved.at("next_receipt"));
        ASSERT_EQ(again.at("status"), "action") << again.dump();
        EXPECT_EQ(again.at("prior_effect_confirmed"), true);
        EXPECT_EQ(again.at("intermediate_effect_evidence"), moved.at("effect_evidence"));
        EXPECT_EQ(again.at("next_receipt").at("phase"), qia::ACQUIRE_PHASE);
        EXPECT_EQ(again.at("next_receipt").at("child_receipt").at("event_baseline").at("count"), 1);
        EXPECT_FALSE(w.inner_calls.back().at("snapshot").contains("pending_input"));

        // The stock covers the recipe with nothing pending: complete.
        w.stock = 2;
        const json done = w.plan(moved.at("next_receipt"));
        EXPECT_EQ(done.at("status"), "complete") << done.dump();
        EXPECT_EQ(done.at("prior_effect_confirmed"), true);
        EXPECT_EQ(done.at("effect_evidence").size(), 2u);
    }
    using Change = std::function<void(AcquisitionWorld&)>;
    const struct {
        const char* name;
        json step;
        Change change;
        const char* reason;  // null: the inner planner's wait
        std::int64_t counted = 0;  // the counter when the click was planned
    } no_progress[] = {
        {"a rise seen before the click finished", AcquisitionWorld::click(), [](AcquisitionWorld& w) { w.counter(1, false, "2026-12-16T03:00:00.650Z"); },
         nullptr},
        {"a rise after a movement step", {{"kind", "click"}, {"role", "map.move"}, {"point", {10, 20}}},
         [](AcquisitionWorld& w) { w.counter(1, false, ACQ_RISE_AT); }, nullptr},
        {"the counter below its baseline", AcquisitionWorld::click(), [](AcquisitionWorld& w) { w.counter(0, false, ACQ_RISE_AT); },
         "quest_item_native_event_baseline_changed", 1},
        {"the goal changed while pending", AcquisitionWorld::click(),
         [](AcquisitionWorld& w) {
             w.snapshot["objective_evidence"][0]["goal"] = 3;
             w.snapshot["objective_programs"][0]["typed_effect"]["goal"] = 3;
         },
         "quest_item_native_event_baseline_changed"},
        {"a pending input never attempted", AcquisitionWorld::click(),
         [](AcquisitionWorld& w) {
             w.snapshot["pending_input"]["status"] = "unknown";
             w.snapshot["pending_input"]["input_receipt"]["attempted"] = false;
         },
         "quest_item_unknown_attempt_requires_reconciliation"},
        {"a sent point that differs from the plan", AcquisitionWorld::click(),
         [](AcquisitionWorld& w) { w.snapshot["pending_input"]["input_receipt"]["receipts"][0]["command"]["x"] = 961; },
         "quest_item_dispatched_point_changed"},
        {"a probe binding that differs", AcquisitionWorld::click(),
         [](AcquisitionWorld& w) { w.snapshot["pending_input"]["input_receipt"]["receipts"][0]["target_binding"] = {{"probe", "p-2"}}; },
         "quest_item_dispatched_pointer_binding_changed"},
        {"a proposal that is not the saved one", AcquisitionWorld::click(),
         [](AcquisitionWorld& w) { w.snapshot["pending_input"]["proposal"]["source_refs"] = {"other"}; }, "quest_item_saved_source_proposal_required"},
    };
    for (const auto& c : no_progress) {
        SCOPED_TRACE(c.name);
        AcquisitionWorld w;
        w.counter(c.counted, false, ACQ_EVENT_AT);
        const json receipt = w.first_click(c.step);
        c.change(w);
        w.inner = {{"status", "waiting"}, {"reason", "world_interaction_effect_pending"}, {"missing", {"current_hud"}}};
        const json out = w.plan(receipt);
        EXPECT_EQ(out.at("status"), "waiting") << out.dump();
        EXPECT_EQ(out.at("reason"), c.reason ? c.reason : "world_interaction_effect_pending");
        EXPECT_EQ(out.at("next_receipt"), receipt);
    }
}

// The rise's transition carries the whole receipt on: only its phase, state
// and time move, and its child record swaps the inner receipt for the event
// and its resolution. Everything else is the receipt the click was sent with.
TEST(QuestItemAcquisition, TheRisesTransitionCarriesTheWholeReceiptOn) {
    AcquisitionWorld w;
    const json receipt = w.first_click();
    w.counter(1, false, ACQ_RISE_AT);
    const json moved = w.plan(receipt);
    const json event = AcquisitionWorld::event_row(1, false, ACQ_RISE_AT);
    json next = receipt;
    next["phase"] = qia::OBSERVED_PHASE;
    next["dispatch_state"] = "effect_confirmed";
    next["observed_at"] = ACQ_RISE_AT;
    next["child_receipt"]["inner_receipt"] = nullptr;
    next["child_receipt"]["last_observed_event"] = event;
    next["child_receipt"]["resolution_evidence"] = json::array({event});
    const json expected = {{"status", "transition"},
                           {"reason", "quest_item_native_event_observed_material_still_short"},
                           {"action", nullptr},
                           {"proposal", nullptr},
                           {"effect_evidence", json::array({event})},
                           {"prior_effect_confirmed", true},
                           {"sent_to_game", false},
                           {"missing", json::array()},
                           {"operation", "material-1"},
                           {"next_receipt", next}};
    EXPECT_EQ(moved.dump(), expected.dump());

    // The click's receipt holds the binding and observation node the
    // preparation reports, and its own identity and baselines.
    const json prepared = AcquisitionWorld().prepare();
    const json& child = receipt.at("child_receipt");
    EXPECT_EQ(child.at("acquisition_binding").dump(), prepared.at("acquisition_binding").dump());
    EXPECT_EQ(child.at("observation_node").dump(), prepared.at("observation_node").dump());
    EXPECT_EQ(child.at("event_baseline").dump(), prepared.at("event").dump());
    EXPECT_EQ(child.at("stock_baseline"), json({{"available_quantity", 0}}));
}

// A receipt is only carried on by the objective and material it was made
// for: any member of its saved binding or material identity that differs,
// is missing or is extra refuses it.
TEST(QuestItemAcquisition, AReceiptOfAnotherBindingOrMaterialIsRefused) {
    using Change = std::function<void(json& child)>;
    const struct {
        const char* name;
        Change change;
        const char* missing;  // null: still ready
    } cases[] = {
        {"the saved receipt as made", [](json&) {}, nullptr},
        {"another goal counter", [](json& c) { c["acquisition_binding"]["goal_counter"] = 3; },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"another instant prop", [](json& c) { c["acquisition_binding"]["instant_prop_id"] = 61; },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"another item domain", [](json& c) { c["acquisition_binding"]["output_domain"] = "ItemSheet"; },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"a member more", [](json& c) { c["acquisition_binding"]["note"] = 1; },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"a scope key missing", [](json& c) { c["acquisition_binding"]["scope"].erase("character_id"); },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"a scope key more", [](json& c) { c["acquisition_binding"]["scope"]["extra"] = nullptr; },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"a scope key emptied", [](json& c) { c["acquisition_binding"]["scope"]["session_id"] = nullptr; },
         "quest_item_same_occurrence_exact_active_acquisition_program_required"},
        {"an identity member more", [](json& c) { c["material_identity"]["extra"] = 1; },
         "quest_item_original_material_requirement_or_receipt_changed"},
        {"an identity of another node", [](json& c) { c["material_identity"]["node_id"] = "material-2"; },
         "quest_item_original_material_requirement_or_receipt_changed"},
        {"an identity without its requirement", [](json& c) { c["material_identity"].erase("requirement"); },
         "quest_item_original_material_requirement_or_receipt_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcquisitionWorld w;
        json receipt = w.first_click();
        c.change(receipt["child_receipt"]);
        const json prepared = w.prepare(receipt);
        EXPECT_EQ(prepared.at("missing"), c.missing ? json::array({c.missing}) : json::array()) << prepared.dump();
        EXPECT_EQ(prepared.at("ready"), c.missing == nullptr);
    }
}

TEST(QuestItemAcquisition, StockReadyWithAClickPendingCompletesOnlyOnItsProvenEffect) {
    AcquisitionWorld w;
    const json receipt = w.first_click();
    w.stock = 2;
    w.inner = {{"status", "waiting"}, {"reason", "world_interaction_effect_pending"}};
    const json waited = w.plan(receipt);
    EXPECT_EQ(waited.at("reason"), "quest_item_stock_ready_but_owned_input_effect_unconfirmed") << waited.dump();
    EXPECT_EQ(waited.at("wait_contract"), effect_wait_contract(receipt, qia::WAIT_FAMILY));
    EXPECT_FALSE(waited.at("wait_contract").is_null());
    // The inner planner saw its own receipt pending, marked as sent.
    EXPECT_EQ(w.inner_calls.back().at("snapshot").at("pending_input").at("planner_receipt").at("dispatch_state"), "sent_unconfirmed");
    EXPECT_EQ(w.inner_calls.back().at("receipt"), receipt.at("child_receipt").at("inner_receipt"));

    const json proof = {{"kind", "hud_interaction_effect"}, {"observed_at", ACQ_RISE_AT}};
    w.inner = {{"status", "waiting"}, {"prior_effect_confirmed", true}, {"intermediate_effect_evidence", {proof}}};
    const json done = w.plan(receipt);
    ASSERT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("effect_evidence"), json::array({w.request(), proof}));

    // With no objective and nothing pending, sufficient stock completes at once.
    AcquisitionWorld ready;
    ready.stock = 2;
    ready.snapshot["objective_programs"] = json::array();
    EXPECT_EQ(ready.plan().at("status"), "complete");
    EXPECT_TRUE(ready.inner_calls.empty());
}

TEST(QuestItemAcquisition, AnEndedCounterWithShortStockNeverCompletesNorClicksAgain) {
    AcquisitionWorld w;
    const json receipt = w.first_click();
    w.counter(2, true, "2026-12-16T03:00:00.650Z");  // ended, but before the click finished
    w.inner = AcquisitionWorld::inner_action();
    const json out = w.plan(receipt);
    EXPECT_EQ(out.at("reason"), "quest_item_native_event_ended_but_usable_material_stock_short") << out.dump();
    EXPECT_EQ(w.inner_calls.size(), 1u);  // only the first click's plan

    AcquisitionWorld fresh;
    fresh.inner = {{"status", "complete"}, {"effect_evidence", {{{"x", 1}}}}};
    EXPECT_EQ(fresh.plan().at("reason"), "quest_item_native_event_ended_but_usable_material_stock_short");
}

TEST(QuestItemAcquisition, TheProjectionIsACopyWithTheInnerPendingInput) {
    AcquisitionWorld w;
    const json receipt = w.first_click();
    const json before = w.snapshot;
    const json frame = {{"frame_id", "f-9"}, {"process_started_at", GoalWorld::STARTED}, {"pending_input", "stale"}, {"stock_rows", 3}};
    const json frame_before = frame;
    const json prepared = w.prepare(receipt);
    const json projected = w.project(prepared, frame);
    ASSERT_EQ(projected.at("ready"), true) << projected.dump();
    EXPECT_EQ(w.snapshot, before);
    EXPECT_EQ(frame, frame_before);
    const json& inner = projected.at("snapshot");
    EXPECT_EQ(inner.at("pending_input").at("planner_receipt").at("dispatch_state"), "sent_unconfirmed");
    EXPECT_EQ(inner.at("pending_input").at("planner_receipt").at("phase"), "world_object.interaction");
    EXPECT_EQ(inner.at("world_object_node"), prepared.at("observation_node"));
    EXPECT_EQ(inner.at("operation_binding").at("dispatch_op"), "objective.inspect");
    EXPECT_EQ(inner.at("quest_item_material_context").at("pending_input"), before.at("pending_input"));
    EXPECT_EQ(inner.at("now"), before.at("now"));
    EXPECT_EQ(projected.at("frame").at("pending_input"), inner.at("pending_input"));
    EXPECT_EQ(projected.at("frame").at("frame_id"), "f-9");
    EXPECT_FALSE(projected.at("frame").contains("objective_inventory"));

    const struct {
        const char* name;
        std::function<void(AcquisitionWorld&, json& frame)> change;
        const char* missing;
    } refused[] = {
        {"a frame of another process lifetime", [](AcquisitionWorld&, json& f) { f["process_started_at"] = "2026-01-02T03:04:06+00:00"; },
         "quest_item_frame_process_lifetime_changed"},
        {"another node's input pending with no receipt",
         [](AcquisitionWorld& g, json&) { g.snapshot["pending_input"] = {{"node_id", "other"}, {"planner_receipt", nullptr}}; },
         "quest_item_foreign_pending_input_preserved"},
        {"the counter moved since the preparation", [](AcquisitionWorld& g, json&) { g.counter(1, false, ACQ_RISE_AT); },
         "quest_item_current_preparation_changed"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        AcquisitionWorld g;
        g.first_click();
        const json ready = g.prepare(value_of(g.snapshot["pending_input"], "planner_receipt"));
        json f = frame;
        c.change(g, f);
        const json out = g.project(ready, f);
        EXPECT_EQ(out.at("ready"), false);
        EXPECT_EQ(out.at("missing"), json::array({c.missing})) << out.dump();
    }
}

// Each member the acquisition reads of the snapshot, its receipt and the
// inner planner's answer, of every other kind, before and after the first
// click: a named wait or one of its answers, never an exception and never
// the JSON library's message; so for the projection of the same snapshot.
TEST(QuestItemAcquisition, AMemberOfAnotherKindIsANamedAnswer) {
    const std::vector<const char*> members = {
        "/objective_programs", "/objective_programs/0", "/objective_programs/0/typed_effect", "/objective_programs/0/typed_effect/count",
        "/objective_evidence", "/objective_evidence/0", "/objective_evidence/0/count", "/objective_evidence/0/goal",
        "/objective_evidence/0/complete", "/objective_evidence/0/observed_at", "/quest_state_read", "/now", "/current_frame",
        "/pending_input", "/pending_input/status", "/pending_input/operation_id", "/pending_input/proposal", "/pending_input/proposal/action",
        "/pending_input/proposal/action/point", "/pending_input/input_receipt", "/pending_input/input_receipt/receipts",
        "/pending_input/input_receipt/receipts/0", "/pending_input/input_receipt/receipts/0/command",
        "/pending_input/input_receipt/receipts/0/command/x", "/pending_input/input_receipt/receipts/0/dispatch_finished_at",
        "/pending_input/input_receipt/receipts/0/target_binding", "/pending_input/planner_receipt", "/receipt/phase", "/receipt/observed_at",
        "/receipt/child_receipt", "/receipt/child_receipt/inner_receipt", "/receipt/child_receipt/event_baseline",
        "/receipt/child_receipt/event_baseline/count", "/receipt/child_receipt/acquisition_binding", "/receipt/child_receipt/material_identity",
        "/receipt/child_receipt/source_proposal", "/receipt/child_receipt/action_kind", "/inner/status", "/inner/reason", "/inner/proposal",
        "/inner/next_receipt", "/inner/missing", "/inner/effect_evidence"};
    for (const bool clicked : {false, true}) {
        for (const char* member : members) {
            for (const json& value : testing::values_of_every_kind()) {
                SCOPED_TRACE(std::string(clicked ? "after the click: " : "before a click: ") + member + " = " + value.dump());
                AcquisitionWorld w;
                json receipt = clicked ? w.first_click() : json();
                if (clicked) w.counter(1, false, ACQ_RISE_AT);
                w.inner = AcquisitionWorld::inner_action();
                const std::string at(member);
                if (at.starts_with("/receipt")) {
                    if (receipt.is_null()) continue;
                    testing::put_at(receipt, at.substr(std::string("/receipt").size()), value);
                } else if (at.starts_with("/inner")) {
                    testing::put_at(w.inner, at.substr(std::string("/inner").size()), value);
                } else {
                    testing::put_at(w.snapshot, at, value);
                }
                json out;
                ASSERT_NO_THROW(out = w.plan(receipt));
                EXPECT_TRUE(out.at("status").is_string()) << out.dump();
                EXPECT_FALSE(testing::names_library_message(out)) << out.dump();
                json prepared;
                ASSERT_NO_THROW(prepared = w.prepare(receipt));
                json projected;
                ASSERT_NO_THROW(projected = quest_item_acquisition::project_quest_item_observation(w.node, w.snapshot, prepared, receipt, nullptr,
                                                                                                   w.hooks, w.clock));
                EXPECT_FALSE(testing::names_library_message(projected)) << projected.dump();
            }
        }
    }
}

// Through the operation planner: the hold planner hands a quest fake item's
// material node to the acquisition, whose observation node is planned by the
// same planner under its typed binding; the material node's answer is the
// inner one, and its completion stays the stock's.
TEST(QuestItemAcquisition, TheHoldPlannerHandsAFakeItemMaterialToTheAcquisition) {
    AcquisitionWorld w;
    PlannerHooks hooks;
    operation_binding::install(hooks, w.goals.dir.path(), {}, w.clock);
    HoldHooks hold;
    hold.validate_material_request = [&w](const json&, const json&) { return std::vector<json>{w.request()}; };
    qia::AcquisitionHooks acquisition = w.hooks;
    json inner;
    acquisition.plan_operation = [&](const json& n, const json& s, const json& r) {
        inner = plan_operation(n, s, r, hooks, w.clock);
        return PlannerResult::from_json(inner);
    };
    hold.quest_item_acquisition = [&](const json& n, const json& s, const json& r) {
        return PlannerResult::from_json(qia::plan_quest_item_acquisition(n, s, r, acquisition, w.clock));
    };
    hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
    install_queries(hooks, hold, w.clock);

    const json out = plan_operation(w.node, w.snapshot, nullptr, hooks, w.clock);
    ASSERT_EQ(inner.at("operation_binding").at("dispatch_op"), "objective.inspect") << inner.dump();
    EXPECT_EQ(out.at("status"), "waiting") << out.dump();
    EXPECT_EQ(out.at("reason"), inner.at("reason"));
    EXPECT_EQ(out.at("operation"), "material-1");
    EXPECT_FALSE(out.contains("operation_binding"));

    w.stock = 2;
    w.snapshot["objective_programs"] = json::array();
    const json done = plan_operation(w.node, w.snapshot, nullptr, hooks, w.clock);
    EXPECT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("effect_evidence"), json::array({w.request()}));
}

}  // namespace
}  // namespace torvek2
