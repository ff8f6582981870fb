#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "dialogue_kit.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/dialogue_scene.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/observers/direct_dialogue_operands.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/ui/quest_map_kit.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_observer.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

json request() {
    return {{"node_id", "q1/accept"},
            {"quest_id", 1},
            {"operation", "dialogue.accept"},
            {"target_id", "dialogue.accept"},
            {"session_id", "s"},
            {"character_id", "c"},
            {"process_started_at", "p"},
            {"source_revision", "r"},
            {"transaction_id", "t"},
            {"client_source_version", "v"},
            {"current_dialogue_input_owned", true},
            {"quest_effect_owner_verified", false},
            {"observed_at", "2026-05-01T00:00:00Z"},
            {"expected_effect", "accepted"},
            {"before_scope", {{"quest_id", 1}, {"instance_id", 5}, {"observed_at", "x"}}},
            {"transaction", {{"dialogue_id", 9}, {"npc_id", 3}, {"program_structure", {1, 2}}, {"action_structure", {{"type", "Accept"}}}}}};
}

TEST(RequestIdentity, NamesOneTransactionWithoutObservationTimes) {
    const json identity = request_identity(request());
    EXPECT_EQ(identity["transaction_id"], "t");
    EXPECT_FALSE(identity.contains("observed_at"));
    EXPECT_FALSE(identity.contains("expected_effect"));
    EXPECT_EQ(identity["before_scope"], json({{"quest_id", 1}, {"instance_id", 5}}));
    EXPECT_FALSE(identity["transaction"].contains("program_structure"));
    EXPECT_EQ(identity["transaction"]["action_structure"]["type"], "Accept");
    EXPECT_FALSE(identity.contains("before_objective"));

    json later = request();
    later["observed_at"] = "2026-05-01T00:00:09Z";
    later["transaction"]["program_structure"] = {3};
    EXPECT_EQ(request_identity(later), identity);
    json other = request();
    other["transaction"]["npc_id"] = 4;
    EXPECT_NE(request_identity(other), identity);
}

TEST(RequestIdentity, RefusesBindingsThatAreNotOwnedOrComplete) {
    const auto changed = [](const std::function<void(json&)>& f) {
        json r = request();
        f(r);
        return r;
    };
    const struct {
        json binding;
        const char* message;
    } cases[] = {
        {json::array(), "current direct dialogue request binding required"},
        {changed([](json& r) { r["transaction_id"] = ""; }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r["before_scope"] = json::object(); }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r["current_dialogue_input_owned"] = 1; }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r["quest_effect_owner_verified"] = true; }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r.erase("client_source_version"); }), "direct dialogue request identity incomplete"},
        {changed([](json& r) { r["target_id"] = nullptr; }), "direct dialogue request identity incomplete"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtures::error_text([&] { request_identity(c.binding); }), c.message) << c.binding;
}

TEST(DirectRequestSemantics, TheLayoutPointerSemanticsCarryTheRequestIdentity) {
    json snapshot = {{"details", {{"dialogue_context", {{"prompt_type", 3}}}}}};
    bind_direct_request_semantics(snapshot, request());
    EXPECT_EQ(snapshot["pointer_semantics"]["dialogue_context"], json({{"prompt_type", 3}}));
    EXPECT_EQ(snapshot["pointer_semantics"]["direct_dialogue_request"], request_identity(request()));
    // Own semantics are kept over the details; an unowned request changes nothing.
    json own = {{"pointer_semantics", {{"action_kind", "pointer_click"}}}, {"details", {{"x", 1}}}};
    bind_direct_request_semantics(own, request());
    EXPECT_FALSE(own["pointer_semantics"].contains("x"));
    EXPECT_EQ(own["pointer_semantics"]["action_kind"], "pointer_click");
    json kept = own;
    json unowned = request();
    unowned["quest_effect_owner_verified"] = true;
    EXPECT_THROW(bind_direct_request_semantics(kept, unowned), std::invalid_argument);
    EXPECT_EQ(kept, own);
    json bare = json::object();
    EXPECT_EQ(bind_direct_request_semantics(bare, request())["pointer_semantics"].size(), 1u);
}

// A probe of the request sent at 00:04, its cache read at 00:04.5 still as
// it was before the probe, and the frame captured at 00:05.
struct ProbeWaitWorld {
    json req = [] {
        json r = request();
        r["observed_at"] = "2026-05-01T00:00:04.600000+00:00";
        return r;
    }();
    json cache = {{"handle", 11}, {"cache_pointer", 22}, {"position", {640, 360}}, {"update_time", 7.5}};
    json snapshot = {{"details", {{"window", 1}}}, {"pointer_semantics", {{"action_kind", "pointer_click"}}}, {"source_hash", "ui-payload-1"}};
    json candidate = {{"target_id", "dialogue.accept"}, {"ui_pointer", 4}, {"control_pointer", 5}, {"root_object_pointer", 6},
                      {"button_pointer", 7}, {"model_event_id", 0}, {"window_id", 41}, {"index", 0}, {"target_native_game_object", 8},
                      {"rect_client", {600, 340, 80, 40}},
                      {"pointer_state", {{"observed_at", "2026-05-01T00:00:04.500000+00:00"}, {"source", "pointer cache"},
                                         {"source_hashes", {"h1"}}, {"caches", {cache}}}},
                      {"native_geometry_proof", {{"confirmed", true}, {"transform_verified", true}, {"active_hierarchy_verified", true},
                                                 {"source_revision_verified", true}, {"frame_id", "f1"}, {"window_signature", "w1"}}}};
    json frame = {{"captured_at", "2026-05-01T00:00:05+00:00"}, {"session_id", "s"}, {"character_id", "c"}, {"process_started_at", "p"},
                  {"frame_id", "f1"}, {"window_signature", "w1"},
                  {"input_owner", {{"continuous", true}, {"epoch", "e1"}, {"observed_at", "2026-05-01T00:00:04.800000+00:00"}}}};
    json node = {{"id", "q1/accept"}, {"quest_id", 1}, {"op", "dialogue.accept"}};

