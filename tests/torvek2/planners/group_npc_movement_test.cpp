// The spawned-target walk: the group NPC and world target planners over the
// owned rows their observers bind, on the shipped source pins, movement
// definitions and region rules (copied unchanged into the goal world's data
// root).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "fixtures/quest_core/map_observation.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/typed_program_kit.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/group_npc_movement.hpp"
#include "torvek2/planners/typed_region_movement.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace gm = group_npc_movement;
namespace wt = world_targets;
using testing::GoalWorld;

// Tick times of the goal world: the programs were read at 03:00:00.
std::string spawn_at(int tenths) {
    const int s = tenths / 10, t = tenths % 10;
    return "2026-12-16T03:00:0" + std::to_string(s) + "." + std::to_string(t) + "00000+00:00";
}

struct SpawnWorld : GoalWorld {
    bool group;
    SpawnWorld(bool group_walk) : group(group_walk) {
        for (const std::string_view file : {wt::SOURCE_REF, group_npcs::SOURCE_REF, MOVEMENT_MAP_FILE, typed_region_movement::RULES_REF}) {
            fixtures::write_text(dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
    }

    json node() const { return group ? GoalWorld::node(0, "dialogue.talk") : GoalWorld::node(0); }
    json program() const { return group ? GoalWorld::talk_group(0, "Guards") : GoalWorld::inspect(0, 51001); }

    // The open local map of the shipped channel 7's world, captured at `tenths`.
    static json map(int tenths, bool visible = true) {
        base::VirtualClock clock;
        json m = fixtures::quest_core::map_observation(clock);
        m["captured_at"] = spawn_at(tenths);
        m["process_started_at"] = STARTED;
        m["identity"]["character_id"] = CHARACTER;
        m["geo_data_key"] = "Tirchonaill_Geo";
        m["map_visible"] = visible;
        return m;
    }

    // A spawned target at a world position with its projection on `m`.
    json target(std::uint32_t slot, std::uint16_t generation, const json& m, json world = {10.5, -3.25}, json at = {100.0, 50.0}) const {
        const json pins = wt::source_pins(dir.path());
        json t = {{"domain", group ? "NPC" : "InstantProp"},
                  {"definition_id", group ? 30001 : 51001},
                  {"table_domain", group ? "NPCSheet" : "InstantPropSheet"},
                  {"entity_key", wt::entity_key(wt::slot_key_bytes(4, slot, generation))},
                  {"current_channel", {{"table_domain", "ChannelSheet"}, {"id", 7}}},
                  {"position", {{"coordinate_space", "System.Numerics.Vector2/current channel"}, {"x", world[0]}, {"y", world[1]}}},
                  {"identity_pointer", 4096 + slot},
                  {"location_pointer", 8192 + slot},
                  {"entity_pointer", 12288 + slot},
                  {"replicated_present", true},
                  {"membership_verified", true}};
        if (group) t["group_membership"] = {{"group_name", "Guards"}, {"npc_id", 30001}, {"verified", true}, {"source_ref", group_npcs::SOURCE_REF}};
        t["projection"] = {{"confirmed", true},
                           {"source", typed_region_movement::PROJECTION_SOURCE},
                           {"source_ref", typed_region_movement::RULES_REF},
                           {"source_hash", typed_region_movement::rules(dir.path())["source_hash"]},
                           {"source_version", {{"game_assembly_sha256", pins["game_assembly_sha256"]}, {"metadata_sha256", pins["metadata_sha256"]}}},
                           {"coordinate_space", "current-map"},
                           {"map_position", std::move(at)},
                           {"world_position", std::move(world)},
                           {"world_data_key", "Tirchonaill"},
                           {"geo_data_key", "Tirchonaill_Geo"},
                           {"observed_at", m["captured_at"]},
                           {"process_started_at", STARTED},
                           {"character_id", CHARACTER},
                           {"session_id", "session-1"}};
        t["projection_map_identity"] = wt::map_identity(m);
        return t;
    }

    // The tick's snapshot: the owned rows the observer binds for `targets`,
    // and the map, at `tenths`.
    json snapshot(const json& m, json targets, int tenths) const {
        json s = GoalWorld::snapshot({program()});
        s["now"] = spawn_at(tenths);
        const json pins = group ? group_npcs::source_pins(dir.path()) : wt::source_pins(dir.path());
        json observation = {{"pid", 4242},
                            {"process_started_at", STARTED},
                            {"identity", {{"character_id", CHARACTER}}},
                            {"targets", std::move(targets)},
                            {"current_channel", {{"table_domain", "ChannelSheet"}, {"id", 7}}},
                            {"observed_at", m["captured_at"]},
                            {"source", group ? group_npcs::SOURCE : wt::SOURCE},
                            {"source_hash", pins["source_hash"]},
                            {"source_version", {{"game_assembly_sha256", pins["game_assembly_sha256"]}, {"metadata_sha256", pins["metadata_sha256"]}}},
                            {"stable", true}};
        if (group) observation["group_name"] = "Guards";
        s[group ? "current_group_npc_targets" : "current_world_targets"] =
            group ? group_npcs::bind_current_group_npc_targets(dir.path(), node(), s, observation) : wt::bind_current_world_targets(dir.path(), node(), s, observation);
        s["map"] = {{"ok", true}, {"snapshot", m}};
        return s;
    }

    json plan(const json& s, const json& receipt) const {
        return group ? gm::plan_group_npc_movement(dir.path(), node(), s, receipt) : gm::plan_world_target_movement(dir.path(), node(), s, receipt);
    }
    std::string field(const char* name) const { return std::string(group ? "group_npc_" : "world_target_") + name; }
};

class SpawnWalk : public ::testing::TestWithParam<bool> {};

// View, then point: the map is driven to the world, a newer local frame
// resolves the view receipt and the projected point is long-pressed.
TEST_P(SpawnWalk, ViewThenPointOnTheProjectedPosition) {
    SpawnWorld w(GetParam());
    const json closed = SpawnWorld::map(10, false);
    const json opened = w.plan(w.snapshot(closed, {w.target(5, 2, closed)}, 10), nullptr);
    ASSERT_EQ(opened["status"], "action") << opened.dump();
    EXPECT_EQ(opened["action"]["role"], "map.open");
    const json view = opened["next_receipt"];
    EXPECT_EQ(view[w.field("stage")], "view");
    EXPECT_EQ(view[w.field("key")]["InnerKey"], 5 * 65536 + 2);
    EXPECT_TRUE(view[w.field("goal")]["marker_id"].get<std::string>().starts_with(w.group ? "group-npc-view:" : "world-target-view:"));
    EXPECT_EQ(view["spawned_world_position"], json({10.5, -3.25}));
    EXPECT_EQ(opened["evidence"]["objective_arrival_confirmed"], false);
    EXPECT_EQ(opened["evidence"]["interaction_completed"], false);
    EXPECT_EQ(opened["evidence"]["target_choice"], gm::TARGET_CHOICE);

    // The same instant of a local map does not let the view go.
    const json same = SpawnWorld::map(10);
    const json held = w.plan(w.snapshot(same, {w.target(5, 2, same)}, 10), view);
    EXPECT_EQ(held["wait_reason"], w.group ? "pending_group_npc_view_fresh_effect_required" : "pending_world_target_view_fresh_effect_required");
    EXPECT_EQ(held["next_receipt"], view);
    EXPECT_EQ(held.contains("wait_kind"), w.group);

    // A newer one does: the point stage long-presses the projection.
    const json local = SpawnWorld::map(15);
    const json pressed = w.plan(w.snapshot(local, {w.target(5, 2, local)}, 15), view);
    ASSERT_EQ(pressed["status"], "action") << pressed.dump();
    EXPECT_EQ(pressed["action"]["kind"], "map_long_press");
    const json& point = pressed["next_receipt"];
    EXPECT_EQ(point[w.field("stage")], "point");
    EXPECT_EQ(point[w.field("goal")]["map_position"], json({100.0, 50.0}));
    EXPECT_EQ(point[w.field("goal")]["channel_id"], 7);
    EXPECT_EQ(point[w.field("goal")]["title"], w.group ? "current owned group NPC 30001" : "current owned InstantProp 51001");
    EXPECT_EQ(point["resolved_view_receipt"], view);
    EXPECT_EQ(point[w.group ? "group_npc_id" : "world_target_definition_id"], w.group ? 30001 : 51001);

    // Without a projection the point stage names why.
    json blind = w.target(5, 2, local);
    blind.erase("projection");
    blind["projection_missing"] = "current_projection_geo_mismatch";
    EXPECT_EQ(w.plan(w.snapshot(local, {blind}, 15), nullptr)["wait_reason"],
              std::string(gm::MSG_PROJECTION_REQUIRED) + "current_projection_geo_mismatch");
    blind.erase("projection_missing");
    EXPECT_EQ(w.plan(w.snapshot(local, {blind}, 15), nullptr)["wait_reason"], std::string(gm::MSG_PROJECTION_REQUIRED) + "no current projection");
}

// Two candidates are never chosen between; once an input bound one, a
// second member changes nothing; a despawn leaves the count at 0 and the
// receipt kept.
TEST_P(SpawnWalk, OneCandidateAndTheBoundGenerationKey) {
    SpawnWorld w(GetParam());
    const json closed = SpawnWorld::map(10, false);
    const json two = w.plan(w.snapshot(closed, {w.target(5, 2, closed), w.target(6, 1, closed)}, 10), nullptr);
    EXPECT_EQ(two["status"], "waiting");
    EXPECT_EQ(two["wait_reason"], std::string(gm::MSG_AMBIGUOUS) + "2");
    EXPECT_TRUE(two["action"].is_null());

    const json view = w.plan(w.snapshot(closed, {w.target(5, 2, closed)}, 10), nullptr)["next_receipt"];
    const json more = SpawnWorld::map(15);
    const json on = w.plan(w.snapshot(more, {w.target(6, 1, more, {1.0, 1.0}, {20.0, 20.0}), w.target(5, 2, more)}, 15), view);
    ASSERT_EQ(on["status"], "action") << on.dump();
    EXPECT_EQ(on["next_receipt"][w.field("key")], view[w.field("key")]);
    EXPECT_EQ(on["next_receipt"][w.field("goal")]["map_position"], json({100.0, 50.0}));

    const json gone = w.plan(w.snapshot(more, json::array({w.target(6, 1, more)}), 15), view);
    EXPECT_EQ(gone["wait_reason"], std::string(gm::MSG_AMBIGUOUS) + "0");
    EXPECT_EQ(gone["next_receipt"], view);
}

// The entity walks away after the move input: no second move until the
// character has arrived where it was sent, on a newer frame; then the
// transition, and the replan plans a fresh point for the same entity.
TEST_P(SpawnWalk, AMovedTargetIsReplannedOnlyAfterArrival) {
    SpawnWorld w(GetParam());
    const json local = SpawnWorld::map(10);
    json point = w.plan(w.snapshot(local, {w.target(5, 2, local)}, 10), nullptr)["next_receipt"];
    ASSERT_EQ(point[w.field("stage")], "point") << point.dump();
    point["phase"] = "move_sent";
    point["target"] = {{"world_position", {10.5, -3.25}}, {"target_channel", 7}};

    // Walking: the target is elsewhere, the character not yet there.
    json walking = SpawnWorld::map(15);
    walking["world_position"] = {4.0, 0.0};
    const json away = w.target(5, 2, walking, {30.0, 8.0}, {140.0, 60.0});
    const json pending = w.plan(w.snapshot(walking, {away}, 15), point);
    EXPECT_EQ(pending["wait_reason"], gm::MSG_MOVED);
    EXPECT_EQ(pending["next_receipt"], point);
    EXPECT_TRUE(pending["action"].is_null());

    // Arrived at the planned position, but on the receipt's own frame.
    json there = SpawnWorld::map(10);
    there["world_position"] = {10.5, -3.25};
    EXPECT_EQ(w.plan(w.snapshot(there, {w.target(5, 2, there, {30.0, 8.0}, {140.0, 60.0})}, 10), point)["wait_reason"], gm::MSG_MOVED);

    // Arrived on a newer frame: the transition to a replan.
    there["captured_at"] = spawn_at(20);
    const json moved = w.target(5, 2, there, {30.0, 8.0}, {140.0, 60.0});
    const json turned = w.plan(w.snapshot(there, {moved}, 20), point);
    ASSERT_EQ(turned["status"], "transition") << turned.dump();
    EXPECT_EQ(turned["wait_reason"],
              w.group ? "original_group_npc_position_arrived_replan_same_entity" : "original_world_target_position_arrived_replan_same_entity");
    const json replan = turned["next_receipt"];
    EXPECT_EQ(replan["phase"], "replan_ready");
    EXPECT_EQ(replan[w.field("stage")], "replan");
    EXPECT_EQ(replan["dispatch_state"], "effect_confirmed");
    EXPECT_EQ(replan["resolved_navigation_receipt"], point);
    EXPECT_EQ(replan["original_goal_arrival"]["confirmed"], true);
    EXPECT_EQ(turned["evidence"]["current_spawned_world_position"], json({30.0, 8.0}));
    EXPECT_FALSE(turned["evidence"]["original_goal_arrival"].empty());

    // The replan: a fresh point for the same entity, the replan kept.
    const json again = w.plan(w.snapshot(there, {moved}, 20), replan);
    ASSERT_EQ(again["status"], "action") << again.dump();
    EXPECT_EQ(again["next_receipt"][w.field("goal")]["map_position"], json({140.0, 60.0}));
    EXPECT_EQ(again["next_receipt"]["resolved_replan_receipt"], replan);
    EXPECT_EQ(again["next_receipt"][w.field("key")], point[w.field("key")]);

    // A replan whose arrival is later than the frame waits.
    json early = replan;
    early["original_goal_arrival"]["observed_at"] = spawn_at(25);
    EXPECT_EQ(w.plan(w.snapshot(there, {moved}, 20), early)["wait_reason"],
              w.group ? "pending_group_npc_replan_effect_receipt_invalid" : "pending_world_target_replan_effect_receipt_invalid");
}

// Before the move input the point is held: a projection moved by one unit
// gives no new long press; the group's wait is an owned input effect wait,
// the world target's a plain one.
TEST_P(SpawnWalk, AChangedProjectionBeforeTheMoveHoldsThePoint) {
    SpawnWorld w(GetParam());
    const json local = SpawnWorld::map(10);
    json point = w.plan(w.snapshot(local, {w.target(5, 2, local)}, 10), nullptr)["next_receipt"];
    ASSERT_EQ(point["phase"], "select_sent") << point.dump();
    const json later = SpawnWorld::map(15);
    const json shifted = w.plan(w.snapshot(later, {w.target(5, 2, later, {10.5, -3.25}, {101.0, 50.0})}, 15), point);
    EXPECT_EQ(shifted["wait_reason"],
              w.group ? "pending_group_npc_point_projection_changed_no_resend" : "pending_world_target_point_projection_changed_no_resend");
    EXPECT_EQ(shifted["next_receipt"], point);
    if (w.group) {
        EXPECT_EQ(shifted["wait_kind"], gm::WAIT_KIND);
        EXPECT_EQ(shifted["wait_family"], gm::WAIT_FAMILY);
    } else {
        EXPECT_FALSE(shifted.contains("wait_kind"));
        EXPECT_FALSE(shifted.contains("wait_family"));
    }
    // The same projection plans on with the receipt (the selection is still
    // pending, so the map planner holds it).
    const json kept = w.plan(w.snapshot(later, {w.target(5, 2, later)}, 15), point);
    EXPECT_EQ(kept["wait_reason"], "target_selection_effect_unconfirmed_no_resend");
}

// Refusals: keys, membership, owners and selections on other channels.
TEST_P(SpawnWalk, Refusals) {
    SpawnWorld w(GetParam());
    const json local = SpawnWorld::map(10);
    const struct {
        const char* what;
        std::function<void(json& snapshot, json& row)> edit;
        std::string reason;
    } cases[] = {
        {"raw bytes that disagree with the key", [](json&, json& row) { row["target"]["entity_key"]["raw_hex"] = "0400000002000600"; },
         std::string(gm::MSG_MEMBERSHIP)},
        {"not replicated", [](json&, json& row) { row["target"]["replicated_present"] = false; }, std::string(gm::MSG_MEMBERSHIP)},
        {"another owner field", [](json&, json& row) { row["accept_time"] = 1; }, std::string(gm::MSG_AMBIGUOUS) + "0"},
        {"another source hash", [](json&, json& row) { row["source_hash"] = std::string(64, '0'); }, std::string(gm::MSG_AMBIGUOUS) + "0"},
        {"a stale row", [](json&, json& row) { row["observed_at"] = "2026-12-16T02:59:50Z"; }, std::string(gm::MSG_AMBIGUOUS) + "0"},
        {"a channel without a game space", [](json&, json& row) { row["target"]["current_channel"]["id"] = 8; }, std::string(gm::MSG_SPACE)},
        {"a map of another session", [](json& s, json&) { s["map"]["snapshot"]["session_id"] = "session-2"; },
         w.group ? "current_group_npc_map_owner_mismatch" : "current_world_target_map_owner_mismatch"},
        {"no map", [](json& s, json&) { s["map"]["ok"] = false; },
         w.group ? "current_group_npc_map_observation_required" : "current_world_target_map_observation_required"},
        {"a long press on channel 8", [](json& s, json&) { s["map"]["snapshot"]["selected"] = {{"long_press", true}, {"detail", {{"target_channel", 8}}}}; },
         std::string(gm::MSG_CHANNEL)},
        {"a long press on channel -1", [](json& s, json&) { s["map"]["snapshot"]["selected"] = {{"long_press", true}, {"detail", {{"target_channel", -1}}}}; },
         std::string(gm::MSG_CHANNEL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json s = w.snapshot(local, {w.target(5, 2, local)}, 10);
        json& row = s[w.group ? "current_group_npc_targets" : "current_world_targets"][0];
        c.edit(s, row);
        const json r = w.plan(s, nullptr);
        EXPECT_EQ(r["wait_reason"], c.reason) << r.dump();
        EXPECT_EQ(r["evidence"]["objective_arrival_confirmed"], false);
    }
    if (w.group) {
        json s = w.snapshot(local, {w.target(5, 2, local)}, 10);
        s["current_group_npc_targets"][0]["target"]["group_membership"]["verified"] = false;
        EXPECT_EQ(w.plan(s, nullptr)["wait_reason"], "current_group_npc_membership_unverified");
    }
    // Channels compare on their low 32 bits: 7 - 2^32 and 7 + 2^32 are 7.
    for (const std::int64_t same : {INT64_C(7) - 4294967296, INT64_C(7) + 4294967296}) {
        json s = w.snapshot(local, {w.target(5, 2, local)}, 10);
        s["map"]["snapshot"]["selected"] = {{"long_press", true}, {"detail", {{"target_channel", same}}}};
        EXPECT_NE(w.plan(s, nullptr)["wait_reason"], gm::MSG_CHANNEL) << same;
    }
    // A program that is not the node's kind ends in the planner's own refusal.
    json s = w.snapshot(local, {w.target(5, 2, local)}, 10);
    s["objective_programs"] = json::array();
    EXPECT_TRUE(w.plan(s, nullptr)["wait_reason"].get<std::string>().starts_with(w.group ? "group_npc_movement_unavailable:"
                                                                                         : "world_target_movement_unavailable:"));
}

// Through the operation planner: a talk to the group (or an inspection of
// the prop) owns its approach; the group's held point becomes an input-effect
// wait contract over the node's receipt, the world target's does not.
TEST_P(SpawnWalk, TheOperationPlannerOwnsTheApproach) {
    SpawnWorld w(GetParam());
    PlannerHooks hooks;
    base::VirtualClock clock;
    install_travel(hooks, w.dir.path(), {}, clock);
    const json local = SpawnWorld::map(10);
    json s = w.snapshot(local, {w.target(5, 2, local)}, 10);
    json n = w.node();
    n["params"]["typed_operands"] =
        (w.group ? group_npcs::owned_group_program(w.dir.path(), n, s) : wt::owned_instant_prop_program(w.dir.path(), n, s))["operands"];
    const json pressed = plan_operation(n, s, nullptr, hooks, clock);
    ASSERT_EQ(pressed["status"], "action") << pressed.dump();
    EXPECT_EQ(pressed["next_receipt"]["phase"], "movement.select_sent");
    EXPECT_EQ(pressed["next_receipt"]["child_receipt"][w.field("stage")], "point");

    json receipt = pressed["next_receipt"];
    receipt["dispatch_state"] = "sent";
    const json later = SpawnWorld::map(15);
    const json held = plan_operation(n, w.snapshot(later, {w.target(5, 2, later, {10.5, -3.25}, {101.0, 50.0})}, 15), receipt, hooks, clock);
    EXPECT_EQ(held["status"], "waiting") << held.dump();
    EXPECT_EQ(held["parent_operation"], n["op"]);
    if (w.group) {
        EXPECT_EQ(held["wait_reason"], "pending_group_npc_point_projection_changed_no_resend");
        EXPECT_EQ(held["wait_contract"], effect_wait_contract(receipt, gm::WAIT_FAMILY));
        EXPECT_FALSE(held["wait_contract"].is_null());
    } else {
        EXPECT_EQ(held["wait_reason"], "pending_world_target_point_projection_changed_no_resend");
        EXPECT_TRUE(held["wait_contract"].is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(GroupAndWorld, SpawnWalk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "GroupNpc" : "WorldTarget"; });

}  // namespace
}  // namespace torvek2
