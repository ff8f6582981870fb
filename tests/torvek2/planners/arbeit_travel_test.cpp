// The movement, travel and autoplay steps of the operation planner, through
// plan_operation with the travel steps installed, on the shipped movement
// definition, catalog and auto-play rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "fixtures/quest_core/autoplay_request.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace kit = fixtures::quest_core;
using nlohmann::json;
using namespace std::chrono_literals;

class Travel : public ::testing::Test {
protected:
    const std::filesystem::path root = TORVEK_BIN_DIR;
    base::VirtualClock clock;
    PlannerHooks hooks;
    json pins = {{"game_assembly_sha256", (*quest_autoplay::rules(root).document)["game_assembly_sha256"]},
                 {"metadata_sha256", (*quest_autoplay::rules(root).document)["metadata_sha256"]}};

    Travel() { install_travel(hooks, TORVEK_BIN_DIR, {}, clock); }

    // The shipped quest's delivery target (NPC 10101 of Tirchonaill), typed
    // as operation binding types it.
    static json caitin() {
        const json catalog = base::read_json_file_strict(fs::path(TORVEK_BIN_DIR) / "data/snapshots/quest-catalog.json");
        json target = catalog["quests"][0]["steps"][0]["objectives"][1]["targets"][0];
        target["table_data"]["raw_id"] = target["static_location_candidates"][0]["npc_raw_id"];
        return target;
    }
    static json node(const char* op, json targets = json::array({caitin()})) {
        return {{"id", "travel-1"}, {"op", op}, {"quest_id", 7658096}, {"step_id", 1}, {"objective_index", 1}, {"params", {{"targets", std::move(targets)}}}};
    }
    json map() { return kit::map_observation(clock, pins); }
    json snapshot(const json& m, json observation_extra = json::object()) {
        json observation = {{"ok", true}, {"planner_ready", true}, {"snapshot", m}};
        observation.update(observation_extra);
        return {{"now", base::iso_utc(clock.utc_now())},
                {"observed_at", base::iso_utc(clock.utc_now())},
                {"session_id", kit::SESSION},
                {"character_id", kit::CHARACTER},
                {"map", std::move(observation)}};
    }
    json plan(const json& n, const json& s, const json& receipt = nullptr) { return plan_operation(n, s, receipt, hooks, clock); }
    // The planner receipt the executor would hold after `action`.
    static json sent(const json& action) {
        json r = action["next_receipt"];
        r["dispatch_state"] = "sent";
        return r;
    }
    // Quest instance 55's objective autoplay request.
    json request() { return kit::objective_autoplay_request(pins, base::iso_utc(clock.utc_now())); }
};