    json probe_context() const {
        return {{"source_guard_kind", DIRECT_DIALOGUE_GUARD_KIND}, {"request_binding", req}, {"target_id", "dialogue.accept"},
                {"scene_signature", quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, candidate, snapshot)},
                {"source_revision", quest_ui_actions::detail::producer_revision(TORVEK_BIN_DIR, snapshot)}, {"input_epoch", "e1"},
                {"window_signature", "w1"}, {"pointer_handle", 11}, {"pointer_cache", 22}, {"before_position", {640, 360}},
                {"before_update_time", 7.5}, {"before_results_hash", quest_ui_actions::detail::digest(cache)}};
    }
    json pending(const std::string& kind = "pointer_probe", const std::string& status = "sent_unconfirmed") const {
        json receipt = {{"phase", PROBE_PHASE}, {"dispatch_state", "sent_unconfirmed"}, {"request_binding", req}, {"node_id", "q1/accept"}};
        return fixtures::quest_core::pending_pointer_input(
            receipt, json::array({fixtures::quest_core::pointer_receipt_row(kind, probe_context(), "2026-05-01T00:00:04+00:00", status)}));
    }
    json wait(const json& p) const { return direct_dialogue_probe_wait(TORVEK_BIN_DIR, candidate, snapshot, frame, node, req, p); }
};

TEST(DirectDialogueProbeWait, OnlyTheOneSentProbeOfThisRequestWithAnUnmovedCacheMayWait) {
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const ProbeWaitWorld w;
    const json record = w.wait(w.pending());
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["kind"], PROBE_WAIT_KIND);
    EXPECT_EQ(record["request_identity"], request_identity(w.req));
    EXPECT_EQ(record["probe_operation_id"], "run:node:3:probe");
    EXPECT_EQ(record["operation_id"], "run:node:3");
    EXPECT_EQ(record["receipt_fingerprint"], quest_ui_actions::detail::digest(w.pending()["planner_receipt"]));
    EXPECT_EQ(record["source_refs"], json({"h1"}));
    EXPECT_EQ(record["input_effect_confirmed"], false);
    EXPECT_EQ(record["quest_effect_owner_verified"], false);

    using Edit = std::function<void(ProbeWaitWorld&, json& pending)>;
    const std::vector<std::pair<std::string, Edit>> refused = {
        {"dry run", [](ProbeWaitWorld& v, json& p) { p = v.pending("pointer_probe", "dry_run"); }},
        {"receipt dispatch state dry_run", [](ProbeWaitWorld&, json& p) { p["planner_receipt"]["dispatch_state"] = "dry_run"; }},
        {"pending not sent_unconfirmed", [](ProbeWaitWorld&, json& p) { p["status"] = "confirmed"; }},
        {"two rows", [](ProbeWaitWorld&, json& p) { p["input_receipt"]["receipts"].push_back(p["input_receipt"]["receipts"][0]); }},
        {"a click, not a probe", [](ProbeWaitWorld& v, json& p) { p = v.pending("pointer_click"); }},
        {"cache read at the dispatch instant", [](ProbeWaitWorld& v, json& p) {
             v.candidate["pointer_state"]["observed_at"] = "2026-05-01T00:00:04+00:00";
             p = v.pending();
         }},
        {"cache already at the probe point", [](ProbeWaitWorld& v, json& p) {
             v.candidate["pointer_state"]["caches"][0]["position"] = {700, 400};
             p = v.pending();
         }},
        {"cache updated since the probe", [](ProbeWaitWorld& v, json& p) {
             v.candidate["pointer_state"]["caches"][0]["update_time"] = 8.0;
             p = v.pending();
         }},
        {"another request was probed", [](ProbeWaitWorld& v, json& p) {
             p = v.pending();
             v.req["transaction_id"] = "t2";
         }},
        {"another input owner epoch", [](ProbeWaitWorld& v, json&) { v.frame["input_owner"]["epoch"] = "e2"; }},
        {"another character", [](ProbeWaitWorld& v, json&) { v.frame["character_id"] = "d"; }},
        {"geometry of another frame", [](ProbeWaitWorld& v, json&) { v.candidate["native_geometry_proof"]["frame_id"] = "f0"; }},
        {"another guard family", [](ProbeWaitWorld&, json& p) {
             p["input_receipt"]["receipts"][0]["command"]["probe_context"]["source_guard_kind"] = "quest-ui";
         }},
        {"a malformed receipt", [](ProbeWaitWorld&, json& p) { p["input_receipt"]["receipts"][0]["dispatch_finished_at"] = 5; }},
    };
    for (const auto& [name, edit] : refused) {
        ProbeWaitWorld v;
        json p = v.pending();
        edit(v, p);
        EXPECT_TRUE(v.wait(p).is_null()) << name;
    }
}

