#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialogue_kit.hpp"
#include "hud_button_kit.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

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
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { entry::entry_request(TORVEK_BIN_DIR, dialogue_node("objective.inspect"), json::object()); }),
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
        const json request = entry::entry_request(w.data_root, node, w.frame());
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
        EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { entry::entry_request(w.data_root, dialogue_node("dialogue.accept"), frame); }), c.reason);
    }
    json accepted_zero = w.frame();
    accepted_zero["offers"][0]["accept_time"] = 0;
    EXPECT_EQ(entry::entry_request(w.data_root, dialogue_node("dialogue.accept"), accepted_zero)["npc_ids"], json::array({NPC}));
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
    const json request = entry::entry_request(w.data_root, node, talk_frame);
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
        EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { entry::entry_request(w.data_root, node, frame); }), entry::MSG_OCCURRENCE);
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
    const json proof = entry::menu_effect(w.data_root, w.dialogue(), w.frame(), w.node, w.receipt());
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
        EXPECT_TRUE(entry::menu_effect(w.data_root, dialogue, frame, node, receipt).is_null());
    }
    // The expectation may stand on the receipt itself.
    json plain = w.receipt()["planner_receipt"];
    EXPECT_TRUE(entry::menu_effect(w.data_root, w.dialogue(), w.frame(), w.node, plain).is_object());
}

