// Acceptance movement: the map card route to the exact waiting instance and
// the two acceptance effects, on the shipped map card source and auto-play
// rules. The card flow itself is scripted: these tests check what this
// module does with its answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/acceptance_movement.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace kit = fixtures::quest_core;
namespace acc = acceptance_movement;
using nlohmann::json;
using namespace std::chrono_literals;

class Acceptance : public ::testing::Test {
protected:
    const std::filesystem::path root = TORVEK_BIN_DIR;
    base::VirtualClock clock;
    json pins = {{"game_assembly_sha256", map_quest_accept_observer::source_definition(root)["game_assembly_sha256"]},
                 {"metadata_sha256", map_quest_accept_observer::source_definition(root)["metadata_sha256"]}};
    json scope = {{"quest_id", 7658096}, {"instance_id", 55}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                  {"process_started_at", kit::PROCESS_STARTED}};
    json flow_seen;    // what the last card flow call was given
    json flow_answer;  // what the card flow answers

    static json node() {
        return {{"id", "accept-move"}, {"op", "move.target"}, {"quest_id", 7658096}, {"step_id", 1}, {"params", {{"role", "acceptance"}, {"quest_id", 7658096}}}};
    }
    std::string at(std::chrono::milliseconds offset = 0ms) { return base::iso_utc(clock.utc_now() + offset); }
    json offer() {
        json o = scope;
        o.update(json{{"confirmed", true},
                      {"eligible", true},
                      {"eligibility_verified", true},
                      {"conditions_met", true},
                      {"source", "current-root-typed-quest-collections"},
                      {"basis", "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender"},
                      {"observed_at", at()},
                      {"source_version", pins}});
        return o;
    }
    json snapshot(json offers) {
        return {{"now", at()},
                {"observed_at", at()},
                {"session_id", kit::SESSION},
                {"character_id", kit::CHARACTER},
                {"process_started_at", kit::PROCESS_STARTED},
                {"map", {{"ok", true}, {"planner_ready", true}, {"snapshot", kit::map_observation(clock, pins)}}},
                {"offers", std::move(offers)},
                {"map_quest_card_frame", {{"cards", json::array()}}}};
    }
    acc::CardFlow flow() {
        return [this](const json& n, const json& s, const json& map, const json& frame, const json& receipt, base::WallTime) {
            flow_seen = {{"node", n}, {"snapshot", s}, {"map", map}, {"frame", frame}, {"receipt", receipt}};
            return BoundStep(flow_answer);
        };
    }
    json step(const char* stage) {
        return {{"status", "action"},
                {"action", {{"kind", "click"}, {"role", std::string("map_quest_card.") + stage}, {"point", {10, 20}}}},
                {"next_receipt",
                 {{"flow", acc::FLOW}, {"stage", stage}, {"offer_scope", scope}, {"source_revision", map_quest_accept_observer::source_hash(root)},
                  {"observed_at", at()}}},
                {"evidence", {{"stage", stage}}}};
    }
    json plan(const json& s, const json& receipt = nullptr) { return acc::plan_acceptance_movement(root, node(), s, receipt, flow()); }
    json accepted(const std::string& observed) {
        json p = scope;
        p.update(json{{"confirmed", true},
                      {"state", "accepted"},
                      {"source", "current-root-typed-quest-collections"},
                      {"basis", acc::ACCEPTED_BASIS},
                      {"accept_time", 1765846800},
                      {"step_index", 0},
                      {"observed_at", observed},
                      {"source_version", pins}});
        return p;
    }
};

TEST_F(Acceptance, TheCardFlowRunsOnADialogueAcceptCopyOfTheMoveNode) {
    flow_answer = step("category");
    const json s = snapshot({offer()});
    const json r = plan(s);
    ASSERT_EQ(r["status"], "action") << r.dump();
    EXPECT_EQ(r["next_receipt"]["phase"], "map_quest_card.category");
    const json& child = r["next_receipt"]["child_receipt"];
    EXPECT_EQ(child["original_node_id"], "accept-move");
    EXPECT_EQ(child["requested_objective"]["accept_time"], nullptr);
    EXPECT_EQ(child["requested_objective"]["instance_id"], 55);
    EXPECT_EQ(flow_seen["node"]["op"], "dialogue.accept");
    EXPECT_EQ(flow_seen["map"], s["map"]["snapshot"]);
    EXPECT_TRUE(flow_seen["receipt"].is_null());

    // No card frame, or an observer proposal for the node: not this route.
    json no_frame = s;
    no_frame.erase("map_quest_card_frame");
    EXPECT_TRUE(plan(no_frame).is_null());
    json proposed = s;
    proposed["action_proposals"] = {{"accept-move", {{"status", "ready"}}}};
    EXPECT_TRUE(plan(proposed).is_null());
    // The flow's receipt of another offer is refused.
    flow_answer["next_receipt"]["offer_scope"]["instance_id"] = 56;
    EXPECT_EQ(plan(s)["wait_reason"], "acceptance_map_card_planner_scope_changed");
}

