#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialogue_kit.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/world_object_observer.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace entry = direct_dialogue_entry;
using fixtures::error_text;
using testing::DialogueWorld;
using testing::INSTANCE;
using testing::NPC;
using testing::PROCESS_START;
using testing::QUEST;
using testing::dialogue_node;

using FrameEdit = std::function<void(json& frame)>;

TEST(DirectEntryRequest, OnlyDialogueNodesAndTheAcceptanceMoveAreEntries) {
    for (const char* op : {"dialogue.accept", "dialogue.talk", "dialogue.report", "objective.deliver"}) {
        EXPECT_TRUE(entry::entry_node(dialogue_node(op))) << op;
    }
    json move = dialogue_node("move.target");
    EXPECT_FALSE(entry::entry_node(move));
    move["params"] = {{"role", "acceptance"}};
    EXPECT_TRUE(entry::entry_node(move));
    move["params"]["role"] = "report";
    EXPECT_FALSE(entry::entry_node(move));
    EXPECT_FALSE(entry::entry_node(dialogue_node("objective.inspect")));
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { entry::entry_request(dialogue_node("objective.inspect"), json::object()); }),
              entry::MSG_OPERATION);
}

// The acceptance talks to the one sender NPC of the quest's one current
// eligible offer, of the waiting instance only.
TEST(DirectEntryRequest, AnAcceptanceTalksToTheSenderOfTheOneEligibleOffer) {
    DialogueWorld w;
    json move = dialogue_node("move.target");
    move["params"] = {{"role", "acceptance"}};
    for (const json& node : {dialogue_node("dialogue.accept"), move}) {
        SCOPED_TRACE(node["op"].get<std::string>());
        const json request = entry::entry_request(node, w.frame());
        EXPECT_EQ(request["quest_id"], QUEST);
        EXPECT_EQ(request["instance_id"], INSTANCE);
        EXPECT_EQ(request["waiting_instance_id"], INSTANCE);
        EXPECT_EQ(request["node_id"], node["id"]);
        EXPECT_EQ(request["npc_ids"], json::array({NPC}));
        EXPECT_EQ(request["ownership_scope"], "waiting_instance_menu_only");
        EXPECT_EQ(request["accepted_occurrence"], false);
        EXPECT_EQ(request["source_evidence"], w.offer());
        for (const char* absent : {"accept_time", "step_id", "objective_index", "group_targets"}) EXPECT_FALSE(request.contains(absent)) << absent;
    }

    struct Case {
        std::string name;
        FrameEdit edit;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"no offer of the quest", [](json& f) { f["offers"][0]["quest_id"] = QUEST + 1; }, entry::MSG_UNIQUE_OFFER},
        {"two offers", [](json& f) { f["offers"].push_back(f["offers"][0]); }, entry::MSG_UNIQUE_OFFER},
        {"already accepted", [](json& f) { f["offers"][0]["accept_time"] = 5; }, entry::MSG_OFFER_SENDER},
        {"not eligible", [](json& f) { f["offers"][0]["eligible"] = false; }, entry::MSG_OFFER_SENDER},
        {"another source", [](json& f) { f["offers"][0]["source"] = "ui"; }, entry::MSG_OFFER_SENDER},
        {"stale", [](json& f) { f["offers"][0]["observed_at"] = "2026-12-16T02:59:00+00:00"; }, entry::MSG_OFFER_SENDER},
        {"another process", [](json& f) { f["offers"][0]["process_started_at"] = "2026-12-16T00:00:00+00:00"; }, entry::MSG_OFFER_SENDER},
        {"another client build", [](json& f) { f["offers"][0]["source_version"]["metadata_sha256"] = std::string(64, '0'); }, entry::MSG_OFFER_SENDER},
        {"no instance", [](json& f) { f["offers"][0].erase("instance_id"); }, entry::MSG_OFFER_SENDER},
        {"a Boolean sender", [](json& f) { f["offers"][0]["giver_definition"]["npc_id"] = true; }, entry::MSG_OFFER_SENDER},
        {"a sender of another kind", [](json& f) { f["offers"][0]["giver_definition"]["kind"] = "item"; }, entry::MSG_OFFER_SENDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json frame = w.frame();
        c.edit(frame);
        EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { entry::entry_request(dialogue_node("dialogue.accept"), frame); }), c.reason);
    }
    json accepted_zero = w.frame();
    accepted_zero["offers"][0]["accept_time"] = 0;
    EXPECT_EQ(entry::entry_request(dialogue_node("dialogue.accept"), accepted_zero)["npc_ids"], json::array({NPC}));
}

// A talk, report or delivery talks to the NPC its one current objective
// program names by its typed NpcName, within the accepted occurrence.
TEST(DirectEntryRequest, ATalkTalksToTheTypedNpcOfItsOneCurrentProgram) {
    DialogueWorld w;
    const json node = dialogue_node("dialogue.talk");
    // The occurrence test judges the current quest at the snapshot's `now`
    // and the program's step by its index too.
    json talk_frame = w.frame();
    talk_frame["now"] = talk_frame["captured_at"];
    talk_frame["objective_programs"][0]["step_index"] = 0;
    const json request = entry::entry_request(node, talk_frame);
    EXPECT_EQ(request["npc_ids"], json::array({NPC}));
    EXPECT_EQ(request["group_targets"], json::array());
    EXPECT_EQ(request["accepted_occurrence"], true);
    EXPECT_EQ(request["ownership_scope"], "accepted_occurrence_menu_only");
    EXPECT_EQ(request["source_evidence"], talk_frame["objective_programs"][0]);
    const json scope = {{"quest_id", QUEST}, {"instance_id", INSTANCE}, {"accept_time", 1000}, {"step_id", 1}, {"objective_index", 1}};
    for (const auto& [key, value] : scope.items()) EXPECT_EQ(request[key], value) << key;
    EXPECT_FALSE(request.contains("waiting_instance_id"));

    struct Case {
        std::string name;
        FrameEdit edit;
    };
    const std::vector<Case> cases = {
        {"no program", [](json& f) { f["objective_programs"] = json::array(); }},
        {"two programs", [](json& f) { f["objective_programs"].push_back(f["objective_programs"][0]); }},
        {"not owner verified", [](json& f) { f["objective_programs"][0]["owner_verified"] = false; }},
        {"stale", [](json& f) { f["objective_programs"][0]["observed_at"] = "2026-12-16T02:59:00+00:00"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json frame = talk_frame;
        c.edit(frame);
        EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { entry::entry_request(node, frame); }), entry::MSG_OCCURRENCE);
    }
}