// The HUD shows Talk for the NPC entity of the acceptance's sender: the
// entry observation of that tick, and the frame it was read on.
struct TalkWorld : MenuWorld {
    static constexpr const char* POINTER_AT = "2026-12-16T03:00:00.900000+00:00";
    json tick = [this] {
        json f = frame();
        f.update(json{{"frame_id", "frame-1"},
                      {"window_signature", "sig-1"},
                      {"pid", 4242},
                      {"input_owner", {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", "2026-12-16T03:00:01+00:00"}}},
                      {"viewport", {{"width", 1920}, {"height", 1080}}},
                      {"current_context", {{"safe_rect", {10, 20, 1910, 1060}}}}});
        return f;
    }();
    json typed = [this] {
        json t = testing::hud_button_observation(POINTER_AT, "current rooted HUD action callback and InteractionComponent target",
                                                 std::string(entry::GUARD_KIND));
        t["pointer_semantics"] = {{"hud_action_id", 17}, {"interaction_id", 9}, {"instant_prop_id", 0}, {"entity_key", key}, {"npc_id", NPC}};
        t["source_refs"] = {"data/arbeit-world-object.json#sha256=bb", "data/direct-dialogue-source.json#sha256=cc",
                            "data/direct-dialogue-source.json"};
        t["stage"] = "hud";
        t["entry_request"] = entry::entry_request(data_root, node, tick);
        t["npc_target_proof"] = {{"confirmed", true},
                                 {"source", "current_owned_group_NPC_entity"},
                                 {"target", {{"domain", "NPC"}, {"definition_id", NPC}, {"entity_key", key}}}};
        t["dialogue_snapshot"] = snapshot();
        return t;
    }();
    json dialogue_stage() const { return {{"stage", "dialogue"}, {"dialogue_snapshot", dialogue()}, {"observed_at", dialogue()["observed_at"]}}; }
};

TEST(DirectEntryProposal, TheTalkButtonIsProbedThenClickedAndTheOpenedMenuProvesTheClick) {
    TalkWorld w;
    const json probe_result = entry::build_entry_proposal(w.data_root, w.typed, w.tick, w.node);
    const json& probe = probe_result["action_proposals"][w.node["id"].get<std::string>()];
    ASSERT_TRUE(probe.is_object()) << probe_result.dump();
    EXPECT_EQ(probe["action"]["kind"], "pointer_probe");
    EXPECT_EQ(probe["action"]["role"], entry::TARGET_ID);
    EXPECT_EQ(probe["action"]["safe_rect"], json({10, 20, 1900, 1040}));
    EXPECT_EQ(probe["action"]["safe_rect_format"], "physical-client-xywh");
    const json& context = probe["action"]["probe_context"];
    EXPECT_EQ(context["source_guard_kind"], entry::GUARD_KIND);
    EXPECT_EQ(context["target_id"], entry::TARGET_ID);
    EXPECT_EQ(context["node_id"], w.node["id"]);
    EXPECT_EQ(context["direct_dialogue_entry_request"], json({{"node", w.node}}));
    const json& binding = probe["current_binding"];
    EXPECT_EQ(binding["npc_id"], NPC);
    EXPECT_EQ(binding["entity_key"], w.key);
    EXPECT_EQ(binding["instance_id"], INSTANCE);
    EXPECT_TRUE(binding["accept_time"].is_null());
    EXPECT_EQ(binding["ownership_scope"], "waiting_instance_menu_only");
    for (const char* flag : {"ownership_verified", "entry_only"}) EXPECT_EQ(binding[flag], true) << flag;
    EXPECT_EQ(binding["action_owner_verified"], false);
    EXPECT_FALSE(probe["context"].contains("frame_id"));
    EXPECT_EQ(probe["context"]["input_owner"]["epoch"], "epoch-1");
    EXPECT_EQ(probe_result["entry_observation"], w.typed);
    for (const json& proof : probe_result["ui_effect_proofs"]) EXPECT_NE(proof.value("phase", ""), entry::MENU_OPENED_PHASE);

    // The click after the probe expects the menu of exactly that NPC entity,
    // and the dialogue that opened for it proves the click.
    json typed = w.typed;
    json tick = w.tick;
    testing::observe_hud_probe(typed, tick, probe["action"], "2026-12-16T03:00:02+00:00", "2026-12-16T03:00:01.500000+00:00",
                               "2026-12-16T03:00:01.900000+00:00");
    const json click_result = entry::build_entry_proposal(w.data_root, typed, tick, w.node);
    const json& click = click_result["action_proposals"][w.node["id"].get<std::string>()];
    ASSERT_TRUE(click.is_object()) << click_result.dump();
    EXPECT_EQ(click["action"]["kind"], "pointer_click");
    EXPECT_EQ(click["action"]["point"], probe["action"]["point"]);
    const json& expected = click["expected_effect"];
    EXPECT_EQ(expected["phase"], entry::MENU_OPENED_PHASE);
    EXPECT_EQ(expected["process_started_at"], PROCESS_START);
    EXPECT_EQ(expected["fields"], json({{"dialogue_menu_open", true}, {"dialogue_npc_id", NPC}, {"dialogue_entity_key", w.key}}));
    const json receipt = {{"planner_receipt", {{"session_id", "session-1"}, {"character_id", "77001"}, {"expected_effect", expected}}}};
    EXPECT_TRUE(entry::menu_effect(w.data_root, w.dialogue(), w.frame(), w.node, receipt).is_object());

    const struct {
        const char* name;
        std::function<void(json& typed)> change;
        std::string_view reason;
    } cases[] = {
        {"a dialogue stage", [](json& t) { t["stage"] = "dialogue"; }, entry::MSG_TALK_HUD},
        {"a request of another sender", [](json& t) { t["entry_request"]["npc_ids"] = {NPC + 1}; }, entry::MSG_REQUEST_CHANGED},
        {"an unconfirmed NPC proof", [](json& t) { t["npc_target_proof"]["confirmed"] = false; }, entry::MSG_NPC_PROOF},
        {"a proof of another NPC", [](json& t) { t["npc_target_proof"]["target"]["definition_id"] = NPC + 1; }, entry::MSG_NPC_PROOF},
        {"a prop target", [](json& t) { t["npc_target_proof"]["target"]["domain"] = "InstantProp"; }, entry::MSG_NPC_PROOF},
        {"a proof of another entity",
         [](json& t) { t["npc_target_proof"]["target"]["entity_key"] = world_objects::key_record(world_objects::key_bytes(3, 5)); },
         entry::MSG_NPC_PROOF},
        {"a HUD key without identity", [](json& t) { t["pointer_semantics"]["entity_key"] = nullptr; }, entry::MSG_NPC_PROOF},
    };
    for (const auto& c : cases) {
        json t = w.typed;
        c.change(t);
        EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { entry::build_entry_proposal(w.data_root, t, w.tick, w.node); }), c.reason) << c.name;
    }
    json no_safe = w.tick;
    no_safe.erase("current_context");
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { entry::build_entry_proposal(w.data_root, w.typed, no_safe, w.node); }), entry::MSG_SAFE_RECT);
}