// The recheck's reads as a script: each dialogue read takes the next
// dialogue (the last one repeats), the layout read gives `layout`, and a
// hook may change the world between the reads.
class ScriptedScene final : public DirectDialogueScene {
public:
    std::deque<json> dialogues;
    json layout;
    std::function<void(ScriptedScene&)> after_first_dialogue;
    int dialogue_reads = 0, layout_reads = 0, stability_checks = 0;
    bool changed = false;
    json last_dialogue;  // held until the next dialogue read, as a session holds it

    std::uint32_t process_id() const override { return 4242; }
    std::string process_started_at() const override { return testing::PROCESS_START; }
    std::filesystem::path data_root() const override { return TORVEK_BIN_DIR; }
    const json& current_request_dialogue() override {
        ++dialogue_reads;
        last_dialogue = dialogues.front();
        if (dialogues.size() > 1) dialogues.pop_front();
        if (dialogue_reads == 1 && after_first_dialogue) after_first_dialogue(*this);
        return last_dialogue;
    }
    json current_layout(const std::string& target) override {
        ++layout_reads;
        json l = layout;
        l["target_id"] = target;
        return l;
    }
    json attach_current_geometry(json snapshot, const json&) override { return snapshot; }
    void assert_stable() override {
        ++stability_checks;
        if (changed) throw mini_torvek::MapReadPending("Current quest UI changed during read");
    }
};

// An accept dialogue of the shipped world on screen: the dialogue, the
// layout of its two keyword buttons (affirmative: event 0, control 0x500),
// the request the source UI observer built from them, the probe context
// that carries it and the frame of the tick.
struct RecheckWorld : testing::RequestWorld {
    json node = testing::dialogue_node("dialogue.accept");
    json layout = {
        {"target_id", "dialogue.accept"},
        {"layout_stable", true},
        {"source_hash", "ui-payload-1"},
        {"details",
         {{"dialogue_context", RequestWorld::ui()["layout_snapshot"]["details"]["dialogue_context"]},
          {"model",
           {{"rows",
             {{{"element_id", 2},
               {"values", {{"keywordId", "kw.yes"}, {"displayName", "수락"}, {"isEnable", true}, {"onClickEvent", {{"event_present", true}, {"event_id", 0}}}}}},
              {{"element_id", 3},
               {"values", {{"keywordId", "kw.no"}, {"displayName", "거절"}, {"isEnable", true}, {"onClickEvent", {{"event_present", true}, {"event_id", 1}}}}}}}}}}}},
        {"candidates",
         {{{"tag", "DialogueKeywordButton"}, {"name", nullptr}, {"index", 0}, {"control_pointer", 0x500}, {"root_object_pointer", 0x600}, {"model_event_id", 0}},
          {{"tag", "DialogueKeywordButton"}, {"name", nullptr}, {"index", 1}, {"control_pointer", 0x510}, {"root_object_pointer", 0x600}, {"model_event_id", 1}}}}};
    json tick = frame();
    json request;
    json binding;

    RecheckWorld() {
        tick["frame_id"] = "f7";
        const json ui = ui_observer::bind_named_dialogue(data_root, {{"layout_snapshot", layout}, {"bindings", json::object()}}, node, json::object());
        request = direct_dialogue_request::build_direct_dialogue_request(data_root, dialogue(), tick, node, ui, nullptr)["request_binding"];
        tick["direct_dialogue_request_node"] = node;
        tick["direct_dialogue_request_ui"] = RequestWorld::ui();  // the wrapper the observer kept; its bindings are stale by now
        binding = {{"source_guard_kind", DIRECT_DIALOGUE_GUARD_KIND}, {"request_binding", request}, {"target_id", "dialogue.accept"},
                   {"control_pointer", 0x500}, {"root_object_pointer", 0x600}, {"model_event_id", 0}, {"target_index", 0}};
    }
    ScriptedScene scene() const {
        ScriptedScene s;
        s.dialogues = {dialogue()};
        s.layout = layout;
        return s;
    }
};

TEST(DirectDialogueRequestScene, TheRereadSceneIsTheBoundControlWithTheRequestInItsSemantics) {
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const RecheckWorld w;
    ASSERT_TRUE(w.request.is_object());
    ScriptedScene s = w.scene();
    const auto [candidate, snapshot] = direct_dialogue_request_scene(s, w.binding, w.tick);
    EXPECT_EQ((*candidate)["control_pointer"], 0x500);
    EXPECT_EQ((*snapshot)["pointer_semantics"]["direct_dialogue_request"], request_identity(w.request));
    EXPECT_EQ((*snapshot)["pointer_semantics"]["dialogue_context"], w.layout["details"]["dialogue_context"]);
    // Dialogue, layout, dialogue again, then one check over all of it.
    EXPECT_EQ(s.dialogue_reads, 2);
    EXPECT_EQ(s.layout_reads, 1);
    EXPECT_EQ(s.stability_checks, 1);
}

