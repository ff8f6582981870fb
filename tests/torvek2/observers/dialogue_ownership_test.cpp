// Who the character's own dialogue serves: the talk objective owner, the
// accept and report action owners under the server's quest autoplay, the
// report occurrence guard and the definition context, over the shipped
// dialogue binding document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dialogue_kit.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_ownership.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace own = dialogue_ownership;

using testing::DialogueWorld;
using testing::INSTANCE;
using testing::NPC;
using testing::PROCESS_START;
using testing::QUEST;

using testing::dialogue_node;

using OwnerEdit = std::function<void(json& snapshot, json& frame, json& node)>;
struct OwnerCase {
    std::string name;
    OwnerEdit edit;
    std::string reason;  // empty: owned
};

TEST(DialogueOwnershipTest, ATalkIsOwnedOnlyByItsOneTypedTalkObjectiveOfTheDialogueNpc) {
    DialogueWorld k;
    const std::vector<OwnerCase> cases = {
        {"owned", [](json&, json&, json&) {}, ""},
        {"NpcName differing only above bit 31",
         [&](json&, json& f, json&) { f["objective_programs"] = json::array({k.talk_program(NPC + (std::int64_t{1} << 32))}); }, ""},
        {"two Talk programs",
         [&](json&, json& f, json&) { f["objective_programs"].push_back(k.talk_program(NPC)); },
         "current_typed_talk_objective_owner_not_unique"},
        {"program of another step", [](json&, json&, json& n) { n["step_id"] = 2; }, "current_typed_talk_objective_owner_not_unique"},
        {"stale program",
         [](json&, json& f, json&) { f["objective_programs"][0]["observed_at"] = "2026-12-16T02:59:55+00:00"; },
         "current_typed_talk_objective_owner_not_unique"},
        {"discriminant of another objective kind",
         [](json&, json& f, json&) { f["objective_programs"][0]["data"]["discriminant"]["value"] = 13; },
         "current_typed_talk_objective_owner_not_unique"},
        {"NpcName differing in the low bits",
         [&](json&, json& f, json&) { f["objective_programs"] = json::array({k.talk_program(NPC + 1)}); },
         "talk_objective_current_npc_mismatch"},
        {"NpcName as text", [&](json&, json& f, json&) { f["objective_programs"] = json::array({k.talk_program("10101")}); },
         "talk_objective_current_npc_mismatch"},
        {"no accept time", [](json&, json& f, json&) { f["objective_programs"][0].erase("accept_time"); }, "talk_accepted_occurrence_missing"},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        json s = k.snapshot();
        json f = k.frame();
        json n = dialogue_node("dialogue.talk");
        c.edit(s, f, n);
        const auto [owner, reasons] = own::talk_objective_owner(k.data_root, s, f, n);
        if (c.reason.empty()) {
            EXPECT_TRUE(reasons.empty());
            EXPECT_EQ(owner["instance_id"], INSTANCE);
            EXPECT_EQ(owner["npc"], value_text(owner["npc_id"]));
            EXPECT_EQ(owner["ownership_verified"], true);
            EXPECT_EQ(owner["node_id"], "n-dialogue.talk");
            EXPECT_EQ(owner["source_revision"], k.version());
        } else {
            EXPECT_TRUE(owner.is_null());
            EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
        }
    }
}