// A session the provider or the guard opened: the process it names and the
// entry observation it answers (or the failure it raises), counted.
class ScriptedEntrySession : public quest_ui_actions::PointerSceneSession, public entry::DirectEntryRead {
public:
    struct Script {
        std::uint32_t pid = 4242;
        std::string started_at = PROCESS_START;
        json observation;
        std::string pending;  // raised as MapReadPending when not empty
        int opened = 0;
        json read_frame;
    };
    explicit ScriptedEntrySession(Script& script) : s_(script) { ++s_.opened; }
    std::uint32_t process_id() const override { return s_.pid; }
    std::string process_started_at() const override { return s_.started_at; }
    json current_layout(const std::string&) override { return json::object(); }
    json attach_current_geometry(json snapshot, const json&) override { return snapshot; }
    void assert_stable() override {}
    std::filesystem::path data_root() const override { return TORVEK_BIN_DIR; }  // the worlds' shipped root
    json current_direct_entry(const json& frame) override {
        s_.read_frame = frame;
        if (!s_.pending.empty()) throw mini_torvek::MapReadPending(s_.pending);
        return s_.observation;
    }

private:
    Script& s_;
};

entry::DirectDialogueEntryProvider::SessionFactory entry_sessions(ScriptedEntrySession::Script& script) {
    return [&script](std::uint32_t) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
        return std::make_unique<ScriptedEntrySession>(script);
    };
}

