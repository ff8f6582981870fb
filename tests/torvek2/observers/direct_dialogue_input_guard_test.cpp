#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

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
                {"scene_signature", quest_ui_actions::detail::pointer_scene(candidate, snapshot)},
                {"source_revision", quest_ui_actions::detail::producer_revision(snapshot)}, {"input_epoch", "e1"},
                {"window_signature", "w1"}, {"pointer_handle", 11}, {"pointer_cache", 22}, {"before_position", {640, 360}},
                {"before_update_time", 7.5}, {"before_results_hash", quest_ui_actions::detail::digest(cache)}};
    }
    json pending(const std::string& kind = "pointer_probe", const std::string& status = "sent_unconfirmed") const {
        json receipt = {{"phase", PROBE_PHASE}, {"dispatch_state", "sent_unconfirmed"}, {"request_binding", req}, {"node_id", "q1/accept"}};
        return fixtures::quest_core::pending_pointer_input(
            receipt, json::array({fixtures::quest_core::pointer_receipt_row(kind, probe_context(), "2026-05-01T00:00:04+00:00", status)}));
    }
    json wait(const json& p) const { return direct_dialogue_probe_wait(candidate, snapshot, frame, node, req, p); }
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

}  // namespace
}  // namespace torvek2