TEST(DialogueOwnershipTest, AcceptIsOwnedThroughTheAutoplayInstanceOfTheOneWaitingOfferOfTheDialogueNpc) {
    DialogueWorld k;
    const std::vector<OwnerCase> cases = {
        {"owned", [](json&, json&, json&) {}, ""},
        {"offer accept time 0", [](json&, json& f, json&) { f["offers"][0]["accept_time"] = 0; }, ""},
        {"sender differing only above bit 31",
         [](json&, json& f, json&) { f["offers"][0]["giver_definition"]["npc_id"] = NPC + (std::int64_t{3} << 32); }, ""},
        {"inactive autoplay before every other test",
         [](json& s, json& f, json&) {
             f["current_autoplay"]["active"] = false;
             s["static_name_binding"]["verified"] = false;
             f["offers"] = json::array();
         },
         "current_active_server_quest_autoplay_required"},
        {"autoplay to an NPC", [](json&, json& f, json&) { f["current_autoplay"]["target"]["kind"] = "npc"; },
         "current_active_server_quest_autoplay_required"},
        {"name table unverified", [](json& s, json&, json&) { s["static_name_binding"]["verified"] = false; },
         "current_QDBLPreloadData_asset_range_revision_required"},
        {"name table of other bytes", [](json& s, json&, json&) { s["static_name_binding"]["raw_sha256"] = std::string(64, '0'); },
         "current_QDBLPreloadData_asset_range_revision_required"},
        {"quest without a static name", [](json&, json& f, json& n) { n["quest_id"] = 1; f["offers"][0]["quest_id"] = 1; },
         "pinned_static_quest_name_missing"},
        {"report prompt", [](json& s, json&, json&) { s["replicated"]["prompt_type"]["name"] = "AchieveQuestObjective"; },
         "current_exact_quest_action_and_prompt_required"},
        {"no action", [](json& s, json&, json&) { s["replicated"]["play_data"]["action"] = nullptr; },
         "current_exact_quest_action_and_prompt_required"},
        {"two quest-naming conditions",
         [&](json& s, json&, json&) {
             s["replicated"]["play_data"]["conditions"].push_back(k.condition("ArbeitReceivingDialogueConditionData", "AB_Caitin_GatherableEgg"));
         },
         "unique_current_action_quest_condition_required"},
        {"condition naming another quest",
         [](json& s, json&, json&) { s["replicated"]["play_data"]["conditions"][0]["quest_name"] = "AB_Duncan_VillageErrands"; },
         "unique_current_action_quest_condition_required"},
        {"quest collections unread", [](json&, json& f, json&) { f["quest_state_read"] = {{"ok", false}}; },
         "current_owned_quest_collection_required"},
        {"only the replicated trigger flag", [](json& s, json&, json&) { s["player"]["triggered_by_quest_acceptable"] = false; },
         "both_current_acceptable_dialogue_trigger_flags_required"},
        {"autoplay to another instance", [](json&, json& f, json&) { f["current_autoplay"]["target"]["instance_id"] = INSTANCE + 1; },
         "current_acceptable_autoplay_occurrence_not_unique"},
        {"offer of another process", [](json&, json& f, json&) { f["offers"][0]["process_started_at"] = "2026-12-16T01:00:00+00:00"; },
         "current_acceptable_autoplay_occurrence_not_unique"},
        {"offer already accepted", [](json&, json& f, json&) { f["offers"][0]["accept_time"] = 1000; },
         "current_verified_waiting_definition_required"},
        {"offer of another metadata", [](json&, json& f, json&) { f["offers"][0]["source_version"]["metadata_sha256"] = std::string(64, 'a'); },
         "current_verified_waiting_definition_required"},
        {"offer eligibility unverified", [](json&, json& f, json&) { f["offers"][0]["eligibility_verified"] = false; },
         "current_verified_waiting_definition_required"},
        {"sent by another NPC", [](json&, json& f, json&) { f["offers"][0]["giver_definition"]["npc_id"] = NPC + 1; },
         "current_offer_sender_and_dialogue_npc_mismatch"},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        json s = k.snapshot();
        json f = k.frame();
        json n = dialogue_node("dialogue.accept");
        c.edit(s, f, n);
        const auto [owner, reasons] = own::quest_action_owner(k.data_root, s, f, n, nullptr);
        if (!c.reason.empty()) {
            EXPECT_TRUE(owner.is_null());
            EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
            continue;
        }
        EXPECT_TRUE(reasons.empty());
        EXPECT_EQ(owner["action"], "accept");
        EXPECT_EQ(owner["waiting_instance_id"], INSTANCE);
        EXPECT_EQ(owner["ownership_scope"], "waiting_instance");
        EXPECT_EQ(owner["accepted_occurrence"], false);
        EXPECT_EQ(owner["quest_name"], "AB_Caitin_GatherableEgg");
        EXPECT_EQ(owner["ownership_basis"], k.rules["ownership_rules"]["accept"]);
        EXPECT_EQ(owner["giver"]["npc_id"], NPC);
        // The earliest of the dialogue's, the autoplay's and the offer's times.
        EXPECT_EQ(owner["observed_at"], "2026-12-16T03:00:00.400000+00:00");
        EXPECT_EQ(owner["process_started_at"], PROCESS_START);
    }
}