TEST(DirectDialogueRequestScene, ABindingOrFrameThatNoLongerNamesTheRequestIsRefusedBeforeAnyRead) {
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    using Edit = std::function<void(RecheckWorld&)>;
    const std::vector<std::tuple<std::string, Edit, std::string_view>> cases = {
        {"another guard family", [](RecheckWorld& w) { w.binding["source_guard_kind"] = "quest-ui"; }, MSG_WRONG_GUARD_FAMILY},
        {"owner already verified", [](RecheckWorld& w) { w.binding["request_binding"]["quest_effect_owner_verified"] = true; },
         MSG_REQUEST_OWNERSHIP_INCOMPLETE},
        {"no client source version", [](RecheckWorld& w) { w.binding["request_binding"].erase("client_source_version"); },
         MSG_REQUEST_IDENTITY_INCOMPLETE},
        {"another node", [](RecheckWorld& w) { w.tick["direct_dialogue_request_node"]["id"] = "n-other"; }, MSG_NODE_CHANGED},
        {"another operation", [](RecheckWorld& w) { w.tick["direct_dialogue_request_node"]["op"] = "dialogue.report"; }, MSG_OPERATION_CHANGED},
        {"another character", [](RecheckWorld& w) { w.tick["character_id"] = "77002"; }, MSG_INPUT_OWNER_CHANGED},
        {"another process start", [](RecheckWorld& w) { w.tick["process_started_at"] = "2026-12-16T02:00:00+00:00"; }, MSG_INPUT_OWNER_CHANGED},
        {"no layout wrapper", [](RecheckWorld& w) { w.tick.erase("direct_dialogue_request_ui"); }, MSG_LAYOUT_WRAPPER_REQUIRED},
        {"a talk target", [](RecheckWorld& w) { w.binding["target_id"] = "dialogue.talk"; }, MSG_TARGET_UNSUPPORTED},
        {"a report target for an accept request", [](RecheckWorld& w) { w.binding["target_id"] = "dialogue.report"; }, MSG_TARGET_UNSUPPORTED},
    };
    for (const auto& [name, edit, message] : cases) {
        RecheckWorld w;
        edit(w);
        ScriptedScene s = w.scene();
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { direct_dialogue_request_scene(s, w.binding, w.tick); }), message) << name;
        EXPECT_EQ(s.dialogue_reads + s.layout_reads, 0) << name;
    }
}

TEST(DirectDialogueRequestScene, ADialogueOrControlThatMovedOnMeansObserveAgain) {
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const auto advanced = [](const RecheckWorld& w) {
        json d = w.dialogue();
        d["replicated"]["prompt_index"] = 2;
        return d;
    };
    using Edit = std::function<void(RecheckWorld&, ScriptedScene&)>;
    const std::vector<std::tuple<std::string, Edit, std::string_view>> cases = {
        {"prompt advanced before the layout read", [&](RecheckWorld& w, ScriptedScene& s) { s.dialogues = {advanced(w)}; },
         MSG_REQUEST_CHANGED_BEFORE_INPUT},
        {"prompt advanced between the layout read and the second dialogue read",
         [&](RecheckWorld& w, ScriptedScene& s) { s.dialogues = {w.dialogue(), advanced(w)}; }, MSG_REQUEST_CHANGED_BEFORE_INPUT},
        {"the affirmative button left the layout",
         [](RecheckWorld&, ScriptedScene& s) { s.layout["details"]["model"]["rows"].erase(0); }, MSG_REQUEST_CHANGED_BEFORE_INPUT},
        {"another selection is pending in the game",
         [](RecheckWorld& w, ScriptedScene& s) {
             json d = w.dialogue();
             d["request_component"]["action_requested_index"] = 0;
             s.dialogues = {w.dialogue(), d};
         },
         MSG_REQUEST_CHANGED_BEFORE_INPUT},
        {"two controls with the bound identity",
         [](RecheckWorld&, ScriptedScene& s) {
             json twin = s.layout["candidates"][0];
             twin["tag"] = "other";
             s.layout["candidates"].push_back(twin);
         },
         MSG_CONTROL_NOT_UNIQUE},
        {"the bound control was rebuilt", [](RecheckWorld&, ScriptedScene& s) { s.layout["candidates"][0]["control_pointer"] = 0x520; },
         MSG_CONTROL_NOT_UNIQUE},
        // The control's own callback is another event than the selection's
        // index, while its descriptor still names the selection.
        {"the control calls another event",
         [](RecheckWorld& w, ScriptedScene& s) {
             s.layout["candidates"][0]["model_event_id"] = 4;
             s.layout["candidates"][0]["name"] = "kw.yes";
             w.binding["model_event_id"] = 4;
         },
         MSG_CALLBACK_NOT_SELECTION},
        {"a byte changed before the final check", [](RecheckWorld&, ScriptedScene& s) { s.changed = true; },
         "Current quest UI changed during read"},
    };
    for (const auto& [name, edit, message] : cases) {
        RecheckWorld w;
        ScriptedScene s = w.scene();
        edit(w, s);
        EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { direct_dialogue_request_scene(s, w.binding, w.tick); }), message)
            << name;
    }
}

