#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/planners/arbeit_operations.hpp"

namespace torvek2 {
namespace operations_test {

using json = nlohmann::json;
using namespace fixtures::quest_core;
using std::chrono::seconds;

const base::WallTime START{seconds(1'777'593'600)};

// An observer proposal for a node, bound to it and observed now.
json observer_proposal(base::Clock& clock, const json& node, const json& action = {{"kind", "click"}, {"point", {640, 360}}}) {
    return {{"status", "ready"},
            {"action", action},
            {"source_refs", json::array({"dialogue-layout"})},
            {"observation_source", "dialogue-observer"},
            {"context",
             {{"source", "dialogue-layout"},
              {"source_revision", "r1"},
              {"observed_at", base::iso_utc(clock.utc_now())},
              {"session_id", SESSION},
              {"character_id", CHARACTER}}},
            {"current_binding", {{"node_id", node.at("id")}, {"phase", "ui.accept"}}},
            {"expected_effect",
             {{"kind", "ui_state"}, {"fields", {{"dialog", "accepted"}}}, {"changed_fields", {{"button", "accept"}}}}}};
}

TEST(OperationPlanner, ScopeComparesTextsAndSkipsANullStep) {
    const json node = node_of("quest.accepted");
    EXPECT_TRUE(scope({{"quest_id", "7001"}, {"step_id", 9}}, node));
    EXPECT_FALSE(scope({{"quest_id", 7002}}, node));
    EXPECT_FALSE(scope(json::object(), node));
    const json objective = node_of("dialogue.talk");
    EXPECT_TRUE(scope({{"quest_id", 7001}, {"step_id", "1"}}, objective));
    EXPECT_FALSE(scope({{"quest_id", 7001}, {"step_id", 2}}, objective));
    EXPECT_FALSE(scope({{"quest_id", 7001}, {"step_id", 1}, {"objective_index", 1}}, objective, true));
    EXPECT_TRUE(scope({{"quest_id", 7001}, {"step_id", 1}, {"objective_index", "0"}}, objective, true));
    EXPECT_EQ(node_key({{"quest_id", 7}, {"step_id", nullptr}, {"objective_index", 2}, {"op", "x"}}), "7::2:x");
    EXPECT_EQ(proofs({{"a", {{"k", {{"x", 1}}}}}}, "a"), json::array({{{"x", 1}}}));
    EXPECT_EQ(proofs({{"a", 3}}, "a"), json::array());
}

TEST(OperationPlanner, DispatchTable) {
    base::VirtualClock clock{START};
    const json talk = node_of("dialogue.talk");
    const json accepted_node = node_of("quest.accepted");
    const json accept_proof = state_proof(clock, 7001, "accepted");
    const auto snap = [&](const std::function<void(json&)>& f) {
        json s = snapshot_at(clock);
        f(s);
        return s;
    };
    const json other_receipt = [&] { json r = planner_receipt(clock, talk, "ui.talk"); r["character_id"] = "x"; return r; }();
    const struct {
        const char* name;
        json node;
        json snapshot;
        json receipt;
        const char* status;
        const char* reason;
        json missing;
    } cases[] = {
        {"unknown operation", node_of("quest.teleport"), snapshot_at(clock), nullptr, "waiting", "unknown_operation",
         {"registered_operation"}},
        {"conflicting proposals beat an effect", accepted_node,
         snap([&](json& s) {
             s["state_proofs"] = {accept_proof};
             s["conflicting_action_nodes"] = {"q7001/quest.accepted"};
         }),
         nullptr, "waiting", "conflicting_current_source_proposals", {"unique_current_action_for_same_goal"}},
        {"receipt of another character", talk, snapshot_at(clock), other_receipt, "waiting", "pending_receipt_owner_changed",
         {"original_receipt_owner_reconciliation"}},
        {"receipt of another node", talk, snapshot_at(clock), planner_receipt(clock, accepted_node, "ui.x"), "waiting",
         "pending_receipt_owner_changed", {"original_receipt_owner_reconciliation"}},
        {"accepted state proof", accepted_node, snap([&](json& s) { s["state_proofs"] = {accept_proof}; }), nullptr, "complete",
         "current_scoped_effect_confirmed", json::array()},
        {"two accepted proofs", accepted_node,
         snap([&](json& s) {
             json other = accept_proof;
             other["instance_id"] = 12;
             s["state_proofs"] = {accept_proof, other};
         }),
         nullptr, "waiting", "current_operation_evidence_unavailable", {"current_accepted_quest"}},
        {"a button click is no effect", accepted_node,
         snap([&](json& s) {
             json clicked = accept_proof;
             clicked["basis"] = "button_click";
             s["state_proofs"] = {clicked};
         }),
         nullptr, "waiting", "current_operation_evidence_unavailable", {"current_accepted_quest"}},
        {"identity and hud", node_of("context.identify"),
         snap([&](json& s) {
             s["identity"] = evidence_row(clock, {{"confirmed", true}});
             s["field_hud"] = evidence_row(clock, {{"confirmed", true}});
         }),
         nullptr, "complete", "current_scoped_effect_confirmed", json::array()},
        {"hud unconfirmed", node_of("context.identify"),
         snap([&](json& s) {
             s["identity"] = evidence_row(clock, {{"confirmed", true}});
             s["field_hud"] = evidence_row(clock, {{"confirmed", false}});
         }),
         nullptr, "waiting", "current_character_or_hud_unconfirmed", {"current_character_identity", "current_field_hud"}},
        {"one eligible offer", node_of("quest.offer"),
         snap([&](json& s) {
             s["offers"] = {evidence_row(clock, {{"available_candidate", true},
                                                 {"eligibility_verified", true},
                                                 {"conditions_met", true},
                                                 {"giver_source", "map"},
                                                 {"giver", {{"npc_id", 3}}}})};
         }),
         nullptr, "complete", "current_scoped_effect_confirmed", json::array()},
        {"owned accept dialogue", node_of("move.target", {{"role", "acceptance"}}),
         snap([&](json& s) {
             s["interaction_ready"] = {evidence_row(clock, {{"node_id", "q7001/move.target"},
                                                            {"kind", "owned_accept_dialogue"},
                                                            {"confirmed", true},
                                                            {"instance_id", 11},
                                                            {"npc_id", 3}})};
         }),
         nullptr, "complete", "acceptance_dialogue_opened_not_quest_accepted", json::array()},
        {"story with nothing observed", node_of("objective.read_story"), snapshot_at(clock), nullptr, "waiting",
         "current_operation_evidence_unavailable",
         {"typed_story_identity", "current_story_form", "objective_effect", "quest_local_item_story_id",
          "story_open_and_read_completion_predicate"}},
        {"a sent input without effect", talk, snapshot_at(clock), planner_receipt(clock, talk, "ui.talk"), "waiting",
         "pending_input_effect_unconfirmed", {"fresh_effect_or_explicit_not_sent"}},
        {"a typed binding nobody can recheck", talk, snapshot_at(clock),
         [&] { json r = planner_receipt(clock, talk, "ui.talk"); r["operation_binding"] = {{"op", "talk"}}; return r; }(),
         "waiting", "pending_typed_operation_changed_or_unobserved", {"same_current_type_operands_and_occurrence"}},
        {"a malformed evidence row", node_of("context.identify"), snap([](json& s) { s["identity"] = "yes"; }), nullptr,
         "waiting", "current_character_or_hud_unconfirmed", {"current_character_identity", "current_field_hud"}},
        {"a malformed observer proposal", talk,
         snap([&](json& s) { s["action_proposals"] = {{"q7001/dialogue.talk", {{"status", "ready"}, {"context", 5}}}}; }),
         planner_receipt(clock, talk, "ui.talk"), "waiting", "action_proposal_evidence_unavailable",
         {"fresh_source_bound_action_proposal"}},
    };
    for (const auto& c : cases) {
        const json result = plan_operation(c.node, c.snapshot, c.receipt, {}, clock);
        EXPECT_EQ(result["status"], c.status) << c.name;
        EXPECT_EQ(result["reason"], c.reason) << c.name;
        EXPECT_EQ(result["missing"], c.missing) << c.name;
        EXPECT_EQ(result["next_receipt"], c.receipt) << c.name;  // every answer hands the receipt back
        EXPECT_FALSE(result["sent_to_game"].get<bool>()) << c.name;
    }
}

TEST(OperationPlanner, SubPlannerResultsAreReadStrictlyAndShortagesGoToTheBridge) {
    base::VirtualClock clock{START};
    const json hold = node_of("inventory.hold");
    PlannerHooks hooks;
    json hold_result = {{"status", "waiting"}};  // no reason: an engine fault
    hooks.hold_planner = [&](const json&, const json&, const json&) { return PlannerResult::from_json(hold_result); };
    EXPECT_EQ(fixtures::error_text([&] { plan_operation(hold, snapshot_at(clock), nullptr, hooks, clock); }),
              "record_field_invalid:reason");

    // The tick raises it on to its caller.
    fixtures::TempDir dir;
    GraphExecutor executor(small_graph(), dir / "run.json", MODE_LIVE, false, clock);
    executor.start(true);
    ScriptedObserver observer(clock);
    RecordingPort port;
    const NodePlanner planner = [&](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(hold, r.snapshot, r.receipt, hooks, clock)); };
    EXPECT_EQ(fixtures::error_text([&] { executor.tick(observer, port, planner); }), "record_field_invalid:reason");

    hold_result = waiting_result(hold, "inventory_shortage", json::array({"current_supply_route_eligibility"}), nullptr,
                                 {{"shortage", 3}, {"item", {{"name", "Egg"}}}, {"supply_candidates", json::array()}});
    EXPECT_EQ(plan_operation(hold, snapshot_at(clock), nullptr, hooks, clock)["reason"], "inventory_shortage");
    json s = snapshot_at(clock);
    s["action_proposals"] = {{"q7001/inventory.hold", observer_proposal(clock, hold)}};
    const json bridged = plan_operation(hold, s, nullptr, hooks, clock);
    EXPECT_EQ(bridged["status"], "action");
    EXPECT_EQ(bridged["supply"]["shortage"], 3);
    EXPECT_EQ(bridged["supply"]["item"]["name"], "Egg");
}

TEST(OperationPlanner, DirectRequestReceiptsAreReconciledFirst) {
    base::VirtualClock clock{START};
    const json node = node_of("dialogue.accept");
    json binding = {{"node_id", node["id"]},
                    {"quest_id", 7001},
                    {"operation", "dialogue.accept"},
                    {"target_id", "dialogue.accept"},
                    {"session_id", SESSION},
                    {"character_id", CHARACTER},
                    {"process_started_at", PROCESS_STARTED},
                    {"source_revision", "r1"},
                    {"transaction_id", "t1"},
                    {"client_source_version", "v1"},
                    {"current_dialogue_input_owned", true},
                    {"quest_effect_owner_verified", false},
                    {"before_scope", {{"quest_id", 7001}, {"instance_id", 11}}},
                    {"transaction", {{"dialogue_id", 4}, {"npc_id", 3}}}};
    json receipt = planner_receipt(clock, node, "direct_dialogue.request_probe");
    receipt["request_binding"] = binding;
    json pending = pending_input(receipt, "run:q7001/dialogue.accept:9");
    pending["input_receipt"]["receipts"] = {{{"operation_id", "probe-1"}}};
    const auto progress = [&] {
        return evidence_row(clock, {{"kind", "direct_dialogue_probe_cache_pending"},
                                    {"confirmed", true},
                                    {"input_effect_confirmed", false},
                                    {"quest_effect_owner_verified", false},
                                    {"request_identity", request_identity(binding)},
                                    {"source_revision", "r1"},
                                    {"receipt_fingerprint", base::sha256_hex(base::dump_canonical(receipt))},
                                    {"operation_id", "run:q7001/dialogue.accept:9"},
                                    {"probe_operation_id", "probe-1"},
                                    {"input_epoch", "epoch-1"},
                                    {"node_id", node["id"]},
                                    {"quest_id", 7001},
                                    {"process_started_at", PROCESS_STARTED}});
    };
    json snapshot = snapshot_at(clock);
    snapshot["pending_input"] = pending;
    snapshot["input_owner"] = {{"epoch", "epoch-1"}};
    snapshot["direct_dialogue_probe_progress"] = progress();

    json reconciliation = {{"status", "probe_only"}, {"reason", "direct_dialogue_probe_only"}};
    PlannerHooks hooks;
    hooks.reconcile_direct_dialogue_request = [&](const json&, const json&, const json&) { return DialogueReconciliation::of(reconciliation); };

    const json valid = plan_operation(node, snapshot, receipt, hooks, clock);
    EXPECT_EQ(valid["reason"], "direct_dialogue_owned_probe_cache_pending");
    EXPECT_EQ(valid["missing"], json::array({"later_owned_pointer_cache"}));
    EXPECT_EQ(valid["wait_contract"], effect_wait_contract(receipt, "direct_dialogue_request"));
    EXPECT_FALSE(valid["wait_contract"].is_null());
    EXPECT_EQ(valid["next_receipt"], receipt);

    // One changed epoch, fingerprint or probe id makes the record invalid.
    const struct {
        const char* name;
        std::function<void(json&)> change;
    } invalid[] = {
        {"epoch", [](json& s) { s["input_owner"]["epoch"] = "epoch-2"; }},
        {"fingerprint", [](json& s) { s["direct_dialogue_probe_progress"]["receipt_fingerprint"] = "0"; }},
        {"probe operation id", [](json& s) { s["pending_input"]["input_receipt"]["receipts"][0]["operation_id"] = "probe-2"; }},
    };
    for (const auto& c : invalid) {
        json changed = snapshot;
        c.change(changed);
        const json result = plan_operation(node, changed, receipt, hooks, clock);
        EXPECT_EQ(result["reason"], "direct_dialogue_probe_only") << c.name;
        EXPECT_EQ(result["missing"], json::array({"later_exact_typed_goal_effect"}));
    }

    // Another request pending than the receipt's.
    json moved = snapshot;
    moved["pending_input"]["planner_receipt"]["request_binding"]["transaction_id"] = "t2";
    EXPECT_EQ(plan_operation(node, moved, receipt, hooks, clock)["reason"], "direct_dialogue_pending_receipt_owner_changed");

    // A step completion seen by the reconciler closes the node without objective success.
    reconciliation = {{"status", "effect_observed"}, {"effect_evidence", {{"state", "step_complete"}}}};
    const json closed = plan_operation(node, snapshot, receipt, hooks, clock);
    EXPECT_EQ(closed["status"], "complete");
    EXPECT_TRUE(closed["not_objective_success"].get<bool>());
    EXPECT_EQ(closed["completion_basis"], "original native quest step terminated after direct request");

    // Without a reconciler the receipt waits and keeps its wait open to the user.
    const json unreconciled = plan_operation(node, snapshot, receipt, {}, clock);
    EXPECT_EQ(unreconciled["status"], "waiting");
    EXPECT_EQ(unreconciled["missing"], json::array({"later_exact_typed_goal_effect"}));
}

TEST(ProposalBridge, AcceptsOnlyFreshBoundNewInputs) {
    base::VirtualClock clock{START};
    const json node = node_of("dialogue.accept");
    const json proposal = observer_proposal(clock, node);
    const auto with = [&](const json& p) {
        json s = snapshot_at(clock);
        s["action_proposals"] = {{"q7001/dialogue.accept", p}};
        return s;
    };
    const auto changed = [&](const std::function<void(json&)>& f) {
        json p = proposal;
        f(p);
        return p;
    };
    const struct {
        const char* name;
        json proposal;
        const char* reason;  // nullptr: no answer from the bridge
    } cases[] = {
        {"blocked is ignored", changed([](json& p) { p["status"] = "blocked"; }), nullptr},
        {"6 s old context",
         changed([&](json& p) { p["context"]["observed_at"] = base::iso_utc(clock.utc_now() - seconds(6)); }),
         "action_proposal_evidence_unavailable"},
        {"no source refs", changed([](json& p) { p["source_refs"] = json::array(); }), "action_proposal_evidence_unavailable"},
        {"another node", changed([](json& p) { p["current_binding"]["node_id"] = "q7001/other"; }), "action_proposal_node_mismatch"},
        {"a binding that is no record is not checked", changed([](json& p) { p["current_binding"] = "dialogue"; }),
         "source_bound_input_proposed"},
        {"no expected effect", changed([](json& p) { p.erase("expected_effect"); }), "action_proposal_binding_unavailable"},
        {"no input", changed([](json& p) { p.erase("action"); }), "action_proposal_has_no_input"},
        {"ready", proposal, "source_bound_input_proposed"},
    };
    for (const auto& c : cases) {
        const auto result = bridge_proposal(node, with(c.proposal), nullptr, {}, clock);
        if (!c.reason) {
            EXPECT_FALSE(result.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ((*result)["reason"], c.reason) << c.name;
    }

    const json first = *bridge_proposal(node, with(proposal), nullptr, {}, clock);
    EXPECT_EQ(first["next_receipt"]["phase"], "ui.accept");
    EXPECT_EQ(first["next_receipt"]["dispatch_state"], "prepared");
    EXPECT_FALSE(first["prior_effect_confirmed"].get<bool>());
    const json receipt = first["next_receipt"];

    // After the input went out: nothing new without an owned intermediate effect.
    clock.advance(seconds(1));
    EXPECT_EQ((*bridge_proposal(node, with(observer_proposal(clock, node)), receipt, {}, clock))["reason"],
              "pending_input_effect_unconfirmed");
    // With the effect, the very same input is refused and another one accepted.
    json effect_snapshot = with(observer_proposal(clock, node));
    const json ui_proof = evidence_row(clock, {{"kind", "ui_state"},
                                               {"node_id", node["id"]},
                                               {"fields", {{"dialog", "accepted"}, {"button", "ok"}}}});
    effect_snapshot["ui_effect_proofs"] = {ui_proof};
    EXPECT_EQ((*bridge_proposal(node, effect_snapshot, receipt, {}, clock))["reason"], "observed_effect_has_no_successor_action");
    effect_snapshot["action_proposals"]["q7001/dialogue.accept"] =
        observer_proposal(clock, node, {{"kind", "click"}, {"point", {700, 400}}});
    const json next = *bridge_proposal(node, effect_snapshot, receipt, {}, clock);
    EXPECT_EQ(next["status"], "action");
    EXPECT_TRUE(next["prior_effect_confirmed"].get<bool>());
    EXPECT_EQ(next["intermediate_effect_evidence"], json::array({ui_proof}));
    // A receipt whose effect was confirmed lets the bridge go on.
    json confirmed = receipt;
    confirmed["dispatch_state"] = "effect_confirmed";
    EXPECT_TRUE((*bridge_proposal(node, with(observer_proposal(clock, node)), confirmed, {}, clock))["prior_effect_confirmed"]
                    .get<bool>());

    // A NaN in a proposal is digested as its text, never an exception.
    json odd = proposal;
    odd["action"]["pressure"] = std::nan("");
    EXPECT_EQ(bridge_proposal(node, with(odd), nullptr, {}, clock)->at("status"), "action");
}

TEST(AuthoredAction, CarriesOwnershipOwnersAndTheGoalScope) {
    base::VirtualClock clock{START};
    const json gather = node_of("life.gather");
    json s = snapshot_at(clock);
    s["native_life"] = {{"life_ownership", {{"activity", 7}}}};
    s["input_context"] = {{"source", "frame"}, {"source_revision", "r1"}, {"window", "hwnd"}, {"session_id", SESSION}};
    s["current_quest"] = evidence_row(clock, {{"confirmed", true}, {"instance_id", 11}, {"accept_time", 1000}, {"step_index", 0},
                                              {"process_started_at", PROCESS_STARTED}});
    const json rows = {{{"kind", "key"}, {"key", "F"}}};
    const json result = authored_action(gather, s, rows, json::array({"hud"}), "gather.native_activity", nullptr, nullptr,
                                        false, nullptr, clock);
    EXPECT_EQ(result["status"], "action");
    EXPECT_EQ(result["reason"], "source_planner_input");
    EXPECT_EQ(result["next_receipt"]["child_receipt"]["life_ownership"], json({{"activity", 7}}));
    EXPECT_EQ(result["next_receipt"]["goal_scope"]["instance_id"], 11);
    EXPECT_FALSE(result["proposal"]["context"].contains("window"));
    EXPECT_EQ(result["proposal"]["context"]["observed_at"], s["observed_at"]);
    EXPECT_FALSE(result["proposal"].contains("next_receipt"));

    const json move = node_of("objective.move");
    const json child = {{"owner", {{"pid", 42}, {"character_id", CHARACTER}}}};
    const json moved = authored_action(move, s, rows, json::array({"map"}), "movement.move_sent",
                                       {{"goal_scope", {{"instance_id", 3}}}}, child, true, nullptr, clock);
    EXPECT_EQ(moved["proposal"]["next_receipt"], child);
    EXPECT_EQ(moved["next_receipt"]["goal_scope"], json({{"instance_id", 3}}));
    EXPECT_TRUE(moved["prior_effect_confirmed"].get<bool>());
}

TEST(OperationPlanner, EveryShippedNodeWaitsOnAnEmptySnapshot) {
    const json bundle = compile_all(load_catalog(TORVEK_BIN_DIR));
    const json report = audit(bundle, [](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt)); });
    EXPECT_TRUE(report["all_definition_representation_passed"].get<bool>()) << report["unsafe_or_unhandled_empty_frame_results"];
    for (const json& row : report["nodes"]) EXPECT_EQ(row["empty_observation_result"], "waiting") << row["node_id"];
}

// The real planner through the executor's tick: the acceptance prefix on
// evidence, one accept input, no resend, and completion on the state proof.
TEST(OperationPlanner, AnAcceptanceRunsEndToEndThroughTheTick) {
    fixtures::TempDir dir;
    base::VirtualClock clock{START};
    const json graph = small_graph();
    GraphExecutor executor(graph, dir / "run.json", MODE_LIVE, false, clock);
    executor.start(true);
    ScriptedObserver observer(clock);
    RecordingPort port;
    const NodePlanner planner = [&](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, {}, clock)); };
    const auto tick = [&](const std::function<void(json&)>& shape) {
        clock.advance(seconds(1));
        observer.shape = shape;
        return executor.tick(observer, port, planner);
    };
    const json accept = graph["nodes"][node_index(graph, "dialogue.accept")];
    // context, offer and the walk to the giver, each on its own evidence
    tick([&](json& s) {
        s["identity"] = evidence_row(clock, {{"confirmed", true}});
        s["field_hud"] = evidence_row(clock, {{"confirmed", true}});
    });
    tick([&](json& s) {
        s["offers"] = {evidence_row(clock, {{"step_id", nullptr},
                                            {"available_candidate", true},
                                            {"eligibility_verified", true},
                                            {"conditions_met", true},
                                            {"giver_source", "map"},
                                            {"giver", {{"npc_id", 3}}}})};
    });
    tick([&](json& s) {
        s["interaction_ready"] = {evidence_row(clock, {{"node_id", "q7001/giver"},
                                                       {"kind", "owned_accept_dialogue"},
                                                       {"confirmed", true},
                                                       {"instance_id", 11},
                                                       {"npc_id", 3}})};
    });
    ASSERT_EQ(executor.record()["cursor"], node_index(graph, "dialogue.accept")) << executor.record()["reason"];

    const auto with_proposal = [&](json& s) { s["action_proposals"] = {{"q7001/accept", observer_proposal(clock, accept)}}; };
    EXPECT_EQ(tick(with_proposal)["reason"], "input_requires_effect_observation");
    ASSERT_EQ(port.sent_ids.size(), 1u);
    EXPECT_EQ(tick(with_proposal)["reason"], "pending_input_effect_unconfirmed");
    EXPECT_EQ(port.sent_ids.size(), 1u);

    const json report = tick([&](json& s) {
        with_proposal(s);
        s["state_proofs"] = {state_proof(clock, 7001, "accepted")};
    });
    EXPECT_EQ(report["reason"], "effect_confirmed");
    EXPECT_EQ(executor.record()["nodes"]["q7001/accept"]["status"], "complete");
    EXPECT_EQ(executor.record()["quest_accept_time"], 1000);
    EXPECT_EQ(port.sent_ids.size(), 1u);
}

}  // namespace operations_test
}  // namespace torvek2