TEST(DialogueOwnershipTest, ReportIsOwnedByTheAcceptedOccurrenceAtTheNodesStepAndObjective) {
    DialogueWorld k;
    const std::vector<OwnerCase> cases = {
        {"owned", [](json&, json&, json&) {}, ""},
        {"inactive autoplay", [](json&, json& f, json&) { f["current_autoplay"]["active"] = false; },
         "current_active_server_quest_autoplay_required"},
        {"quest read and frame disagree on the step index",
         [](json&, json& f, json&) { f["quest_state_read"]["current_quest"]["step_index"] = 1; },
         "current_report_accepted_occurrence_required"},
        {"current quest of another instance than the autoplay's",
         [](json&, json& f, json&) { f["current_autoplay"]["target"]["instance_id"] = INSTANCE + 1; },
         "current_accepted_autoplay_occurrence_required"},
        {"autoplay at another step index", [](json&, json& f, json&) { f["current_autoplay"]["target_quest_step_index"] = 1; },
         "current_report_step_objective_mismatch"},
        {"autoplay at another objective", [](json&, json& f, json&) { f["current_autoplay"]["target_quest_objective_index"] = 0; },
         "current_report_step_objective_mismatch"},
        {"condition of another objective",
         [](json& s, json&, json&) { s["replicated"]["play_data"]["conditions"][0]["objective_index"] = 0; },
         "current_report_step_objective_mismatch"},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        json s = k.snapshot(true);
        json f = k.frame();
        json n = dialogue_node("dialogue.report");
        c.edit(s, f, n);
        const auto [owner, reasons] = own::quest_action_owner(k.data_root, s, f, n, nullptr);
        if (!c.reason.empty()) {
            EXPECT_TRUE(owner.is_null());
            EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
            continue;
        }
        EXPECT_TRUE(reasons.empty());
        EXPECT_EQ(owner["action"], "report");
        EXPECT_EQ(owner["accept_time"], 1000);
        EXPECT_EQ(owner["objective_index"], 1);
        EXPECT_EQ(owner["ownership_scope"], "accepted_occurrence");
        EXPECT_EQ(owner["accepted_occurrence"], true);
        EXPECT_FALSE(owner.contains("giver"));
        EXPECT_FALSE(owner.contains("waiting_instance_id"));
        EXPECT_EQ(owner["ownership_basis"], k.rules["ownership_rules"]["report"]);
    }

    // The guard itself, with and without a receipt scoping the occurrence.
    const json report = dialogue_node("dialogue.report");
    EXPECT_TRUE(own::current_report_occurrence(k.frame(), report, nullptr));
    json split = k.frame();
    split["quest_state_read"]["current_quest"]["step_index"] = 1;
    EXPECT_FALSE(own::current_report_occurrence(split, report, nullptr));
    const json scope = {{"quest_id", QUEST}, {"instance_id", INSTANCE}, {"accept_time", 1000}, {"process_started_at", PROCESS_START}};
    EXPECT_TRUE(own::current_report_occurrence(k.frame(), report, {{"planner_receipt", {{"goal_scope", scope}}}}));
    json other = scope;
    other["instance_id"] = INSTANCE + 1;
    EXPECT_FALSE(own::current_report_occurrence(k.frame(), report, {{"goal_scope", other}}));
}