// The family's guard runs the shared pointer guard on a direct dialogue
// session of the bound process and this recheck.
TEST(DirectDialogueRequestGuard, ARequestProbeIsGuardedByTheRecheckOnAFreshSession) {
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    RecheckWorld w;
    const json cache = {{"handle", 11}, {"cache_pointer", 22}, {"position", {640, 360}}, {"update_time", 7.5}};
    w.layout["pointer_state"] = {{"observed_at", "2026-12-16T03:00:00.900000+00:00"}, {"source_hashes", {"h1"}}, {"caches", {cache}}};
    for (json& c : w.layout["candidates"]) {
        c.update(json{{"ui_pointer", 0x400}, {"button_pointer", c["control_pointer"].get<int>() + 8}, {"window_id", 41},
                      {"target_native_game_object", c["control_pointer"].get<int>() + 16}, {"rect_client", {600, 340, 80, 40}}});
    }
    json bound = w.layout;
    bind_direct_request_semantics(bound, w.request);
    w.binding.update(json{{"window_signature", "w1"}, {"input_epoch", "e1"}, {"pointer_handle", 11}, {"pointer_cache", 22},
                          {"before_results_hash", quest_ui_actions::detail::digest(cache)},
                          {"scene_signature", quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, bound["candidates"][0], bound)}});
    w.tick.update(json{{"window_signature", "w1"}, {"input_owner", {{"epoch", "e1"}}}, {"pid", 4242}});
    int opened = 0;
    int dialogue_reads = 0;
    DirectDialogueSessionFactory sessions = [&](std::uint32_t pid) -> std::unique_ptr<DirectDialogueScene> {
        ++opened;
        EXPECT_EQ(pid, 4242u);
        auto s = std::make_unique<ScriptedScene>(w.scene());
        s->after_first_dialogue = [&](ScriptedScene& read) { dialogue_reads += read.dialogue_reads; };
        return s;
    };
    const quest_ui_actions::PointerGuard guard = make_direct_dialogue_request_guard([&w] { return LatestFrame::of(w.tick); }, sessions);
    EXPECT_EQ(opened, 0);  // building opens nothing
    const InputContext context = fixtures::quest_ui::guard_context(4242);
    const SceneObservation result = guard(w.binding, context, "pointer_probe");
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.scene_signature, w.binding["scene_signature"]);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(dialogue_reads, 1);

    // A request whose prompt moved on is not probed.
    w.binding["scene_signature"] = "stale";
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { guard(w.binding, context, "pointer_probe"); }), quest_ui_actions::MSG_SCENE_CHANGED);
}

// The synthetic client with the quest character and its dialogue, in the
// kit's memory image.
fixtures::DialogueScene dialogue_scene(mini_torvek::testing::MemoryKit& k) {
    fixtures::write_synthetic_client(k.client.root);
    fixtures::write_text(k.client.qdbl_preload(), fixtures::synthetic_qdbl_preload());
    fixtures::CharacterScene character = fixtures::build_character_scene(k.b, k.client, testing::quest_character());
    fixtures::build_map_scene(k.b, character, testing::quest_map());
    return fixtures::build_dialogue_scene(k.b, character);
}

// The production session on the fixture game process, through the real
// platform layer: each dialogue read is one whole read of the character's
// own dialogue, and its ranges stay in the session's final check, so a
// prompt that advanced between two reads refuses the input.
TEST(DirectDialogueInputSession, DialogueReadsOnTheGameProcessStayInTheSessionsFinalCheck) {
    mini_torvek::testing::MemoryKit k;
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const fixtures::DialogueScene scene = dialogue_scene(k);
    fixtures::FixtureGame game(k.image, k.client.root);
    const std::string started = mini_torvek::Reader(game.pid()).started_at_text();

    const std::unique_ptr<DirectDialogueScene> session = direct_dialogue_session_factory(testing::shipped_sources())(game.pid());
    EXPECT_EQ(session->process_id(), game.pid());
    EXPECT_EQ(session->process_started_at(), started);
    const json first = session->current_request_dialogue();
    EXPECT_EQ(first["stable"], true);
    EXPECT_EQ(first["present"], true);
    EXPECT_EQ(first["replicated"]["prompt_index"], 1);
    EXPECT_EQ(first["request_component"]["action_requested_index"], -1);
    EXPECT_NO_THROW(session->assert_stable());

    // The prompt advances after the first read: the second read sees it,
    // and the first read's ranges refuse at the final check.
    game.write(fixtures::prompt_index_address(scene), std::string("\x02\x00\x00\x00", 4));
    const json second = session->current_request_dialogue();
    EXPECT_EQ(second["replicated"]["prompt_index"], 2);
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { session->assert_stable(); }), quest_ui_actions::MSG_QUEST_UI_CHANGED);

    // The family's guard opens that session on the bound process, proves
    // its start, and only then rechecks the binding.
    json req = request();
    req["process_started_at"] = started;
    json frame = {{"pid", game.pid()}, {"window_signature", "w1"}, {"input_owner", {{"epoch", "e1"}}}, {"session_id", "s"},
                  {"character_id", "c"}, {"direct_dialogue_request_node", {{"id", "q1/accept"}, {"quest_id", 1}, {"op", "dialogue.accept"}}},
                  {"direct_dialogue_request_ui", json::object()}};
    const json binding = {{"source_guard_kind", DIRECT_DIALOGUE_GUARD_KIND}, {"request_binding", req}, {"target_id", "dialogue.talk"},
                          {"window_signature", "w1"}, {"input_epoch", "e1"}};
    const InputContext context = fixtures::quest_ui::guard_context(game.pid());
    const quest_ui_actions::PointerGuard guard =
        make_direct_dialogue_request_guard([&frame] { return LatestFrame::of(frame); }, direct_dialogue_session_factory(testing::shipped_sources()));
    for (const auto& [start, message] : std::vector<std::pair<std::string, std::string_view>>{
             {"2001-01-01T00:00:00.000000+00:00", quest_ui_actions::MSG_REUSED_PID},
             {started, MSG_TARGET_UNSUPPORTED},
         }) {
        frame["process_started_at"] = start;
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { guard(binding, context, "pointer_probe"); }), message) << start;
    }
}