TEST(DirectDialogueEntryProvider, ReadsTheEntryOnlyWhenNoOtherProposalServesTheNode) {
    TalkWorld w;
    const std::string id = w.node["id"];
    // The tick's frame carries only the capture; the snapshot carries the quest state.
    json frame = w.tick;
    json snapshot = json::object();
    for (const char* key : {"offers", "objective_programs", "current_quest", "quest_state_read", "input_owner"}) {
        snapshot[key] = frame[key];
        frame.erase(key);
    }
    const json window = {{"pid", 4242}};

    ScriptedEntrySession::Script script;
    script.observation = w.typed;
    const json result = entry::DirectDialogueEntryProvider(true, entry_sessions(script))(window, w.node, snapshot, frame);
    EXPECT_EQ(result["missing"], json::array()) << result.dump();
    EXPECT_EQ(result["action_proposals"][id]["action"]["kind"], "pointer_probe");
    EXPECT_EQ(result["entry_observation"], w.typed);
    EXPECT_EQ(result["game_inputs"], 0);
    EXPECT_EQ(script.read_frame["direct_dialogue_entry_node"], w.node);
    EXPECT_EQ(script.read_frame["offers"], snapshot["offers"]);
    EXPECT_FALSE(frame.contains("direct_dialogue_entry_node"));  // the tick's frame is left as it was

    // After the click the dialogue is open: the menu proof for the pending expectation.
    const json pending = w.receipt();
    json waiting = snapshot;
    waiting["pending_input"] = pending;
    waiting["action_proposals"] = {{id, {{"status", "ready"}}}};
    ScriptedEntrySession::Script opened;
    opened.observation = w.dialogue_stage();
    const json proved = entry::DirectDialogueEntryProvider(true, entry_sessions(opened))(window, w.node, waiting, frame);
    ASSERT_EQ(proved["ui_effect_proofs"].size(), 1u) << proved.dump();
    EXPECT_EQ(proved["ui_effect_proofs"][0]["phase"], entry::MENU_OPENED_PHASE);
    EXPECT_EQ(proved["action_proposals"], json::object());
    // An open dialogue nobody waits on proves nothing.
    ScriptedEntrySession::Script unasked;
    unasked.observation = w.dialogue_stage();
    const json idle = entry::DirectDialogueEntryProvider(true, entry_sessions(unasked))(window, w.node, snapshot, frame);
    EXPECT_EQ(idle["ui_effect_proofs"], json::array());
    EXPECT_EQ(idle["entry_observation"]["stage"], "dialogue");

    const json empty = {{"action_proposals", json::object()}, {"ui_effect_proofs", json::array()}, {"missing", json::array()}, {"game_inputs", 0}};
    json served = snapshot;
    served["action_proposals"] = {{id, {{"status", "ready"}}}};
    json disabled = empty;
    disabled["missing"] = json::array({entry::MSG_DISABLED});
    const struct {
        const char* name;
        bool enabled;
        json node;
        json window;
        json snapshot;
        std::function<void(json&)> change_frame;
        std::function<void(ScriptedEntrySession::Script&)> change_script;
        json answer;  // the whole answer, or null to compare `missing` with `reason`
        std::string reason;
        bool opens;
    } cases[] = {
        {"another operation", true, dialogue_node("objective.inspect"), window, snapshot, {}, {}, empty, "", false},
        {"a move to another role", true, [] { json n = dialogue_node("move.target"); n["params"] = {{"role", "report"}}; return n; }(), window,
         snapshot, {}, {}, empty, "", false},
        {"disabled", false, w.node, window, snapshot, {}, {}, disabled, "", false},
        {"a proposal of another observer, no menu awaited", true, w.node, window, served, {}, {}, empty, "", false},
        {"no pid, frame pid -1", true, w.node, json::object(), snapshot, [](json& f) { f["pid"] = -1; }, {}, nullptr,
         std::string(entry::MSG_PID), false},
        {"a reused pid", true, w.node, window, snapshot, {}, [](auto& s) { s.started_at = "2026-12-16T01:00:01+00:00"; }, nullptr,
         std::string(entry::MSG_LIFETIME), true},
        {"the HUD not on Talk", true, w.node, window, snapshot, {}, [](auto& s) { s.pending = "current HUD Talk interaction target not updated"; },
         nullptr, "current HUD Talk interaction target not updated", true},
        {"active state unknown", true, w.node, window, snapshot, {}, [](auto& s) { s.pending = "current dialogue active state unavailable"; },
         nullptr, "current dialogue active state unavailable", true},
    };
    for (const auto& c : cases) {
        ScriptedEntrySession::Script s;
        s.observation = w.typed;
        if (c.change_script) c.change_script(s);
        json f = frame;
        if (c.change_frame) c.change_frame(f);
        const json answer = entry::DirectDialogueEntryProvider(c.enabled, entry_sessions(s))(c.window, c.node, c.snapshot, f);
        if (c.answer.is_null()) {
            EXPECT_EQ(answer["missing"], json::array({c.reason})) << c.name;
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
        EXPECT_EQ(s.opened, c.opens ? 1 : 0) << c.name;
    }
}

TEST(DirectEntryScene, RereadsTheEntryOnlyForItsOwnGuardAndNodeAndWhileNoDialogueOpened) {
    TalkWorld w;
    const json probe = entry::build_entry_proposal(w.data_root, w.typed, w.tick, w.node)["action_proposals"][w.node["id"].get<std::string>()];
    const json binding = probe["action"]["probe_context"];
    ScriptedEntrySession::Script script;
    script.observation = w.typed;
    ScriptedEntrySession session(script);
    const auto [candidate, observation] = entry::direct_dialogue_entry_scene(session, binding, w.tick);
    EXPECT_EQ(candidate, w.typed["candidate"]);
    json rest = w.typed;
    rest.erase("candidate");
    EXPECT_EQ(observation, rest);
    EXPECT_EQ(script.read_frame["direct_dialogue_entry_node"], w.node);

    json other_guard = binding;
    other_guard["source_guard_kind"] = "world-object-interaction";
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { entry::direct_dialogue_entry_scene(session, other_guard, w.tick); }),
              entry::MSG_WRONG_GUARD);
    json other_node = binding;
    other_node["node_id"] = "n-other";
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { entry::direct_dialogue_entry_scene(session, other_node, w.tick); }),
              entry::MSG_NODE_CHANGED);
    script.observation = w.dialogue_stage();
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { entry::direct_dialogue_entry_scene(session, binding, w.tick); }),
              entry::MSG_DIALOGUE_OPENED);
}

}  // namespace
}  // namespace torvek2