// The menu of the expected NPC entity opened after the click: the proof
// names the menu only, never an accepted or completed quest.
struct MenuWorld : DialogueWorld {
    json key = world_objects::key_record(world_objects::key_bytes(3, 3 * 65536 + 7));
    json node = dialogue_node("dialogue.accept");

    json dialogue() const {
        json s = snapshot();
        s["player"]["target_entity_key"] = key;
        s["player"]["target_object_id"] = 4401;
        s["replicated"]["target_object_id"] = 4401;
        return s;
    }
    json receipt() const {
        return {{"planner_receipt",
                 {{"session_id", "session-1"},
                  {"character_id", "77001"},
                  {"expected_effect",
                   {{"quest_id", QUEST},
                    {"instance_id", INSTANCE},
                    {"accept_time", nullptr},
                    {"step_id", nullptr},
                    {"objective_index", nullptr},
                    {"node_id", node["id"]},
                    {"kind", "ui_state"},
                    {"phase", entry::MENU_OPENED_PHASE},
                    {"process_started_at", PROCESS_START},
                    {"source_revision", "hud-1"},
                    {"fields", {{"dialogue_menu_open", true}, {"dialogue_npc_id", NPC}, {"dialogue_entity_key", key}}}}}}}};
    }
};

TEST(DirectEntryMenuEffect, AProofOnlyForTheMenuOfTheExpectedNpcEntity) {
    MenuWorld w;
    const json proof = entry::menu_effect(w.dialogue(), w.frame(), w.node, w.receipt());
    ASSERT_TRUE(proof.is_object());
    EXPECT_EQ(proof["phase"], entry::MENU_OPENED_PHASE);
    EXPECT_EQ(proof["fields"], w.receipt()["planner_receipt"]["expected_effect"]["fields"]);
    EXPECT_EQ(proof["source"], entry::MENU_OPENED_SOURCE);
    EXPECT_EQ(proof["observed_at"], w.dialogue()["observed_at"]);
    EXPECT_EQ(proof["session_id"], "session-1");
    for (const char* flag : {"confirmed", "owner_verified"}) EXPECT_EQ(proof[flag], true) << flag;
    for (const char* flag : {"quest_completion_inferred", "quest_accepted_inferred", "action_owner_verified"}) EXPECT_EQ(proof[flag], false) << flag;
    EXPECT_EQ(proof["source_revision"], "hud-1");

    using Edit = std::function<void(json& dialogue, json& frame, json& node, json& receipt)>;
    struct Case {
        std::string name;
        Edit edit;
    };
    const std::vector<Case> cases = {
        {"another NPC", [](json& d, json&, json&, json&) { d["player"]["current_npc_id"] = NPC + 1; }},
        {"another entity", [](json& d, json&, json&, json&) {
             d["player"]["target_entity_key"] = world_objects::key_record(world_objects::key_bytes(3, 5));
         }},
        {"no target object", [](json& d, json&, json&, json&) { d["player"].erase("target_object_id"); }},
        {"another target object", [](json& d, json&, json&, json&) { d["replicated"]["target_object_id"] = 4402; }},
        {"a dialogue read too early", [](json& d, json&, json&, json&) { d["observed_at"] = "2026-12-16T02:59:00+00:00"; }},
        {"another phase", [](json&, json&, json&, json& r) { r["planner_receipt"]["expected_effect"]["phase"] = "dialogue_selection_progress"; }},
        {"another node", [](json&, json&, json& n, json&) { n["id"] = "n-other"; }},
        {"another instance", [](json&, json&, json&, json& r) { r["planner_receipt"]["expected_effect"]["instance_id"] = INSTANCE + 1; }},
        {"another session", [](json&, json&, json&, json& r) { r["planner_receipt"]["session_id"] = "session-2"; }},
        {"another process", [](json&, json&, json&, json& r) {
             r["planner_receipt"]["expected_effect"]["process_started_at"] = "2026-12-16T00:00:00+00:00";
         }},
        {"no current offer", [](json&, json& f, json&, json&) { f["offers"] = json::array(); }},
        {"no receipt", [](json&, json&, json&, json& r) { r = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json dialogue = w.dialogue();
        json frame = w.frame();
        json node = w.node;
        json receipt = w.receipt();
        c.edit(dialogue, frame, node, receipt);
        EXPECT_TRUE(entry::menu_effect(dialogue, frame, node, receipt).is_null());
    }
    // The expectation may stand on the receipt itself.
    json plain = w.receipt()["planner_receipt"];
    EXPECT_TRUE(entry::menu_effect(w.dialogue(), w.frame(), w.node, plain).is_object());
}

}  // namespace
}  // namespace torvek2