// The dialogue reads of a recheck stand on the input session's own open
// reader: the process is opened once, and every read's ranges stay in the
// session's final check.
TEST(DirectDialogueInputSession, TheRechecksDialogueReadsOpenNoProcessOfTheirOwn) {
    mini_torvek::testing::MemoryKit k;
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const fixtures::DialogueScene scene = dialogue_scene(k);
    fixtures::FixtureGame game(k.image, k.client.root);

    int opened = 0;
    const mini_torvek::ReaderFactory counted = [&opened](std::uint32_t pid, std::stop_token stop) {
        ++opened;
        return std::make_unique<mini_torvek::Reader>(pid, std::move(stop), mini_torvek::ReaderVariant::Extended);
    };
    DirectDialogueInputSession session(game.pid(), {}, counted, testing::shipped_sources());
    const json first = session.current_request_dialogue();
    const json second = session.current_request_dialogue();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(first["replicated"], second["replicated"]);
    EXPECT_EQ(first["player"], second["player"]);
    EXPECT_NO_THROW(session.assert_stable());

    // The prompt advances: a third read on the same reader sees it, and the
    // earlier reads' ranges refuse at the final check.
    game.write(fixtures::prompt_index_address(scene), std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(session.current_request_dialogue()["replicated"]["prompt_index"], 2);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { session.assert_stable(); }), quest_ui_actions::MSG_QUEST_UI_CHANGED);
}