TEST(DialogueOwnershipTest, TheDefinitionContextGivesACandidateScopeAndAlwaysItsSourceGap) {
    DialogueWorld k;
    struct ContextCase {
        std::string name;
        std::string op;
        OwnerEdit edit;
        std::vector<std::string> missing;  // empty: a candidate
    };
    const std::vector<ContextCase> cases = {
        {"accept candidate whatever the autoplay", "dialogue.accept",
         [](json&, json& f, json&) {
             f["current_autoplay"]["active"] = false;
             f["offers"][0]["accept_time"] = 0;
         },
         {}},
        {"report candidate", "dialogue.report", [](json&, json&, json&) {}, {}},
        {"validation reasons", "dialogue.accept", [](json& s, json&, json&) { s["player"]["is_active"] = false; }, {"current_dialogue_not_settled"}},
        {"other client revision", "dialogue.accept", [](json& s, json&, json&) { s["source_version"] = std::string(64, 'b'); },
         {"dialogue_current_client_revision_required"}},
        {"talk node", "dialogue.talk", [](json&, json&, json&) {}, {"accept_or_report_node_required"}},
        {"two quest-naming conditions", "dialogue.accept",
         [&](json& s, json&, json&) {
             for (json* side : {&s["player"], &s["replicated"]}) {
                 (*side)["play_data"]["conditions"].push_back(k.condition("ArbeitReceivingDialogueConditionData", "AB_Duncan_VillageErrands"));
             }
         },
         {"unique_current_definition_constraint_required"}},
        {"two waiting offers", "dialogue.accept",
         [&](json&, json& f, json&) {
             json second = k.offer();
             second["instance_id"] = INSTANCE + 1;
             f["offers"].push_back(second);
         },
         {"unique_current_waiting_definition_required"}},
        {"offer already accepted", "dialogue.accept", [](json&, json& f, json&) { f["offers"][0]["accept_time"] = 5; },
         {"current_verified_waiting_definition_required"}},
        {"sent by another NPC", "dialogue.accept", [](json&, json& f, json&) { f["offers"][0]["giver_definition"]["npc_id"] = 7; },
         {"current_offer_sender_and_dialogue_npc_mismatch"}},
        {"offer of another build", "dialogue.accept",
         [](json&, json& f, json&) { f["offers"][0]["source_version"]["game_assembly_sha256"] = std::string(64, 'c'); },
         {"current_quest_and_dialogue_source_revision_mismatch"}},
        {"report at another objective", "dialogue.report", [](json&, json&, json& n) { n["objective_index"] = 0; },
         {"current_report_accepted_occurrence_required"}},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        json s = k.snapshot(c.op == "dialogue.report");
        json f = k.frame();
        json n = dialogue_node(c.op);
        c.edit(s, f, n);
        const json context = own::observe_definition_context(k.data_root, s, f, n, nullptr);
        EXPECT_EQ(context["action_owner_verified"], false);
        EXPECT_EQ(context["classification"], "A_direct_action_owner_rule_missing");
        if (!c.missing.empty()) {
            EXPECT_TRUE(context["candidate"].is_null());
            EXPECT_EQ(context["missing"], json(c.missing));
            continue;
        }
        EXPECT_EQ(context["missing"], json::array({own::SOURCE_GAP}));
        const json& candidate = context["candidate"];
        EXPECT_EQ(candidate["definition_verified"], true);
        EXPECT_EQ(candidate["action_owner_verified"], false);
        EXPECT_EQ(candidate["offered"], false);
        EXPECT_EQ(candidate["quest_name"], "AB_Caitin_GatherableEgg");
        EXPECT_EQ(candidate["dialogue_id"], 51001);
        EXPECT_EQ(candidate["definition_constraint"], s["replicated"]["play_data"]["conditions"][0]);
        EXPECT_EQ(candidate["observed_at"], "2026-12-16T03:00:00.400000+00:00");
        if (c.op == "dialogue.accept") {
            EXPECT_EQ(candidate["ownership_scope"], "quest_definition_candidate");
            EXPECT_EQ(candidate["waiting_instance_id"], INSTANCE);
        } else {
            EXPECT_EQ(candidate["ownership_scope"], "accepted_occurrence_constraint");
            EXPECT_EQ(candidate["instance_id"], INSTANCE);
            EXPECT_EQ(candidate["step_index"], 0);
        }
    }
}

}  // namespace
}  // namespace torvek2
