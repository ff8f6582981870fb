// Owned selection requests of accept and report dialogues: the build inside
// the definition context's scope (never twice once a click was attempted),
// the completeness of the action's operand tree, and the reconciliation that
// only a typed quest effect after the dispatch settles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dialogue_kit.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace ddr = direct_dialogue_request;
using testing::dialogue_node;
using testing::operand_row;
using testing::RequestWorld;
using testing::DialogueWorld;
using testing::INSTANCE;
using testing::PROCESS_START;
using testing::QUEST;

// A continuation chain `depth` actions deep below the root.
json nested(int depth) {
    json row = operand_row("CloseDialogueActionData");
    for (int i = 0; i < depth; ++i) {
        json branch = row;
        branch["field"] = "OnAccept";
        branch["present"] = true;
        row = operand_row(i + 1 == depth ? "AcceptQuestDialogueActionData" : "ShowDialogueActionData", json::array({branch}));
    }
    return row;
}

using RequestEdit = std::function<void(json& dialogue, json& frame, json& ui, json& pending)>;

TEST(DirectDialogueRequestTest, AnAcceptRequestIsBuiltOnlyInsideItsScopeAndNeverTwiceOnceClicked) {
    RequestWorld k;
    json first = ddr::build_direct_dialogue_request(k.data_root, k.dialogue(), k.frame(), dialogue_node("dialogue.accept"), RequestWorld::ui(), nullptr);
    ASSERT_EQ(first["missing"], json::array());
    const json& binding = first["request_binding"];
    EXPECT_EQ(first["target_id"], "dialogue.accept");
    EXPECT_EQ(first["selection"]["keyword_id"], "kw.yes");
    EXPECT_EQ(binding["before_scope"], json({{"quest_id", QUEST}, {"node_id", "n-dialogue.accept"}, {"waiting_instance_id", INSTANCE},
                                             {"accepted_occurrence", false}, {"process_started_at", PROCESS_START}}));
    EXPECT_EQ(binding["expected_effect"]["transition"], "accepted");
    EXPECT_EQ(binding["quest_effect_owner_verified"], false);
    EXPECT_EQ(binding["duplicate_request_allowed"], false);
    EXPECT_EQ(binding["observed_at"], "2026-12-16T03:00:00.400000+00:00");
    EXPECT_EQ(binding["transaction_id"].get<std::string>().size(), 64u);
    EXPECT_EQ(binding["selection_policy"]["effect_owner_inferred"], false);
    // The input guard takes it as one whole identity.
    EXPECT_NO_THROW(request_identity(binding));

    // Unchanged state: the same transaction, whatever the times; another prompt: another.
    json later = k.dialogue();
    later["observed_at"] = "2026-12-16T03:00:00.700000+00:00";
    const json again = ddr::build_direct_dialogue_request(k.data_root, later, k.frame(), dialogue_node("dialogue.accept"), RequestWorld::ui(), nullptr);
    EXPECT_EQ(again["request_binding"]["transaction_id"], binding["transaction_id"]);
    json advanced = k.dialogue();
    advanced["replicated"]["prompt_index"] = 2;
    const json other = ddr::build_direct_dialogue_request(k.data_root, advanced, k.frame(), dialogue_node("dialogue.accept"), RequestWorld::ui(), nullptr);
    EXPECT_NE(other["request_binding"]["transaction_id"], binding["transaction_id"]);

    const auto pending = [&](const std::vector<std::string>& kinds, const json& sent) {
        json rows = json::array();
        for (const std::string& kind : kinds) rows.push_back({{"command", {{"kind", kind}, {"target_id", "dialogue.accept"}}}});
        return json{{"planner_receipt", {{"request_binding", sent}}}, {"input_receipt", {{"receipts", rows}}}};
    };
    struct Case {
        std::string name;
        RequestEdit edit;
        std::vector<std::string> missing;
    };
    const std::vector<Case> cases = {
        {"request index -1", [](json& d, json&, json&, json&) { d["request_component"]["action_requested_index"] = -1; }, {}},
        {"pending probe of the same request", [&](json&, json&, json&, json& p) { p = pending({"pointer_probe"}, binding); }, {}},
        {"talk node refused by the definition context", [](json&, json&, json&, json&) {}, {"accept_or_report_node_required"}},
        {"request in flight", [](json& d, json&, json&, json&) { d["request_component"]["action_requested_index"] = 0; },
         {"current_dialogue_request_already_in_flight"}},
        {"request index unread", [](json& d, json&, json&, json&) { d["request_component"].erase("action_requested_index"); },
         {"current_dialogue_request_already_in_flight"}},
        {"component of another contract revision", [](json& d, json&, json&, json&) { d["request_component"]["source_revision"] = "r0"; },
         {"current_owned_dialogue_request_component_required"}},
        {"stale component", [](json& d, json&, json&, json&) { d["request_component"]["observed_at"] = "2026-12-16T02:59:50+00:00"; },
         {"current_owned_dialogue_request_component_required"}},
        // As the dialogue read gives it: the component is the dialogue's character's.
        {"component without owner fields",
         [](json& d, json&, json&, json&) {
             d["request_component"].erase("session_id");
             d["request_component"].erase("character_id");
         },
         {}},
        {"component of another session", [](json& d, json&, json&, json&) { d["request_component"]["session_id"] = "session-2"; },
         {"current_owned_dialogue_request_component_required"}},
        {"one unread operand field",
         [](json& d, json&, json&, json&) { d["player"]["play_data"]["direct_action_structure"]["unread_fields"] = json::array({"Delay"}); },
         {"current_direct_action_structure_incomplete"}},
        {"no player structure", [](json& d, json&, json&, json&) { d["player"]["play_data"].erase("direct_action_structure"); },
         {"current_direct_action_structure_required"}},
        {"structure naming an effect target",
         [](json& d, json&, json&, json&) { d["replicated"]["play_data"]["direct_action_structure"]["root_effect_target"] = 7; },
         {"current_direct_action_structure_required"}},
        {"revisions differ",
         [](json& d, json&, json&, json&) { d["replicated"]["play_data"]["direct_action_structure"]["structure_revision"] = "5d1d"; },
         {"player_replicated_direct_action_structure_changed"}},
        {"two affirmative buttons",
         [](json&, json&, json& ui, json&) { ui["bindings"]["dialogue.keyword"] = RequestWorld::descriptor("kw.no", "수락", 1); },
         {"one_current_affirmative_dialogue_descriptor_required"}},
        {"selection binding refused",
         [](json&, json&, json& ui, json&) { ui["layout_snapshot"]["details"]["dialogue_context"]["keyword_rows"][0]["keyword_id"] = "kw.other"; },
         {"current_keyword_name_descriptor_not_unique"}},
        {"click event 1 on selection 0",
         [](json&, json&, json& ui, json&) { ui["bindings"]["dialogue.accept"]["descriptor"]["onClickEvent"]["event_id"] = 1; },
         {"current_callback_EventId_SelectIndex_mismatch"}},
        {"pending click", [&](json&, json&, json&, json& p) { p = pending({"pointer_probe", "pointer_click"}, binding); },
         {"direct_dialogue_request_pending_no_duplicate"}},
        {"pending record without rows", [&](json&, json&, json&, json& p) { p = pending({}, binding); },
         {"direct_dialogue_request_pending_no_duplicate"}},
        {"pending probe of another prompt",
         [&](json&, json&, json&, json& p) { p = pending({"pointer_probe"}, other["request_binding"]); },
         {"pending_direct_dialogue_probe_scope_changed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json d = k.dialogue();
        json f = k.frame();
        json ui = RequestWorld::ui();
        json p;
        c.edit(d, f, ui, p);
        const json node = dialogue_node(c.name.starts_with("talk") ? "dialogue.talk" : "dialogue.accept");
        const json built = ddr::build_direct_dialogue_request(k.data_root, d, f, node, ui, p);
        EXPECT_EQ(built["missing"], json(c.missing));
        EXPECT_EQ(built["request_binding"].is_null(), !c.missing.empty());
    }
}

TEST(DirectDialogueRequestTest, AReportRequestKeepsTheOneBaselineOfItsObjective) {
    RequestWorld k;
    const json node = dialogue_node("dialogue.report");
    const auto baseline = [&](std::int64_t objective) {
        return k.owned({{"complete", false},
                        {"confirmed", true},
                        {"source", "current-root-typed-quest-collections"},
                        {"basis", ddr::NATIVE_EFFECT_BASIS},
                        {"semantics", "current_quest_objective_native_IsAchieved"},
                        {"source_version", k.structure()["source_version"]},
                        {"quest_id", QUEST},
                        {"instance_id", INSTANCE},
                        {"accept_time", 1000},
                        {"step_id", 1},
                        {"objective_index", objective}});
    };
    json frame = k.frame();
    frame["objective_evidence"] = json::array({baseline(1), baseline(0)});
    const json built = ddr::build_direct_dialogue_request(k.data_root, k.dialogue(true), frame, node, RequestWorld::ui(true), nullptr);
    ASSERT_EQ(built["missing"], json::array());
    const json& binding = built["request_binding"];
    EXPECT_EQ(binding["before_objective"], baseline(1));
    EXPECT_EQ(binding["before_scope"]["accepted_occurrence"], true);
    EXPECT_EQ(binding["before_scope"]["step_index"], 0);
    EXPECT_EQ(binding["expected_effect"]["transition"], "reported_objective_or_previous_step_terminated");
    frame["objective_evidence"].push_back(baseline(1));
    EXPECT_FALSE(ddr::build_direct_dialogue_request(k.data_root, k.dialogue(true), frame, node, RequestWorld::ui(true), nullptr)["request_binding"].contains(
        "before_objective"));
}

TEST(DirectDialogueRequestTest, AnOperandTreeIsCompleteOnlyWhenEveryPresentBranchWasRead) {
    json absent_with_payload = operand_row("AcceptQuestDialogueActionData", json::array({{{"field", "OnDecline"}, {"present", false}, {"type", "X"}}}));
    json listed = operand_row("AcceptQuestDialogueActionData", json::array({{{"field", "Actions"}, {"index", 0}, {"present", false}}}));
    json undecoded = nested(2);
    undecoded["branches"][0]["decoded"] = false;
    undecoded["branches"][0]["missing"] = json::array({"current_nested_action_schema_not_in_bounded_source"});
    json other_namespace = nested(1);
    other_namespace["branches"][0]["namespace"] = "MM.Other";
    json presence_text = nested(1);
    presence_text["branches"][0]["present"] = "true";
    const std::vector<std::pair<std::string, std::pair<json, bool>>> cases = {
        {"16 nested continuations", {nested(16), true}},
        {"17 nested continuations", {nested(17), false}},
        {"absent branch with a payload", {absent_with_payload, false}},
        {"absent list element", {listed, true}},
        {"undecoded nested action", {undecoded, false}},
        {"nested action of another namespace", {other_namespace, false}},
        {"presence as text", {presence_text, false}},
        {"not a record", {json::array(), false}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ddr::complete_action_structure(c.first), c.second);
    }
    // More than 128 rows, each within the depth.
    json wide = operand_row("AcceptQuestDialogueActionData");
    for (int i = 0; i < 128; ++i) {
        json branch = operand_row("ShowDialogueActionData");
        branch.update(json{{"field", "Actions"}, {"index", i}, {"present", true}});
        wide["branches"].push_back(branch);
    }
    EXPECT_FALSE(ddr::complete_action_structure(wide));
    wide["branches"].erase(wide["branches"].size() - 1);
    EXPECT_TRUE(ddr::complete_action_structure(wide));
}

// A sent request and the tick that reconciles it.
struct SentRequest : RequestWorld {
    const json node;
    json binding;
    explicit SentRequest(bool report = false) : node(dialogue_node(report ? "dialogue.report" : "dialogue.accept")) {
        json f = frame();
        if (report) {
            f["objective_evidence"] = json::array({owned({{"complete", false}, {"confirmed", true}, {"source", "current-root-typed-quest-collections"},
                                                           {"basis", ddr::NATIVE_EFFECT_BASIS}, {"semantics", "current_quest_objective_native_IsAchieved"},
                                                           {"source_version", structure()["source_version"]}, {"quest_id", QUEST}, {"instance_id", INSTANCE},
                                                           {"accept_time", 1000}, {"step_id", 1}, {"objective_index", 1}})});
        }
        binding = ddr::build_direct_dialogue_request(data_root, dialogue(report), f, node, ui(report), nullptr).at("request_binding");
    }
    json receipt(const std::string& finished = "2026-12-16T03:00:02+00:00") const {
        return {{"planner_receipt", {{"request_binding", binding}}},
                {"input_receipt",
                 {{"receipts",
                   {{{"command", {{"kind", "pointer_probe"}, {"target_id", binding["target_id"]}}}, {"attempted", true}, {"status", "sent_unconfirmed"}},
                    {{"command", {{"kind", "pointer_click"}, {"target_id", binding["target_id"]}}},
                     {"attempted", true},
                     {"status", "sent_unconfirmed"},
                     {"dispatch_finished_at", finished}}}}}}};
    }
    json proof(const json& fields, const std::string& observed = "2026-12-16T03:00:03+00:00") const {
        json p = {{"confirmed", true},
                  {"source", "current-root-typed-quest-collections"},
                  {"quest_id", QUEST},
                  {"process_started_at", PROCESS_START},
                  {"source_version", binding["client_source_version"]},
                  {"observed_at", observed},
                  {"session_id", "session-1"},
                  {"character_id", "77001"}};
        p.update(fields);
        return p;
    }
    json tick(json proofs, const std::string& list = "state_proofs") const {
        return {{"now", "2026-12-16T03:00:04+00:00"},
                {"session_id", "session-1"},
                {"character_id", "77001"},
                {"process_started_at", PROCESS_START},
                {list, std::move(proofs)}};
    }
};

TEST(DirectDialogueRequestTest, OnlyATypedEffectAfterTheDispatchSettlesARequestAndNothingAllowsARetry) {
    SentRequest accept;
    ASSERT_TRUE(accept.binding.is_object());
    const json accepted = accept.proof({{"state", "accepted"},
                                        {"basis", "native_IsAccepted_with_current_owned_ActiveQuest_and_verified_waiting_sentinel"},
                                        {"instance_id", INSTANCE},
                                        {"accept_time", 1234}});
    json contract_changed = accept.binding;
    contract_changed["source_revision"] = "r6-direct-dialogue-request-contract-0";
    json other_instance = accepted;
    other_instance["instance_id"] = INSTANCE + 1;
    json no_time = accept.receipt();
    no_time["input_receipt"]["receipts"][1]["dispatch_finished_at"] = "2026-12-16T03:00:02";
    json other_target = accept.receipt();
    other_target["input_receipt"]["receipts"][1]["command"]["target_id"] = "dialogue.keyword";
    json unattempted = accept.receipt();
    unattempted["input_receipt"]["receipts"][1]["status"] = "dry_run";
    json probes = accept.receipt();
    probes["input_receipt"]["receipts"].erase(1);
    json clickless = accept.receipt();
    clickless["input_receipt"]["receipts"] = json::array();
    json failed_read = accept.tick(json::array({accepted}));
    failed_read["quest_state_read"] = {{"ok", false}};
    json timeless = accept.tick(json::array({accepted}));
    timeless["now"] = "soon";
    struct Case {
        std::string name;
        json receipt, snapshot;
        std::string status, reason;
    };
    const std::vector<Case> cases = {
        {"accepted after the dispatch", accept.receipt(), accept.tick(json::array({accepted})), "effect_observed", ""},
        {"proof from the quest read", accept.receipt(), [&] {
             json t = accept.tick(json::array());
             t["quest_state_read"] = {{"ok", true}, {"state_proofs", json::array({accepted})}};
             return t;
         }(), "effect_observed", ""},
        {"proof at the dispatch instant", accept.receipt("2026-12-16T03:00:03+00:00"), accept.tick(json::array({accepted})), "pending",
         "direct_dialogue_request_awaiting_exact_typed_goal_effect"},
        {"accept of another instance", accept.receipt(), accept.tick(json::array({other_instance})), "pending",
         "direct_dialogue_request_awaiting_exact_typed_goal_effect"},
        {"contract revision changed", {{"planner_receipt", {{"request_binding", contract_changed}}}}, accept.tick(json::array({accepted})), "blocked",
         "direct_dialogue_pending_scope_or_source_changed"},
        {"probe only", probes, accept.tick(json::array({accepted})), "probe_only", "direct_dialogue_probe_is_not_a_selection_request"},
        {"no click", clickless, accept.tick(json::array()), "blocked", "direct_dialogue_request_dispatch_evidence_missing"},
        {"click on another target", other_target, accept.tick(json::array()), "blocked", "direct_dialogue_request_dispatch_target_changed"},
        {"click not attempted", unattempted, accept.tick(json::array()), "blocked", "direct_dialogue_request_not_actually_attempted"},
        {"dispatch time without zone", no_time, accept.tick(json::array()), "blocked", "direct_dialogue_request_dispatch_time_missing"},
        {"tick without a time", accept.receipt(), timeless, "pending", "direct_dialogue_current_observation_time_missing_or_invalid"},
        {"quest read failed", accept.receipt(), failed_read, "pending", "direct_dialogue_current_quest_read_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = ddr::reconcile_direct_dialogue_request(accept.data_root, accept.node, c.snapshot, c.receipt);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["retry_allowed"], false);
        if (c.reason.empty()) {
            EXPECT_FALSE(result.contains("reason"));
            EXPECT_EQ(result["effect_evidence"], accepted);
            EXPECT_EQ(result["causal_server_mapping_inferred"], false);
        } else {
            EXPECT_EQ(result["reason"], c.reason);
        }
    }
    EXPECT_EQ(ddr::reconcile_direct_dialogue_request(accept.data_root, accept.node, accept.tick(json::array()), json::object()),
              json({{"status", "none"}, {"retry_allowed", false}}));

    SentRequest report(true);
    ASSERT_TRUE(report.binding.contains("before_objective"));
    const json scope = {{"instance_id", INSTANCE}, {"accept_time", 1000}, {"step_id", 1}};
    json step_ended = report.proof({{"state", "step_complete"}, {"basis", "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"}});
    step_ended.update(scope);
    json achieved = report.proof({{"complete", true}, {"basis", ddr::NATIVE_EFFECT_BASIS}, {"semantics", "current_quest_objective_native_IsAchieved"},
                                  {"objective_index", 1}});
    achieved.update(scope);
    json later_step = step_ended;
    later_step["step_id"] = 2;
    for (const auto& [name, snapshot, status] : std::vector<std::tuple<std::string, json, std::string>>{
             {"step of the occurrence terminated", report.tick(json::array({step_ended})), "effect_observed"},
             {"objective turned complete", report.tick(json::array({achieved}), "objective_evidence"), "effect_observed"},
             {"another step terminated", report.tick(json::array({later_step})), "pending"},
         }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ddr::reconcile_direct_dialogue_request(report.data_root, report.node, snapshot, report.receipt())["status"], status);
    }
}

}  // namespace
}  // namespace torvek2