// The production factory keeps the process it opened last and makes the
// next session over it, reading only the identity class slots to prove the
// open again; anything an open checks that moved since (the process ended
// and its pid may name another, a client file or document rewritten, the
// identity class slots changed) opens afresh, with a fresh open's result,
// and so does a second session while the first is held.
TEST(DirectDialogueSessionFactory, AKeptOpenProcessServesTheNextSessionWhileEveryOpenCheckHolds) {
    struct World {
        mini_torvek::testing::MemoryKit k;
        std::filesystem::path root = k.dir / "root";
        paths::RootSourceScope scope{[this] { return root; }};
        World() {
            dialogue_scene(k);
            fixtures::write_text(k.client.exe(), "synthetic game executable");
            std::filesystem::create_directories(root);
            std::filesystem::copy(std::filesystem::path(TORVEK_BIN_DIR) / "data", root / "data", std::filesystem::copy_options::recursive);
        }
        // Either the process's start time as a session gives it, or the error.
        std::string outcome(const DirectDialogueSessionFactory& sessions) {
            try {
                const std::unique_ptr<DirectDialogueScene> session = sessions(k.image.pid);
                EXPECT_EQ(session->current_request_dialogue()["present"], true);
                return session->process_started_at();
            } catch (const std::exception& e) {
                return e.what();
            }
        }
        void rewrite(const std::filesystem::path& file, const std::string& tail) { fixtures::write_text(file, base::read_file(file) + tail); }
        // The kit's process calls, opening on the world's own data root.
        mini_torvek::ReadSources sources() {
            mini_torvek::ReadSources s = k.sources();
            s.data_root = root;
            return s;
        }
    };
    {
        World w;
        const DirectDialogueSessionFactory sessions = direct_dialogue_session_factory(w.sources());
        const std::string started = w.outcome(sessions);
        const std::size_t opens = w.k.fake.opens();
        const std::size_t calls = w.k.fake.read_calls();
        const std::unique_ptr<DirectDialogueScene> kept = sessions(w.k.image.pid);
        EXPECT_EQ(w.k.fake.opens(), opens);
        EXPECT_EQ(w.k.fake.read_calls() - calls, 1u) << "one batched read of the identity class slots";
        EXPECT_EQ(kept->process_started_at(), started);
        EXPECT_EQ(kept->current_request_dialogue()["present"], true);
        // Held: the next session opens the process itself.
        EXPECT_EQ(w.outcome(sessions), started);
        EXPECT_GT(w.k.fake.opens(), opens);
    }
    struct Change {
        std::string name;
        std::function<void(World&)> make;
        // A class once found in its slot stays that process's class (the
        // reader's class facts keep it), so a reopen of the same process
        // keeps serving where a factory that never saw it refuses.
        bool class_kept = false;
    };
    const std::vector<Change> changes = {
        {"the process ended, its pid given to another",
         [](World& w) {
             w.k.fake.exit_process();
             w.k.image.creation += 10'000'000;
         }},
        {"the game module file rewritten", [](World& w) { w.rewrite(w.k.client.game_assembly(), "x"); }},
        {"the metadata file rewritten", [](World& w) { w.rewrite(w.k.client.metadata(), "x"); }},
        {"the game executable replaced", [](World& w) { w.rewrite(w.k.client.exe(), "x"); }},
        {"the reader rules rewritten", [](World& w) { w.rewrite(w.root / MOVEMENT_MAP_FILE, " "); }},
        {"the UI map rewritten", [](World& w) { w.rewrite(w.root / UI_MAP_FILE, " "); }},
        {"the identity class slots emptied",
         [](World& w) {
             const std::uint64_t base = w.k.b.base();
             for (const std::uint64_t rva : {50331648ull, 50331656ull}) w.k.b.u64(base + rva, 0);
         },
         true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        World w;
        const DirectDialogueSessionFactory sessions = direct_dialogue_session_factory(w.sources());
        const std::string started = w.outcome(sessions);
        c.make(w);
        const std::size_t opens = w.k.fake.opens();
        const std::string fresh = w.outcome(direct_dialogue_session_factory(w.sources()));
        const std::size_t fresh_opens = w.k.fake.opens() - opens;
        EXPECT_EQ(w.outcome(sessions), c.class_kept ? started : fresh);
        EXPECT_EQ(w.k.fake.opens() - opens, 2 * fresh_opens) << "opened afresh";
    }
}

// A continuation field's runtime type is walked once per recheck: a later
// dialogue read of the same session takes it from the first, yet keeps the
// walk's ranges in its own final proof, so a type word that changed between
// the reads refuses there; a fresh session walks it again.
TEST(DirectDialogueInputSession, AContinuationTypeWalkedOnceStaysInEveryLaterReadsProof) {
    mini_torvek::testing::MemoryKit k;
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    const fixtures::DialogueScene scene = dialogue_scene(k);
    fixtures::FixtureGame game(k.image, k.client.root);

    const std::unique_ptr<DirectDialogueScene> session = direct_dialogue_session_factory(testing::shipped_sources())(game.pid());
    const json first = session->current_request_dialogue();
    ASSERT_EQ(first["replicated"]["play_data"]["action"]["branches"], json::array({"<OnAccept>k__BackingField"}));

    // The closed class word of the OnAccept field's runtime type.
    std::int64_t index = -1;
    for (const json& row : scene.operand_classes) {
        if (row["name"] != "AcceptQuestDialogueActionData") continue;
        for (const json& field : row["fields"]) {
            if (field["name"] == "<OnAccept>k__BackingField") index = field["index"].get<std::int64_t>();
        }
    }
    ASSERT_GE(index, 0);
    mini_torvek::Reader r(game.pid());
    const std::uint64_t table = r.u64(scene.accept_class + 128);
    const std::uint64_t generic = r.u64(r.u64(table + 32 * static_cast<std::uint64_t>(index) + 8));
    game.write(generic + 24, std::string(8, '\0'));

    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { session->current_request_dialogue(); }),
              dialogue_binding::MSG_PROMPT_CHANGED);
    EXPECT_EQ(fixtures::error_text<mini_torvek::MemoryValueError>(
                  [&] { direct_dialogue_session_factory(testing::shipped_sources())(game.pid())->current_request_dialogue(); }),
              direct_dialogue_operands::BRANCH_MESSAGES.closed_class);
}

// The character's accept dialogue of the shipped world (the fixture
// dialogue scene: an AcceptQuest prompt offering keywords 수락 and 거절 of
// selection type 1) and the game's dialogue window showing that prompt: its
// component's prompt type and keyword rows are the replicated prompt's, its
// keyword buttons call events 0 and 1 (the selections' indexes). The engine
// root holds the kit's UI map and the shipped dialogue documents.
struct AcceptDialogueOnScreen : fixtures::quest_ui::DialoguePointerKit {
    fixtures::DialogueScene dialogue;

    AcceptDialogueOnScreen() {
        fixtures::write_text(client.qdbl_preload(), fixtures::synthetic_qdbl_preload());
        dialogue = fixtures::build_dialogue_scene(b, QuestMapKit::character);
        constants("DialoguePromptType") = {{"None", 0}, {"Talk", 1}, {"Confirm", 2}, {"AcceptQuest", 3}, {"AchieveQuestObjective", 4}};
        constants("DialoguePromptSelectionType") = {{"Keyword", 1}, {"Close", 2}};
        b.i32(component + 28, 3);
        keyword_buttons({{.text = "수락", .keyword_id = "kw.yes", .event = 0}, {.text = "거절", .keyword_id = "kw.no", .event = 1}});
        doc["targets"]["dialogue.accept"]["label"] = "수락";
        publish();
        const std::filesystem::path shipped = std::filesystem::path(TORVEK_BIN_DIR) / "data";
        for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(shipped)) {
            const std::filesystem::path to = dir / "data" / std::filesystem::relative(entry.path(), shipped);
            if (entry.is_directory()) {
                std::filesystem::create_directories(to);
            } else if (!std::filesystem::exists(to)) {
                std::filesystem::copy_file(entry.path(), to);
            }
        }
    }
};