TEST_F(Travel, TheMapObservationGatesEveryMove) {
    json closed = map();
    closed["map_visible"] = false;
    const json n = node("move.target");

    // The map is opened toward the one bound destination.
    const json opened = plan(n, snapshot(closed));
    ASSERT_EQ(opened["status"], "action") << opened.dump();
    EXPECT_EQ(opened["next_receipt"]["phase"], "movement.open_sent");
    EXPECT_EQ(opened["next_receipt"]["child_receipt"]["phase"], "open_sent");
    EXPECT_EQ(opened["proposal"]["actions"][0]["role"], "map.open");
    EXPECT_EQ(opened["prior_effect_confirmed"], false);

    const struct {
        const char* what;
        json snapshot;
        json receipt;
        std::string reason;
        json missing;
    } cases[] = {
        {"the provider failed", snapshot(closed, {{"ok", false}, {"missing", {"map_read_failed"}}}), nullptr, "current_map_provider_unavailable",
         {"map_read_failed"}},
        {"not ready for planning", snapshot(closed, {{"planner_ready", false}}), nullptr, "current_map_provider_unavailable",
         {"current_map_observation"}},
        {"not ready, a map open pending", snapshot(closed, {{"planner_ready", false}}), sent(opened), "current_map_provider_unavailable",
         {"current_map_observation"}},
        {"a map of another session", [&] { json m = closed; m["session_id"] = "session-2"; return snapshot(m); }(), nullptr,
         "current_map_owner_changed", {"current_map_owner"}},
        {"two destinations", snapshot(closed), nullptr, "movement_destination_binding_unavailable", {"unique_source_target"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json n2 = std::string(c.what) == "two destinations" ? node("move.target", {caitin(), caitin()}) : n;
        const json r = plan(n2, c.snapshot, c.receipt);
        EXPECT_EQ(r["status"], "waiting") << r.dump();
        EXPECT_EQ(r["wait_reason"], c.reason);
        EXPECT_EQ(r["missing"], c.missing);
        if (std::string(c.what) == "two destinations") {
            EXPECT_EQ(r["target_bindings"].size(), 2u);
            // Each binding looked for the tick's descriptors, which this tick has none of.
            for (const json& binding : r["target_bindings"]) {
                EXPECT_EQ(binding["runtime_descriptor_boundary"]["missing"].back(), "runtime_descriptors.array") << binding.dump();
            }
        }
    }

    // A move already sent is followed up on arrival evidence alone.
    json move = sent(opened);
    move["phase"] = "movement.move_sent";
    move["child_receipt"]["phase"] = "move_sent";
    move["child_receipt"]["target"] = {{"world_position", {0.0, 0.0}}, {"target_channel", kit::MAP_CHANNEL}};
    move["child_receipt"]["goal_key"] = opened["next_receipt"]["child_receipt"]["goal_key"];
    const json arrived = plan(n, snapshot(closed, {{"planner_ready", false}}), move);
    EXPECT_EQ(arrived["status"], "complete") << arrived.dump();
    EXPECT_EQ(arrived["effect_evidence"][0]["goal"]["npc_id"], 10101);
    EXPECT_EQ(arrived["effect_evidence"][0]["source"], "current-map-memory");
    // The same arrival never completes an objective move.
    const json objective = plan(node("objective.move"), snapshot(closed, {{"planner_ready", false}}), move);
    EXPECT_EQ(objective["wait_reason"], "arrival_observed_quest_effect_pending");
}

TEST_F(Travel, MovementAnswersBecomePlannerResults) {
    const json m = map();
    const json n = node("move.target");
    const json child = {{"owner", arbeit_movement::detail::owner(m)}, {"goal_key", "g"}, {"phase", "move_sent"}, {"world_target_stage", "point"}};
    const json receipt = {{"node_id", "travel-1"}, {"quest_id", 7658096}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                          {"observed_at", m["captured_at"]}, {"phase", "movement.move_sent"}, {"dispatch_state", "sent"}, {"child_receipt", child}};
    json replan = child;
    replan["phase"] = "replan_ready";
    replan["world_target_stage"] = "replan";
    replan["resolved_navigation_receipt"] = child;
    const json arrival = {{"confirmed", true}, {"observed_at", m["captured_at"]}};

    const json turned = travel::detail::movement_result(n, snapshot(m), m,
                                                        {{"status", "transition"}, {"next_receipt", replan}, {"evidence", {{"original_goal_arrival", arrival}}}},
                                                        receipt, nullptr);
    ASSERT_EQ(turned["status"], "transition") << turned.dump();
    EXPECT_EQ(turned["reason"], "original_movement_arrived_current_target_replan_required");
    EXPECT_EQ(turned["next_receipt"]["phase"], "movement.replan_ready");
    EXPECT_EQ(turned["next_receipt"]["child_receipt"], replan);
    EXPECT_EQ(turned["not_objective_completion"], true);

    const struct {
        const char* what;
        json planned;
        json receipt;
    } refused[] = {
        {"no arrival evidence", {{"status", "transition"}, {"next_receipt", replan}, {"evidence", json::object()}}, receipt},
        {"another navigation receipt",
         {{"status", "transition"}, {"next_receipt", [&] { json r = replan; r["resolved_navigation_receipt"]["goal_key"] = "h"; return r; }()},
          {"evidence", {{"original_goal_arrival", arrival}}}},
         receipt},
        {"no receipt", {{"status", "transition"}, {"next_receipt", replan}, {"evidence", {{"original_goal_arrival", arrival}}}}, nullptr},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const json r = travel::detail::movement_result(n, snapshot(m), m, c.planned, c.receipt, nullptr);
        EXPECT_EQ(r["wait_reason"], "movement_replan_original_arrival_evidence_required");
        EXPECT_EQ(r["missing"], json({"owned_original_navigation_effect_before_replan"}));
    }

    // A map snapshot without its capture time cannot stand for an arrival.
    json untimed = m;
    untimed.erase("captured_at");
    EXPECT_THROW(travel::detail::movement_result(n, snapshot(m), untimed, {{"status", "arrived"}, {"evidence", json::object()}}, receipt, nullptr),
                 json::out_of_range);
    // A map gesture carries the map's safe rectangle.
    const json pressed = travel::detail::movement_result(
        n, snapshot(m), m,
        {{"status", "action"}, {"action", {{"kind", "map_long_press"}, {"point", {1, 2}}}}, {"next_receipt", child}, {"evidence", json::object()}},
        nullptr, nullptr);
    EXPECT_EQ(pressed["proposal"]["actions"][0]["safe_rect"], m["safe_rect"]);
}

TEST_F(Travel, ADialogueApproachesItsNpcAndLetsTheInteractionSettleIt) {
    json closed = map();
    closed["map_visible"] = false;
    const json talk = node("dialogue.talk");

    // Objective mode: a refused autoplay (no marker of the instance) and no
    // receipt leave the approach to direct movement.
    json s = snapshot(closed);
    s["action_requests"] = json::array({request()});
    json with_other = map();
    with_other["markers"] = json::array();
    s["map"]["snapshot"] = with_other;
    // (The open map shows no marker of the NPC either: the map planner's own
    // wait, answered for the dialogue node.)
    const json direct = plan(talk, s);
    EXPECT_EQ(direct["wait_reason"], "target_marker_missing_locked_or_ambiguous") << direct.dump();
    EXPECT_EQ(direct["parent_operation"], "dialogue.talk");
    with_other["markers"] = json::array({kit::map_marker("caitin", 100, 50, kit::location_detail({{"npc_id", 10101}}))});
    s["map"]["snapshot"] = with_other;
    const json selecting = plan(talk, s);
    ASSERT_EQ(selecting["status"], "action") << selecting.dump();
    EXPECT_EQ(selecting["next_receipt"]["phase"], "movement.select_sent");

    // While the approach is pending, one owned interaction proof of the same
    // NPC settles it; an id that differs only above bit 31 is the same NPC.
    json pending = sent(plan(talk, snapshot(closed)));
    pending["goal_scope"] = {{"quest_id", 7658096}, {"instance_id", 55}, {"accept_time", 1000}, {"step_id", 1}, {"process_started_at", kit::PROCESS_STARTED}};
    clock.advance(1s);
    json proof = {{"kind", "owned_objective_interaction"},
                  {"confirmed", true},
                  {"ownership_verified", true},
                  {"node_id", "travel-1"},
                  {"quest_id", 7658096},
                  {"instance_id", 55},
                  {"accept_time", 1000},
                  {"step_id", 1},
                  {"objective_index", 1},
                  {"process_started_at", kit::PROCESS_STARTED},
                  {"npc_id", 10101 + 4294967296LL},
                  {"source", "current-dialogue-memory"},
                  {"observed_at", base::iso_utc(clock.utc_now())},
                  {"session_id", kit::SESSION},
                  {"character_id", kit::CHARACTER}};
    json settled = snapshot(closed);
    settled["interaction_ready"] = json::array({proof});
    const json resolved = plan(talk, settled, pending);
    ASSERT_EQ(resolved["status"], "transition") << resolved.dump();
    EXPECT_EQ(resolved["reason"], "current_owned_interaction_resolved_target_approach");
    EXPECT_EQ(resolved["next_receipt"]["phase"], "objective.arrived");
    EXPECT_EQ(resolved["geometric_arrival_verified"], false);
    // Another NPC does not settle it.
    settled["interaction_ready"][0]["npc_id"] = 10102;
    EXPECT_NE(plan(talk, settled, pending)["status"], "transition");

    // Arrived: the interaction comes from the observers; with an observer
    // proposal present the travel step yields and the bridge answers.
    json at = resolved["next_receipt"];
    EXPECT_EQ(plan(talk, snapshot(closed), at)["wait_reason"], "destination_arrived_current_interaction_required");
    json proposed = snapshot(closed);
    proposed["action_proposals"] = {{"travel-1", {{"status", "ready"}}}};
    EXPECT_FALSE(travel::detail::objective_travel(TORVEK_BIN_DIR, talk, proposed, at, clock).has_value());
}

TEST_F(Travel, AMapOpenedWithoutAQuestMarkerHandsOverToDirectMovement) {
    // The autoplay opened the map (offer mode); the open map shows no marker
    // of the instance: transition to the direct approach.
    json m = map();
    m["markers"] = json::array();
    json n = node("dialogue.talk");
    json s = snapshot(m);
    s["action_requests"] = json::array({request()});
    const json receipt = {{"node_id", "travel-1"},
                          {"quest_id", 7658096},
                          {"session_id", kit::SESSION},
                          {"character_id", kit::CHARACTER},
                          {"observed_at", base::iso_utc(clock.utc_now() - 1s)},
                          {"phase", "quest_autoplay.quest_map_open_sent"},
                          {"dispatch_state", "sent"},
                          {"child_receipt",
                           {{"owner", arbeit_movement::detail::owner(m)},
                            {"goal_key", arbeit_movement::detail::digest({{"quest_id", 7658096}, {"instance_id", 55}, {"accept_time", 1000}})},
                            {"captured_at", base::iso_utc(clock.utc_now() - 1s)},
                            {"phase", "quest_map_open_sent"}}}};
    const json turned = plan(n, s, receipt);
    ASSERT_EQ(turned["status"], "transition") << turned.dump();
    EXPECT_EQ(turned["reason"], "current_open_map_has_no_native_quest_marker_use_direct_target");
    EXPECT_EQ(turned["next_receipt"]["phase"], "movement.approach_ready");
    EXPECT_FALSE(turned["next_receipt"].contains("child_receipt"));
    EXPECT_EQ(turned["effect_evidence"][0]["map_open_observed"], true);
    EXPECT_EQ(turned["effect_evidence"][0]["native_autoplay_dispatched"], false);
    // The same frame as the open: no transition.
    json same = receipt;
    same["observed_at"] = m["captured_at"];
    EXPECT_EQ(plan(n, s, same)["status"], "waiting");
}

}  // namespace
}  // namespace torvek2
