#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/records/ui_effects.hpp"
#include "torvek2/records/wait_contract.hpp"

namespace torvek2 {
namespace wait_test {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const base::WallTime NOW{seconds(1'777'593'600)};

// A map card receipt its planner owns.
json card_receipt() {
    return {{"node_id", "q1/accept"},
            {"quest_id", 1},
            {"session_id", "s"},
            {"character_id", "c"},
            {"phase", "map_quest_card.autoplay_sent"},
            {"observed_at", "2026-05-01T00:00:00+00:00"},
            {"dispatch_state", "prepared"},
            {"child_receipt",
             {{"flow", "map_quest_card.native_autoplay"},
              {"stage", "autoplay_sent"},
              {"offer_scope", {{"instance_id", 5}, {"process_started_at", "p"}, {"quest_id", 1}, {"session_id", "s"}, {"character_id", "c"}}}}}};
}

json sent_pending(const json& receipt) {
    return {{"node_id", "q1/accept"},
            {"operation_id", "run:q1/accept:4"},
            {"status", "sent_unconfirmed"},
            {"planner_receipt", receipt},
            {"input_receipt", {{"status", "sent_unconfirmed"}, {"attempted", true}}}};
}

TEST(WaitContract, EachFamilyOwnsOnlyItsReceipts) {
    json npc = card_receipt();
    npc["phase"] = "movement.point_sent";
    npc["child_receipt"] = {{"group_npc_owner", {{"pid", 1}}}, {"group_npc_key", "npc"}, {"group_npc_stage", "point"}, {"phase", "move_sent"}};
    npc["phase"] = "movement.move_sent";
    json item = card_receipt();
    item["phase"] = "quest_item.acquire";
    item["child_receipt"] = {{"acquisition_binding", {{"k", 1}}},
                             {"material_identity", {{"node_id", "q1/accept"}}},
                             {"inner_receipt", {{"phase", "gather.selection"}, {"node_id", "q1/accept"}, {"session_id", "s"}, {"character_id", "c"}}}};
    json dialogue = card_receipt();
    dialogue["phase"] = "direct_dialogue.request_sent";
    dialogue["request_binding"] = {{"current_dialogue_input_owned", true},
                                   {"quest_effect_owner_verified", false},
                                   {"transaction_id", "t"},
                                   {"before_scope", {{"step", 1}}},
                                   {"process_started_at", "p"},
                                   {"source_revision", "r"},
                                   {"node_id", "q1/accept"},
                                   {"quest_id", 1},
                                   {"session_id", "s"},
                                   {"character_id", "c"}};
    const struct {
        const char* name;
        json receipt;
        const char* family;
        bool owned;
    } cases[] = {
        {"card", card_receipt(), "map_quest_card", true},
        {"npc", npc, "group_npc_navigation", true},
        {"item", item, "quest_item_acquisition", true},
        {"dialogue", dialogue, "direct_dialogue_request", true},
        {"card for another family", card_receipt(), "group_npc_navigation", false},
        {"unknown family", card_receipt(), "crafting", false},
        {"card stage not the phase", [] { json r = card_receipt(); r["phase"] = "map_quest_card.open_sent"; return r; }(),
         "map_quest_card", false},
        {"card without instance", [] { json r = card_receipt(); r["child_receipt"]["offer_scope"]["instance_id"] = 0; return r; }(),
         "map_quest_card", false},
        {"card of another character",
         [] { json r = card_receipt(); r["child_receipt"]["offer_scope"]["character_id"] = "x"; return r; }(), "map_quest_card", false},
        {"no observed_at", [] { json r = card_receipt(); r["observed_at"] = ""; return r; }(), "map_quest_card", false},
        {"npc view stage with a point phase",
         [&] { json r = npc; r["child_receipt"]["group_npc_stage"] = "view"; return r; }(), "group_npc_navigation", false},
        {"item wrapping itself",
         [&] { json r = item; r["child_receipt"]["inner_receipt"]["phase"] = "quest_item.acquire"; return r; }(),
         "quest_item_acquisition", false},
        {"dialogue already verified",
         [&] { json r = dialogue; r["request_binding"]["quest_effect_owner_verified"] = true; return r; }(),
         "direct_dialogue_request", false},
        {"not a record", json::array(), "map_quest_card", false},
    };
    for (const auto& c : cases) {
        const json contract = effect_wait_contract(c.receipt, c.family);
        EXPECT_EQ(!contract.is_null(), c.owned) << c.name;
        if (contract.is_null()) continue;
        EXPECT_EQ(contract["schema"], "torvek.wait.v1");
        EXPECT_EQ(contract["kind"], "owned_input_effect");
        EXPECT_EQ(contract["owner"]["node_id"], "q1/accept");
        EXPECT_EQ(contract["receipt_sha256"].get<std::string>().size(), 64u);
        EXPECT_TRUE(can_observe_owned_effect(contract, sent_pending(c.receipt))) << c.name;
    }
}

TEST(WaitContract, AContractDiesWithAnyChangeOfItsInput) {
    const json contract = effect_wait_contract(card_receipt(), "map_quest_card");
    ASSERT_FALSE(contract.is_null());
    const auto changed = [](const std::function<void(json&)>& f) {
        json pending = sent_pending(card_receipt());
        f(pending);
        return pending;
    };
    const struct {
        const char* name;
        json pending;
        bool observable;
    } cases[] = {
        {"same input", sent_pending(card_receipt()), true},
        {"dispatch fields are not fingerprinted",
         changed([](json& p) { p["planner_receipt"]["dispatch_state"] = "sent"; p["planner_receipt"]["input_receipt"] = {{"x", 1}}; }),
         true},
        {"intent saved, not yet answered", changed([](json& p) { p["status"] = "intent_persisted"; p.erase("input_receipt"); }), true},
        {"another receipt field", changed([](json& p) { p["planner_receipt"]["observed_at"] = "2026-05-01T00:00:01+00:00"; }), false},
        {"dry run", changed([](json& p) { p["input_receipt"]["status"] = "dry_run"; }), false},
        {"not attempted", changed([](json& p) { p["input_receipt"]["attempted"] = false; }), false},
        {"resolved", changed([](json& p) { p["status"] = "effect_confirmed"; }), false},
        {"not sent", changed([](json& p) { p["planner_receipt"]["dispatch_state"] = "not_sent"; }), false},
        {"no operation id", changed([](json& p) { p.erase("operation_id"); }), false},
        {"another node", changed([](json& p) { p["node_id"] = "q1/other"; }), false},
        {"malformed", json("pending"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(can_observe_owned_effect(contract, c.pending), c.observable) << c.name;
    json other = contract;
    other["kind"] = "elapsed_time";
    EXPECT_FALSE(can_observe_owned_effect(other, sent_pending(card_receipt())));
}

TEST(ProgressPolicy, WaitsGoOnOnlyForEffectsOfOwnedInputs) {
    const json card = sent_pending(card_receipt());
    json not_attempted = card;
    not_attempted["input_receipt"]["attempted"] = false;
    json dry = card;
    dry["input_receipt"]["status"] = "dry_run";
    const json contract = effect_wait_contract(card_receipt(), "map_quest_card");
    json replaced = card;
    replaced["planner_receipt"]["phase"] = "map_quest_card.open_sent";
    json alter = card;
    alter["planner_receipt"]["phase"] = "alter.recipe_scroll";
    const struct {
        const char* name;
        json report;
        bool progress;
    } cases[] = {
        {"running", {{"status", "running"}}, true},
        {"paused", {{"status", "paused"}, {"reason", "input_requires_effect_observation"}}, false},
        {"blocked", {{"status", "blocked"}, {"reason", "input_requires_effect_observation"}}, false},
        {"listed reason", {{"status", "waiting"}, {"reason", "input_requires_effect_observation"}, {"pending", card}}, true},
        {"listed reason, not attempted",
         {{"status", "waiting"}, {"reason", "input_requires_effect_observation"}, {"pending", not_attempted}}, true},
        {"dry run never",
         {{"status", "waiting"}, {"reason", "input_requires_effect_observation"}, {"pending", dry}}, false},
        {"unlisted reason", {{"status", "waiting"}, {"reason", "source_proposal_missing"}, {"pending", card}}, false},
        {"flow reason, owned",
         {{"status", "waiting"}, {"reason", "native_map_card_autoplay_sent_accept_effect_unconfirmed_no_resend"}, {"pending", card}},
         true},
        {"flow reason of another stage",
         {{"status", "waiting"}, {"reason", "map_quest_card_open_effect_unconfirmed_no_resend"}, {"pending", card}}, false},
        {"flow reason, not attempted",
         {{"status", "waiting"}, {"reason", "native_map_card_autoplay_sent_accept_effect_unconfirmed_no_resend"},
          {"pending", not_attempted}},
         false},
        {"processing scroll",
         {{"status", "waiting"}, {"reason", "processing_navigation_scroll_effect_required"}, {"pending", alter}}, true},
        {"contract alone decides",
         {{"status", "waiting"}, {"reason", "source_proposal_missing"}, {"pending", card}, {"wait_contract", contract}}, true},
        {"contract of a replaced input",
         {{"status", "waiting"}, {"reason", "input_requires_effect_observation"}, {"pending", replaced}, {"wait_contract", contract}},
         false},
        {"session report", {{"execution", {{"status", "waiting"}, {"reason", "movement_in_flight_or_effect_unconfirmed_no_resend"}}}},
         true},
        {"active pending first",
         {{"status", "waiting"}, {"reason", "input_requires_effect_observation"}, {"pending", card}, {"active_pending", dry}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(observation_can_progress(c.report), c.progress) << c.name;
}

TEST(UiEffects, OnlyAFreshOwnedLaterProofOfTheExpectedFieldsCounts) {
    base::VirtualClock clock{NOW};
    const json node = {{"id", "q1/accept"}, {"quest_id", 1}};
    const json receipt = {{"observed_at", base::iso_utc(NOW - seconds(2))},
                          {"expected_effect",
                           {{"kind", "ui_state"}, {"fields", {{"panel", "accept"}}}, {"changed_fields", {{"tab", "list"}}}, {"phase", "open"}}}};
    const json snapshot_base = {{"session_id", "s"}, {"character_id", "c"}};
    const auto proof = [&](const std::function<void(json&)>& f) {
        json p = {{"kind", "ui_state"},
                  {"node_id", "q1/accept"},
                  {"quest_id", 1},
                  {"phase", "open"},
                  {"fields", {{"panel", "accept"}, {"tab", "detail"}}},
                  {"source", "layout"},
                  {"observed_at", base::iso_utc(NOW - seconds(1))},
                  {"session_id", "s"},
                  {"character_id", "c"}};
        f(p);
        return p;
    };
    const struct {
        const char* name;
        json proof;
        bool counts;
    } cases[] = {
        {"matching", proof([](json&) {}), true},
        {"observed with the receipt", proof([&](json& p) { p["observed_at"] = receipt["observed_at"]; }), false},
        {"stale", proof([](json& p) { p["observed_at"] = base::iso_utc(NOW - seconds(6)); }), false},
        {"another character", proof([](json& p) { p["character_id"] = "x"; }), false},
        {"another node", proof([](json& p) { p["node_id"] = "q1/offer"; }), false},
        {"another phase", proof([](json& p) { p["phase"] = "closed"; }), false},
        {"field still the old value", proof([](json& p) { p["fields"]["tab"] = "list"; }), false},
        {"changed field became null", proof([](json& p) { p["fields"]["tab"] = nullptr; }), false},
        {"required field differs", proof([](json& p) { p["fields"]["panel"] = "reward"; }), false},
        {"unreadable time", proof([](json& p) { p["observed_at"] = "soon"; }), false},
    };
    for (const auto& c : cases) {
        json snapshot = snapshot_base;
        snapshot["ui_effect_proofs"] = {c.proof};
        const json found = current_ui_effect(node, snapshot, receipt, clock);
        EXPECT_EQ(!found.is_null(), c.counts) << c.name;
        if (c.counts) {
            EXPECT_EQ(found, c.proof);
        }
    }
    json empty = receipt;
    empty["expected_effect"]["fields"] = json::object();
    empty["expected_effect"]["changed_fields"] = json::object();
    json snapshot = snapshot_base;
    snapshot["ui_effect_proofs"] = {proof([](json&) {})};
    EXPECT_TRUE(current_ui_effect(node, snapshot, empty, clock).is_null());
}

}  // namespace wait_test
}  // namespace torvek2