// Every `key` member of the record, at any depth, set to `value`.
void set_everywhere(json& record, const std::string& key, const json& value) {
    if (record.is_object()) {
        for (auto& [name, member] : record.items()) {
            if (name == key) {
                member = value;
            } else {
                set_everywhere(member, key, value);
            }
        }
    } else if (record.is_array()) {
        for (json& member : record) set_everywhere(member, key, value);
    }
}

TEST(DirectDialogueRequestGuard, AnAcceptRequestOnTheGameProcessIsProbedAfterOneWholeRecheck) {
    AcceptDialogueOnScreen k;
    fixtures::FixtureGame game(k.image, k.client.root);
    base::VirtualClock clock{quest_ui_actions::stamp("2026-12-16T03:00:00.800000+00:00"), false};
    const mini_torvek::ReadSources sources{nullptr, k.dir / "resources", &clock, k.dir.path()};
    int opened = 0;
    // The production factory: its sessions share the read plans and the last
    // stable dialogue read (from the recheck's second dialogue read on, each
    // is recalled while the dialogue holds), and each after the first is
    // made over the process it keeps open, layout read included.
    const DirectDialogueSessionFactory production = direct_dialogue_session_factory(sources);
    const DirectDialogueSessionFactory sessions = [&](std::uint32_t pid) {
        ++opened;
        return production(pid);
    };
    const std::string started = mini_torvek::Reader(game.pid()).started_at_text();

    // The observer's tick: the dialogue, the layout with its geometry and
    // the request built from both, as the source UI observer builds it.
    const json node = testing::dialogue_node("dialogue.accept");
    json tick = [] { return testing::RequestWorld().frame(); }();
    auto observed = sessions(game.pid());
    const json dialogue = observed->current_request_dialogue();
    ASSERT_EQ(dialogue["present"], true) << dialogue.dump();
    set_everywhere(tick, "character_id", dialogue["identity"]["character_id"]);
    set_everywhere(tick, "process_started_at", started);
    tick.update(json{{"frame_id", "f7"},
                     {"pid", game.pid()},
                     {"window_signature", "w1"},
                     {"viewport", {2880, 1620}},
                     {"input_owner", {{"continuous", true}, {"epoch", "e1"}, {"observed_at", "2026-12-16T03:00:00.900000+00:00"}}}});
    const json layout = observed->attach_current_geometry(observed->current_layout("dialogue.accept"), tick);
    observed->assert_stable();
    observed.reset();
    const json ui = ui_observer::bind_named_dialogue(k.dir.path(), {{"layout_snapshot", layout}, {"bindings", json::object()}}, node, json::object());
    const json built = direct_dialogue_request::build_direct_dialogue_request(k.dir.path(), dialogue, tick, node, ui, nullptr);
    ASSERT_TRUE(built["request_binding"].is_object()) << built.dump();
    tick["direct_dialogue_request_node"] = node;
    tick["direct_dialogue_request_ui"] = ui;
    const json& accept = layout["candidates"][0];
    json binding = {{"source_guard_kind", DIRECT_DIALOGUE_GUARD_KIND}, {"request_binding", built["request_binding"]},
                    {"target_id", "dialogue.accept"},           {"control_pointer", accept["control_pointer"]},
                    {"root_object_pointer", accept["root_object_pointer"]}, {"model_event_id", accept["model_event_id"]},
                    {"target_index", accept["index"]}};

    // The recheck on a fresh session gives the scene the probe is bound to.
    auto recheck = sessions(game.pid());
    const auto [candidate, scene] = direct_dialogue_request_scene(dynamic_cast<DirectDialogueScene&>(*recheck), binding, tick);
    recheck.reset();
    EXPECT_EQ((*scene)["pointer_semantics"]["direct_dialogue_request"], request_identity(built["request_binding"]));
    const json cache = (*scene)["pointer_state"]["caches"][0];
    binding.update(json{{"window_signature", "w1"},
                        {"input_epoch", "e1"},
                        {"pointer_handle", cache["handle"]},
                        {"pointer_cache", cache["cache_pointer"]},
                        {"before_results_hash", quest_ui_actions::detail::digest(cache)},
                        {"scene_signature", quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, candidate, scene)}});

    // The guard: one fresh session, the whole scene read again, confirmed.
    opened = 0;
    const quest_ui_actions::PointerGuard guard = make_direct_dialogue_request_guard([&tick] { return LatestFrame::of(tick); }, sessions);
    EXPECT_EQ(opened, 0);
    const InputContext context = fixtures::quest_ui::guard_context(game.pid());
    const SceneObservation result = guard(binding, context, "pointer_probe");
    EXPECT_TRUE(result.confirmed) << result.reason.value_or("");
    EXPECT_EQ(result.scene_signature, binding["scene_signature"]);
    EXPECT_EQ(opened, 1);

    // The prompt advances on the game process: the next guard refuses
    // before any input.
    game.write(fixtures::prompt_index_address(k.dialogue), std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(fixtures::error_text<std::exception>([&] { guard(binding, context, "pointer_probe"); }), MSG_REQUEST_CHANGED_BEFORE_INPUT);
}

}  // namespace
}  // namespace torvek2