TEST_F(Acceptance, WaitsAndRefusals) {
    flow_answer = step("category");
    json active = {{"confirmed", true},
                   {"owner_verified", true},
                   {"active", true},
                   {"source", "current_root_AutoPlayComponent_server_target_and_active_fields"},
                   {"source_hash", quest_autoplay::rules(root).source_hash},
                   {"target", {{"kind", "quest_instance"}, {"instance_id", 55}}},
                   {"source_version", pins},
                   {"observed_at", at(-1s)},
                   {"process_started_at", kit::PROCESS_STARTED},
                   {"character_id", kit::CHARACTER},
                   {"session_id", kit::SESSION}};
    json running = snapshot({offer()});
    running["current_autoplay"] = active;
    json zoneless = snapshot({offer()});
    zoneless["now"] = "2026-12-16T03:00:01";
    json other_offer = offer();
    other_offer["instance_id"] = 56;
    json stale = offer();
    stale["observed_at"] = at(-6s);
    const struct {
        const char* what;
        json snapshot;
        std::string reason;
    } cases[] = {
        {"two offers", snapshot({offer(), other_offer}), std::string(acc::BINDING_UNAVAILABLE) + "current unique waiting instance required"},
        {"a stale offer", snapshot({stale}), std::string(acc::BINDING_UNAVAILABLE) + "fresh exact waiting instance unavailable"},
        {"native autoplay running", running, "quest_native_autoplay_already_active_wait_for_typed_effect"},
        {"a time without a zone", zoneless, std::string(acc::BINDING_UNAVAILABLE) + std::string(acc::MSG_ZONE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json r = plan(c.snapshot);
        EXPECT_EQ(r["status"], "waiting") << r.dump();
        EXPECT_EQ(r["wait_reason"], c.reason);
        EXPECT_EQ(r["not_geometric_arrival"], true);
        EXPECT_EQ(r["not_objective_completion"], true);
        EXPECT_EQ(r["missing"], json({acc::MISSING}));
    }

    // A receipt of another node is never taken over.
    json foreign = {{"node_id", "other"}, {"quest_id", 7658096}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                    {"phase", "map_quest_card.category"}, {"observed_at", at()}};
    EXPECT_EQ(plan(snapshot({offer()}), foreign)["wait_reason"], "acceptance_map_card_original_receipt_owner_changed");
    // The native map open on the receipt's own frame: the autoplay keeps its intent.
    const json s = snapshot({offer()});
    const json open = {{"node_id", "accept-move"},
                       {"quest_id", 7658096},
                       {"session_id", kit::SESSION},
                       {"character_id", kit::CHARACTER},
                       {"phase", "quest_autoplay.quest_map_open_sent"},
                       {"observed_at", s["map"]["snapshot"]["captured_at"]},
                       {"child_receipt", {{"phase", "quest_map_open_sent"}, {"requested_objective", [&] {
                                               json r = scope;
                                               for (const char* k : {"accept_time", "step_id", "step_index", "objective_index"}) r[k] = nullptr;
                                               return r;
                                           }()}}}};
    EXPECT_TRUE(plan(s, open).is_null());
}

TEST_F(Acceptance, OnlyAStrictlyNewerAcceptanceIsTheCardsEffect) {
    flow_answer = step("category");
    const json first = plan(snapshot({offer()}));
    ASSERT_EQ(first["status"], "action") << first.dump();
    json receipt = first["next_receipt"];
    receipt["dispatch_state"] = "sent";
    receipt["observed_at"] = at(200ms);  // the outer receipt is later than the card's own
    clock.advance(1s);

    const struct {
        const char* what;
        std::chrono::milliseconds observed;  // after the card receipt's instant
        bool effect;
    } cases[] = {
        {"at the card receipt's instant", -1000ms, false},
        {"after the card receipt, before the outer one", -900ms, false},
        {"at the outer receipt's instant", -800ms, false},
        {"1 ms after both", -799ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json s = snapshot({offer()});
        s["state_proofs"] = json::array({accepted(at(c.observed))});
        const json effect = acc::acceptance_map_card_effect(root, node(), s, receipt);
        EXPECT_EQ(!effect.is_null(), c.effect) << effect.dump();
        if (!c.effect) {
            // The flow saw it newer than its own receipt: not yet the outer one.
            flow_answer = {{"status", "accepted"}, {"evidence", {{"proof", "newer than the card receipt"}}}};
            EXPECT_EQ(plan(s, receipt)["wait_reason"], "acceptance_map_card_strictly_newer_acceptance_required");
        } else {
            EXPECT_EQ(plan(s, receipt)["wait_reason"], "acceptance_observed_graph_prefix_transition_required");
            EXPECT_EQ(effect["instance_id"], 55);
        }
    }
    // The card receipt continues the flow with its own child receipt.
    flow_answer = step("unfold");
    const json next = plan(snapshot({offer()}), receipt);
    ASSERT_EQ(next["status"], "action") << next.dump();
    EXPECT_EQ(next["next_receipt"]["phase"], "map_quest_card.unfold");
    EXPECT_EQ(flow_seen["receipt"], receipt["child_receipt"]);
    EXPECT_EQ(next["prior_effect_confirmed"], true);
}

TEST_F(Acceptance, TheNativeEffectFollowsTheAutoplaysOwnReceipt) {
    json s = snapshot({});
    const json& map = s["map"]["snapshot"];
    json requested = {{"quest_id", 7658096}, {"instance_id", 55}, {"process_started_at", kit::PROCESS_STARTED}};
    for (const char* k : {"accept_time", "step_id", "step_index", "objective_index"}) requested[k] = nullptr;
    const json receipt = {{"node_id", "accept-move"},
                          {"quest_id", 7658096},
                          {"session_id", kit::SESSION},
                          {"character_id", kit::CHARACTER},
                          {"phase", "quest_autoplay.quest_autoplay_sent"},
                          {"dispatch_state", "sent"},
                          {"observed_at", at(-2s)},
                          {"child_receipt",
                           {{"phase", "quest_autoplay_sent"},
                            {"action_scope", "quest_instance"},
                            {"owner", arbeit_movement::detail::owner(map)},
                            {"goal_key", arbeit_movement::detail::digest({{"quest_id", 7658096}, {"instance_id", 55}, {"accept_time", nullptr}})},
                            {"captured_at", at(-2s)},
                            {"requested_objective", requested}}}};
    s["state_proofs"] = json::array({accepted(at(-1s))});
    const json effect = acc::acceptance_native_effect(root, node(), s, receipt);
    ASSERT_FALSE(effect.is_null());
    EXPECT_EQ(effect["state"], "accepted");

    const struct {
        const char* what;
        std::function<void(json& receipt, json& snapshot)> edit;
    } refused[] = {
        {"a dry run", [](json& r, json&) { r["dispatch_state"] = "dry_run"; }},
        {"never sent", [](json& r, json&) { r["dispatch_state"] = "not_sent"; }},
        {"another goal key", [](json& r, json&) { r["child_receipt"]["goal_key"] = "0"; }},
        {"an objective-scoped request", [](json& r, json&) { r["child_receipt"]["requested_objective"]["step_id"] = 1; }},
        {"an acceptance before the input", [&](json&, json& snap) { snap["state_proofs"][0]["observed_at"] = at(-3s); }},
        {"two acceptances", [](json&, json& snap) { snap["state_proofs"].push_back(snap["state_proofs"][0]); }},
        {"another instance", [](json&, json& snap) { snap["state_proofs"][0]["instance_id"] = 56; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json r = receipt;
        json snap = s;
        c.edit(r, snap);
        EXPECT_TRUE(acc::acceptance_native_effect(root, node(), snap, r).is_null());
    }
}

}  // namespace
}  // namespace torvek2
