// The native gather planner over the shipped data: the selection tape and
// travel link of the bound route from the shipped tape builder, the waits of
// every gap, the idle evidence that ends owned gathering, the owned official
// stop, the resume after the game's gathering ended, the locked-detail reset,
// the cleanup when the quest step ended, and the dispatch steps it fills.
#include "torvek2/records/planner_result.hpp"
#include "torvek2/planners/native_gather.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/clock.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/observers/life_goal_kit.hpp"
#include "torvek2/observers/life_provider.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/bag_recovery.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/gather_tape_builder.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/records/run_state.hpp"
#include "bag_canvas_kit.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using testing::GoalWorld;
using testing::LifeGoalWorld;

constexpr const char* GATHER_LIFE_AT = "2026-12-16T03:00:00.900Z";
constexpr const char* GATHER_RECEIPT_AT = "2026-12-16T03:00:00.200Z";
const json GATHER_SAFE = json::array({0, 0, 1920, 1080});

// One gathering goal on the shipped root: the shipped tape builder and rule
// values, the bound program of the shipped route, and a current observation
// of a confirmed field HUD at 70 % over a 1920x1080 client.
struct GatherWorld {
    testing::LifeShippedRoot shipped;
    mutable base::VirtualClock clock{*base::parse_iso_utc(GoalWorld::NOW)};
    mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    native_gather::GatherHooks hooks{arbeit_movement::gather_tape_builder(shipped.path, fixtures::shipped_resources(), {},
                                                                          [rules = rules] { return std::shared_ptr<const json>(rules, &rules->values()); }),
                                     shipped.path};
    json node = LifeGoalWorld::node();
    json snapshot = [] {
        json s = LifeGoalWorld::snapshot({LifeGoalWorld::program()});
        s["observed_at"] = GATHER_LIFE_AT;
        s["input_owner"] = {{"epoch", "epoch-7"}, {"continuous", true}};
        s["pending_input"] = {{"operation_id", "op-native"}};
        return s;
    }();

    GatherWorld() {
        snapshot["native_life"] = {{"session_id", "session-1"},
                                   {"character_id", GoalWorld::CHARACTER},
                                   {"source", "native-life"},
                                   {"observed_at", GATHER_LIFE_AT},
                                   {"route_id", LifeGoalWorld::ROUTE},
                                   {"confirmed", true},
                                   {"node_id", "gather-0"},
                                   {"semantics", "life.gather"},
                                   {"objective_binding", bind_native_gather_objective(shipped.path, node, snapshot, nullptr, clock)},
                                   {"viewport", {1920, 1080}},
                                   {"ui_percent", 70},
                                   {"canvas_scale", 1.0},
                                   {"safe_rect", GATHER_SAFE},
                                   {"profile_confirmed", true},
                                   {"checkpoint", "field_idle"},
                                   {"current_unlock_confirmed", false}};
    }
    json& life() { return snapshot["native_life"]; }
    // A receipt this planner left in `phase` for the route.
    static json receipt(const char* phase, json child = {{"route_id", LifeGoalWorld::ROUTE}}) {
        return {{"node_id", "gather-0"},
                {"quest_id", 501},
                {"session_id", "session-1"},
                {"character_id", GoalWorld::CHARACTER},
                {"observed_at", GATHER_RECEIPT_AT},
                {"dispatch_state", "prepared"},
                {"phase", phase},
                {"goal_scope", {{"quest_id", 501}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 3}, {"process_started_at", GoalWorld::STARTED}}},
                {"child_receipt", std::move(child)}};
    }
    // An idle (or busy) reading of the official activity at `at`.
    static json idle_row(const char* at, const char* route = LifeGoalWorld::ROUTE, bool idle = true) {
        return {{"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}, {"source", "official-cli:get_activity"},
                {"observed_at", at},         {"idle", idle},                          {"route_id", route}};
    }
    // The observer's stop proposal for the owned input `operation`.
    static json stop_proposal(const char* operation = "op-native") {
        return {{"kind", "official_stop"},
                {"method", "stop_action"},
                {"params", nullptr},
                {"role", "gather.owned.stop"},
                {"observed_at", GATHER_LIFE_AT},
                {"session_id", "session-1"},
                {"character_id", GoalWorld::CHARACTER},
                {"source", "stop-source"},
                {"owned_operation_id", operation},
                {"goal_evidence", {{{"state", "complete"}}}},
                {"source_refs", {"life-source"}}};
    }
    json candidates;  // a hold shortage's candidates, or null for the objective
    json plan(const json& receipt) const { return native_gather::plan_native_gather(node, snapshot, receipt, candidates, hooks, clock); }
    json plan(const json& receipt, const json& rows) const { return native_gather::plan_native_gather(node, snapshot, receipt, rows, hooks, clock); }
    // The shipped tape of `route` at the world's layout, scroll rows bounded.
    json shipped_tape(const char* route = LifeGoalWorld::ROUTE) const {
        json rows = arbeit_movement::prepare_gather_tape(shipped.path, fixtures::shipped_documents(rules), route, 1920, 1080, 70, GATHER_SAFE).at("actions");
        for (json& row : rows) {
            if (row.at("kind") == "scroll") row["safe_rect"] = GATHER_SAFE;
        }
        return rows;
    }
    json sources() const {
        json out = movement_document(TORVEK_BIN_DIR)->at("sources");
        for (const json& ref : life().at("objective_binding").at("source_refs")) out.push_back(ref);
        return out;
    }
    const json& life() const { return snapshot.at("native_life"); }
};

TEST(NativeGather, TheFirstSelectionIsTheShippedTapeOfTheBoundRoute) {
    GatherWorld w;
    const json out = w.plan(nullptr);
    ASSERT_EQ(out.at("status"), "action") << out.dump();
    const json& proposal = out.at("proposal");
    EXPECT_EQ(proposal.at("actions"), w.shipped_tape());
    EXPECT_EQ(proposal.at("source_refs"), w.sources());
    EXPECT_EQ(proposal.at("current_binding").at("phase"), "gather.selection");
    EXPECT_EQ(out.at("prior_effect_confirmed"), false);
    const json& receipt = out.at("next_receipt");
    EXPECT_EQ(receipt.at("phase"), "gather.selection");
    EXPECT_EQ(receipt.at("child_receipt").at("route_id"), LifeGoalWorld::ROUTE);
    EXPECT_EQ(receipt.at("goal_scope").at("instance_id"), 11);
}

// Every gap before an input is a named wait that keeps the receipt.
TEST(NativeGather, EveryGapIsANamedWait) {
    using Change = std::function<void(GatherWorld&, json& receipt)>;
    const struct {
        const char* name;
        Change change;
        const char* reason;
        json missing;
    } cases[] = {
        {"a stale observation", [](GatherWorld& w, json&) { w.life()["observed_at"] = "2026-12-16T02:59:50Z"; }, "current_native_life_binding_unavailable",
         {"current_native_life"}},
        {"an unconfirmed observation", [](GatherWorld& w, json&) { w.life()["confirmed"] = false; }, "current_native_life_binding_unavailable",
         {"current_native_life"}},
        {"another node's observation", [](GatherWorld& w, json&) { w.life()["node_id"] = "gather-9"; }, "gather_objective_semantics_unavailable",
         {"current_typed_gather_objective_binding"}},
        {"an observation of another route", [](GatherWorld& w, json&) { w.life()["route_id"] = "apple-tree"; },
         "current_typed_gather_objective_to_route_unavailable", {"same_current_typed_gatherable_source_route"}},
        {"an observed binding that differs", [](GatherWorld& w, json&) { w.life()["objective_binding"]["observed_at"] = "x"; },
         "current_typed_gather_objective_to_route_unavailable", {"same_current_typed_gatherable_source_route"}},
        {"no typed program", [](GatherWorld& w, json&) { w.snapshot["objective_programs"] = json::array(); },
         "current_typed_gather_objective_to_route_unavailable",
         {std::string(GATHER_BINDING_REFUSED) + "unique_current_owned_program_required"}},
        {"an unconfirmed profile while reconciling",
         [](GatherWorld& w, json&) {
             w.life()["profile_confirmed"] = false;
             w.life()["reconciliation_only"] = true;
         },
         "owned_gather_reconciliation_observing", {"two_current_idle_observations_and_current_field_layout"}},
        {"an unconfirmed profile", [](GatherWorld& w, json&) { w.life().erase("profile_confirmed"); }, "gather_profile_unconfirmed", {"current_profile"}},
        {"a locked detail whose unlock is unknown",
         [](GatherWorld& w, json& r) {
             r = GatherWorld::receipt("gather.selection");
             w.life()["checkpoint"] = "locked_detail";
             w.life()["current_unlock_confirmed"] = nullptr;
             w.life()["restriction_evidence"] = GatherWorld::idle_row(GATHER_LIFE_AT);
             w.life()["restriction_evidence"]["identity_binding"] = "own tape";
             w.life()["selection_reset_action"] = {{"kind", "key"}, {"key", "ESC"}};
             w.life()["next_route_id"] = "apple-tree";
         },
         "locked_gather_detail_reset_unproven", {"current_owned_locked_detail"}},
        {"a selected detail not yet unlocked",
         [](GatherWorld& w, json& r) {
             r = GatherWorld::receipt("gather.selection");
             w.life()["checkpoint"] = "selected_detail";
         },
         "gather_current_unlock_unconfirmed", {"current_gatherable_unlock"}},
        {"a selected detail of another route than the owned one",
         [](GatherWorld& w, json& r) {
             r = GatherWorld::receipt("gather.selection", {{"route_id", "apple-tree"}});
             w.life()["checkpoint"] = "selected_detail";
             w.life()["current_unlock_confirmed"] = true;
         },
         "owned_gather_selection_changed", {"same_owned_gather_route"}},
        {"a reset whose successor changed",
         [](GatherWorld& w, json& r) {
             r = GatherWorld::receipt("gather.selection_reset", {{"route_id", "apple-tree"}, {"next_route_id", "fishing-pond"}});
             w.life()["selection_reset_confirmed"] = true;
         },
         "gather_reset_successor_route_changed", {"same_selected_next_candidate"}},
        {"a layout without a viewport", [](GatherWorld& w, json&) { w.life().erase("viewport"); }, "native_gather_geometry_unavailable",
         {"current_native_life_layout_required"}},
        {"a route the tape builder does not know",
         [](GatherWorld& w, json&) {
             w.hooks.tape = [](const std::string&, const json&, const json&, double, const json&) -> GatherTape {
                 throw arbeit_movement::MovementEvidenceUnavailable("movement_evidence_unavailable:gather_route_unknown");
             };
         },
         "native_gather_geometry_unavailable", {"movement_evidence_unavailable:gather_route_unknown"}},
        {"a sent tape with nothing new observed", [](GatherWorld&, json& r) { r = GatherWorld::receipt("gather.selection"); },
         "native_gather_effect_pending", {"current_inventory_goal", "owned_native_stop_or_two_distinct_idle_observations"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatherWorld w;
        json receipt;
        c.change(w, receipt);
        const json out = w.plan(receipt);
        EXPECT_EQ(out.at("status"), "waiting");
        EXPECT_EQ(out.at("reason"), c.reason);
        EXPECT_EQ(out.at("missing"), c.missing);
        EXPECT_EQ(out.at("next_receipt"), receipt);
    }
}

// A hold shortage gathers only on a native gathering candidate route; the
// typed objective binding is not asked.
TEST(NativeGather, AHoldGathersOnlyOnACandidateRoute) {
    GatherWorld w;
    w.node = {{"id", "hold-0"}, {"op", "inventory.hold"}, {"quest_id", 501}, {"step_id", 3}, {"params", {{"item_id", 7}}}};
    w.life().erase("semantics");
    w.life().erase("objective_binding");
    const struct {
        const char* name;
        json candidates;
        const char* status;
    } cases[] = {
        {"one native gathering route of another node", {{{"kind", "native_gather"}, {"route_id", "apple-tree"}}}, "waiting"},
        {"the route as a crafting candidate", {{{"kind", "native_craft"}, {"route_id", LifeGoalWorld::ROUTE}}}, "waiting"},
        {"no candidate", json::array(), "waiting"},
        {"the route among others", {{{"kind", "native_gather"}, {"route_id", "apple-tree"}}, {{"kind", "native_gather"}, {"route_id", LifeGoalWorld::ROUTE}}},
         "action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json out = w.plan(nullptr, c.candidates);
        EXPECT_EQ(out.at("status"), c.status);
        if (out.at("status") == "waiting") {
            EXPECT_EQ(out.at("reason"), "gather_output_route_mismatch");
            EXPECT_EQ(out.at("missing"), json::array({"current_route_in_source_output_candidates"}));
        } else {
            EXPECT_EQ(out.at("proposal").at("actions"), w.shipped_tape());
            EXPECT_EQ(out.at("proposal").at("source_refs"), movement_document(TORVEK_BIN_DIR)->at("sources"));
        }
    }
    // A route far down its list: the wheel rows carry the observed safe area.
    w.life()["route_id"] = "logging-16";
    w.life()["safe_rect"] = {0, 0, 1920, 1040};
    const json scrolled = w.plan(nullptr, {{{"kind", "native_gather"}, {"route_id", "logging-16"}}});
    ASSERT_EQ(scrolled.at("status"), "action") << scrolled.dump();
    std::size_t wheels = 0;
    for (const json& row : scrolled.at("proposal").at("actions")) {
        if (row.at("kind") != "scroll") continue;
        ++wheels;
        EXPECT_EQ(row.at("safe_rect"), json({0, 0, 1920, 1040}));
    }
    EXPECT_GT(wheels, 0U);
}

// Only two idle readings of the owned route, at distinct times after the
// input, prove the game's gathering ended.
TEST(NativeGather, IdleEvidenceNeedsTwoDistinctReadingsAfterTheInput) {
    const struct {
        const char* name;
        const char* phase;
        json rows;
        std::size_t evidence;
    } cases[] = {
        {"two readings at distinct times", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 2},
        {"after the stop too", "gather.stop", {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 2},
        {"two readings at the same time", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.500+00:00")}, 0},
        {"one reading before the input", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.100Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 0},
        {"one reading at the input's time", "gather.native_activity",
         {GatherWorld::idle_row(GATHER_RECEIPT_AT), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 0},
        {"one reading of another route", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500Z", "apple-tree"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 0},
        {"one busy reading", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500Z", LifeGoalWorld::ROUTE, false), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 0},
        {"one reading without a zone", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 0},
        {"three readings, two of them equal", "gather.native_activity",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")},
         3},
        {"a selection receipt", "gather.selection",
         {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatherWorld w;
        w.life()["idle_observations"] = c.rows;
        const json evidence = native_gather::idle_evidence(w.snapshot, GatherWorld::receipt(c.phase), w.clock);
        EXPECT_EQ(evidence.size(), c.evidence);
    }
}

// The official stop goes out only for the owned input, alone, keeping that
// input for a retry the game answered without effect.
TEST(NativeGather, TheOwnedStopIsOnlyForTheOwnedInput) {
    GatherWorld w;
    w.life()["stop_proposal"] = GatherWorld::stop_proposal();
    const json receipt = GatherWorld::receipt("gather.native_activity");
    const auto stop = native_gather::owned_stop(w.node, w.snapshot, receipt, w.clock);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->at("status"), "action");
    EXPECT_EQ(stop->at("reason"), "owned_gather_goal_reached_stop_then_observe_idle");
    EXPECT_EQ(stop->at("proposal").at("actions"), json::array({GatherWorld::stop_proposal()}));
    EXPECT_EQ(stop->at("proposal").at("source_refs"), json::array({"life-source"}));
    EXPECT_EQ(stop->at("prior_effect_confirmed"), true);
    const json& next = stop->at("next_receipt");
    EXPECT_EQ(next.at("phase"), "gather.stop");
    EXPECT_EQ(next.at("observed_at"), GATHER_LIFE_AT);
    EXPECT_EQ(next.at("child_receipt").at("native_pending"), w.snapshot.at("pending_input"));
    EXPECT_EQ(next.at("child_receipt").at("goal_scope"), receipt.at("goal_scope"));
    EXPECT_EQ(next.at("child_receipt").at("route_id"), LifeGoalWorld::ROUTE);

    // The retry: the stop's own record is pending now; the owned input is
    // the one the stop kept.
    json retry_receipt = next;
    GatherWorld r;
    r.life()["stop_proposal"] = GatherWorld::stop_proposal();
    r.life()["stop_retry_no_effect"] = true;
    r.life()["stop_retry_evidence"] = {{"status", "no_effect"}};
    r.snapshot["pending_input"] = {{"operation_id", "op-stop"}};
    const auto retry = native_gather::owned_stop(r.node, r.snapshot, retry_receipt, r.clock);
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(retry->at("next_receipt").at("child_receipt").at("native_pending").at("operation_id"), "op-native");

    using Change = std::function<void(GatherWorld&, json& receipt)>;
    const struct {
        const char* name;
        Change change;
    } none[] = {
        {"a proposal naming another input", [](GatherWorld& g, json&) { g.life()["stop_proposal"]["owned_operation_id"] = "op-other"; }},
        {"a stale proposal", [](GatherWorld& g, json&) { g.life()["stop_proposal"]["observed_at"] = "2026-12-16T02:59:50Z"; }},
        {"a proposal with parameters", [](GatherWorld& g, json&) { g.life()["stop_proposal"]["params"] = {{"x", 1}}; }},
        {"a proposal without goal evidence", [](GatherWorld& g, json&) { g.life()["stop_proposal"]["goal_evidence"] = json::array(); }},
        {"no pending input", [](GatherWorld& g, json&) { g.snapshot.erase("pending_input"); }},
        {"a stop again without a proven no-effect", [](GatherWorld&, json& rc) { rc["phase"] = "gather.stop"; }},
        {"a selection receipt", [](GatherWorld&, json& rc) { rc["phase"] = "gather.selection"; }},
    };
    for (const auto& c : none) {
        SCOPED_TRACE(c.name);
        GatherWorld g;
        g.life()["stop_proposal"] = GatherWorld::stop_proposal();
        json rc = GatherWorld::receipt("gather.native_activity");
        c.change(g, rc);
        EXPECT_FALSE(native_gather::owned_stop(g.node, g.snapshot, rc, g.clock).has_value());
    }
}

// The game's gathering ended before the goal: the tape again, only on a
// current field HUD laid out as the owned observation was.
TEST(NativeGather, AResumeNeedsTheSameRouteAndTheSameCurrentLayout) {
    const auto world = [](GatherWorld& w) {
        w.snapshot["observed_at"] = "2026-12-16T03:00:00.950Z";
        w.life()["idle_observations"] = {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")};
        w.snapshot["field_hud"] = {{"confirmed", true}, {"source", "hud"}, {"observed_at", "2026-12-16T03:00:00.950Z"},
                                   {"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}};
        w.snapshot["current_context"] = {{"ok", true}, {"field_hud", true}, {"profile", {{"visual_confirmed", true}, {"percent", 70.0}}}};
        w.snapshot["layout"] = {{"viewport", {1920, 1080}}, {"safe_rect", {0.0, 0.0, 1920.0, 1080.0}}, {"canvas_scale", 1.0},
                                {"observed_at", "2026-12-16T03:00:00.950Z"}, {"ui_percent", 70}};
    };
    GatherWorld w;
    world(w);
    const json out = w.plan(GatherWorld::receipt("gather.native_activity"));
    ASSERT_EQ(out.at("status"), "action") << out.dump();
    EXPECT_EQ(out.at("reason"), "owned_gather_ended_resume_remaining_goal");
    EXPECT_EQ(out.at("proposal").at("actions"), w.shipped_tape());
    EXPECT_EQ(out.at("effect_evidence"), w.life().at("idle_observations"));
    EXPECT_EQ(out.at("proposal").at("prior_effect_evidence"), w.life().at("idle_observations"));
    EXPECT_EQ(out.at("proposal").at("current_binding").at("resume_basis"), "same_route_two_distinct_idle_and_current_field_layout");
    EXPECT_EQ(out.at("next_receipt").at("phase"), "gather.selection");
    EXPECT_EQ(out.at("next_receipt").at("observed_at"), "2026-12-16T03:00:00.950Z");
    EXPECT_EQ(out.at("prior_effect_confirmed"), true);

    using Change = std::function<void(GatherWorld&, json& receipt)>;
    const struct {
        const char* name;
        Change change;
        const char* reason;
    } cases[] = {
        {"another canvas scale", [](GatherWorld& g, json&) { g.snapshot["layout"]["canvas_scale"] = 1.25; }, "gather_resume_current_layout_unconfirmed"},
        {"another safe area", [](GatherWorld& g, json&) { g.snapshot["layout"]["safe_rect"] = {0, 0, 1900, 1080}; }, "gather_resume_current_layout_unconfirmed"},
        {"another UI size", [](GatherWorld& g, json&) { g.snapshot["current_context"]["profile"]["percent"] = 80; }, "gather_resume_current_layout_unconfirmed"},
        {"a layout of another frame", [](GatherWorld& g, json&) { g.snapshot["layout"]["observed_at"] = "2026-12-16T03:00:00.900Z"; },
         "gather_resume_current_layout_unconfirmed"},
        {"no field HUD in the context", [](GatherWorld& g, json&) { g.snapshot["current_context"]["field_hud"] = false; },
         "gather_resume_current_layout_unconfirmed"},
        {"an unconfirmed field HUD", [](GatherWorld& g, json&) { g.snapshot["field_hud"]["confirmed"] = false; }, "gather_resume_field_hud_unconfirmed"},
        {"another route observed than the owned one",
         [](GatherWorld& g, json&) {
             g.node = {{"id", "gather-0"}, {"op", "inventory.hold"}, {"quest_id", 501}, {"step_id", 3}, {"params", {{"item_id", 7}}}};
             g.candidates = {{{"kind", "native_gather"}, {"route_id", "apple-tree"}}};
             g.life()["route_id"] = "apple-tree";
         },
         "gather_resume_route_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatherWorld g;
        world(g);
        json receipt = GatherWorld::receipt("gather.native_activity");
        c.change(g, receipt);
        const json waited = g.plan(receipt);
        EXPECT_EQ(waited.at("status"), "waiting");
        EXPECT_EQ(waited.at("reason"), c.reason);
    }
}

// A locked detail: Escape, then the tape of the next candidate route on the
// field; the travel link on an unlocked detail of the owned route.
TEST(NativeGather, ALockedDetailIsResetThenTheNextRouteIsSelected) {
    GatherWorld w;
    w.life()["checkpoint"] = "locked_detail";
    w.life()["restriction_evidence"] = GatherWorld::idle_row(GATHER_LIFE_AT);
    w.life()["restriction_evidence"]["identity_binding"] = "own tape";
    w.life()["selection_reset_action"] = {{"kind", "key"}, {"key", "ESC"}, {"role", "gather.locked_detail.close"}};
    w.life()["next_route_id"] = "apple-tree";
    w.life()["source_refs"] = {"life-source"};
    const json reset = w.plan(GatherWorld::receipt("gather.selection"));
    ASSERT_EQ(reset.at("status"), "action") << reset.dump();
    EXPECT_EQ(reset.at("proposal").at("actions"), json::array({w.life().at("selection_reset_action")}));
    EXPECT_EQ(reset.at("proposal").at("source_refs"), json::array({"life-source"}));
    EXPECT_EQ(reset.at("next_receipt").at("phase"), "gather.selection_reset");
    EXPECT_EQ(reset.at("next_receipt").at("child_receipt").at("next_route_id"), "apple-tree");
    EXPECT_EQ(reset.at("prior_effect_confirmed"), true);

    // The field again, the next route observed: its tape.
    GatherWorld next;
    next.node = {{"id", "hold-0"}, {"op", "inventory.hold"}, {"quest_id", 501}, {"step_id", 3}, {"params", {{"item_id", 7}}}};
    next.life()["route_id"] = "apple-tree";
    next.life()["selection_reset_confirmed"] = true;
    const json candidates = {{{"kind", "native_gather"}, {"route_id", LifeGoalWorld::ROUTE}}, {{"kind", "native_gather"}, {"route_id", "apple-tree"}}};
    json after = reset.at("next_receipt");
    after["node_id"] = "hold-0";
    const json selected = next.plan(after, candidates);
    ASSERT_EQ(selected.at("status"), "action") << selected.dump();
    EXPECT_EQ(selected.at("proposal").at("actions"), next.shipped_tape("apple-tree"));
    EXPECT_EQ(selected.at("next_receipt").at("phase"), "gather.selection");
    EXPECT_EQ(selected.at("next_receipt").at("child_receipt").at("route_id"), "apple-tree");

    // An unlocked, settled detail of the owned route: the shipped link.
    GatherWorld link;
    const json detail = {{"node_id", LifeGoalWorld::ROUTE}, {"link_kind", "nearby"}, {"owned", true}, {"requirement_met", true}, {"link_confirmed", true},
                         {"settled", true}, {"prepared_link_rect", arbeit_movement::prepare_gather_tape(link.shipped.path, fixtures::shipped_documents(link.rules), LifeGoalWorld::ROUTE,
                                                                                                        1920, 1080, 70, GATHER_SAFE)
                                                                       .at("detail_geometry")
                                                                       .at("link_rect")}};
    link.life()["checkpoint"] = "selected_detail";
    link.life()["current_unlock_confirmed"] = true;
    link.life()["detail"] = detail;
    const json clicked = link.plan(GatherWorld::receipt("gather.selection"));
    ASSERT_EQ(clicked.at("status"), "action") << clicked.dump();
    EXPECT_EQ(clicked.at("proposal").at("actions"),
              json::array({arbeit_movement::gather_nearby_candidate(link.shipped.path, LifeGoalWorld::ROUTE, 1920, 1080, 1.0, GATHER_SAFE, detail)}));
    EXPECT_EQ(clicked.at("next_receipt").at("phase"), "gather.native_activity");
}

// A selection input whose outcome was uncertain is resumed only on current
// typed evidence of the same goal, under the current lease, after it.
TEST(NativeGather, AReconciledSelectionResumesOnlyOnItsOwnEvidence) {
    const auto world = [](GatherWorld& w) {
        w.life()["selection_reconciled"] = true;
        w.life()["selection_reconciliation_resume_ready"] = true;
        w.life()["selection_reconciliation_evidence"] = {{"session_id", "session-1"},
                                                          {"character_id", GoalWorld::CHARACTER},
                                                          {"source", "panels"},
                                                          {"observed_at", GATHER_LIFE_AT},
                                                          {"confirmed", true},
                                                          {"original_operation_id", "op-native"},
                                                          {"goal_scope", GatherWorld::receipt("gather.selection").at("goal_scope")},
                                                          {"input_epoch", "epoch-7"},
                                                          {"current_typed", {{"stable", true}}},
                                                          {"source_refs", {"route-bindings"}},
                                                          {"original_input_effect_inferred", false}};
    };
    GatherWorld w;
    world(w);
    const json out = w.plan(GatherWorld::receipt("gather.selection"));
    ASSERT_EQ(out.at("status"), "action") << out.dump();
    const json& evidence = w.life().at("selection_reconciliation_evidence");
    EXPECT_EQ(out.at("proposal").at("actions"), w.shipped_tape());
    EXPECT_EQ(out.at("effect_evidence"), json::array({evidence}));
    EXPECT_EQ(out.at("proposal").at("prior_effect_evidence"), json::array({evidence}));
    EXPECT_EQ(out.at("proposal").at("source_refs").back(), "route-bindings");
    EXPECT_EQ(out.at("next_receipt").at("observed_at"), GATHER_LIFE_AT);

    using Change = std::function<void(json& evidence, json& snapshot)>;
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"another original input", [](json& e, json&) { e["original_operation_id"] = "op-other"; }},
        {"no pending input", [](json&, json& s) { s.erase("pending_input"); }},
        {"another lease epoch", [](json& e, json&) { e["input_epoch"] = "epoch-6"; }},
        {"another goal occurrence", [](json& e, json&) { e["goal_scope"]["instance_id"] = 12; }},
        {"an inferred effect", [](json& e, json&) { e["original_input_effect_inferred"] = true; }},
        {"observed before the input", [](json& e, json&) { e["observed_at"] = "2026-12-16T03:00:00.100Z"; }},
        {"no typed read", [](json& e, json&) { e["current_typed"] = json::object(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatherWorld g;
        world(g);
        c.change(g.life()["selection_reconciliation_evidence"], g.snapshot);
        const json waited = g.plan(GatherWorld::receipt("gather.selection"));
        EXPECT_EQ(waited.at("reason"), "gather_selection_reconciliation_unconfirmed");
        EXPECT_EQ(waited.at("missing"), json::array({"current_typed_selection_or_empty_panels_same_goal_new_lease"}));
    }
}

// The quest step ended while owned gathering ran: completion only once the
// activity is proven ended, else the stop, else a wait; never on evidence
// of another step.
TEST(NativeGather, TheStepTerminationCleanupEndsOwnedGatheringFirst) {
    const auto world = [] {
        auto w = std::make_unique<testing::GatherStopWorld>();
        w->snapshot["native_life"] = {{"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}, {"source", "native-life"},
                                      {"observed_at", GATHER_LIFE_AT}, {"route_id", LifeGoalWorld::ROUTE}, {"confirmed", true},
                                      {"cleanup_only", true}, {"termination_evidence", w->evidence()}};
        w->snapshot["pending_input"] = {{"operation_id", "op-native"}};
        return w;
    };
    base::VirtualClock clock{*base::parse_iso_utc(testing::GatherStopWorld::NOW)};
    {
        auto w = world();
        ASSERT_FALSE(w->evidence().is_null());
        json& life = w->snapshot["native_life"];
        life["idle_observations"] = {GatherWorld::idle_row("2026-12-16T03:00:00.500Z"), GatherWorld::idle_row("2026-12-16T03:00:00.800Z")};
        const json done = native_gather::termination_cleanup(w->node, w->snapshot, w->receipt, clock);
        ASSERT_EQ(done.at("status"), "complete") << done.dump();
        EXPECT_EQ(done.at("effect_evidence").size(), 3U);
        EXPECT_EQ(done.at("effect_evidence")[0], w->proof);
        EXPECT_EQ(done.at("completion_basis"), "native step terminated after owned activity ended");
        EXPECT_EQ(done.at("individual_objective_success_verified"), false);
    }
    {
        auto w = world();
        w->snapshot["native_life"]["stop_proposal"] = GatherWorld::stop_proposal();
        const json stop = native_gather::termination_cleanup(w->node, w->snapshot, w->receipt, clock);
        ASSERT_EQ(stop.at("status"), "action") << stop.dump();
        EXPECT_EQ(stop.at("reason"), "owned_gather_step_terminated_stop_then_observe_idle");
        EXPECT_EQ(stop.at("next_receipt").at("phase"), "gather.stop");
    }
    {
        auto w = world();
        const json waited = native_gather::termination_cleanup(w->node, w->snapshot, w->receipt, clock);
        EXPECT_EQ(waited.at("reason"), "gather_goal_reached_owned_activity_not_ended");
    }
    using Change = std::function<void(testing::GatherStopWorld&)>;
    const struct {
        const char* name;
        Change change;
    } refused[] = {
        {"evidence of another step", [](testing::GatherStopWorld& g) { g.snapshot["native_life"]["termination_evidence"]["step_id"] = 2; }},
        {"evidence of another instant", [](testing::GatherStopWorld& g) { g.snapshot["native_life"]["termination_evidence"]["observed_at"] = "2026-12-16T03:00:00.600Z"; }},
        {"evidence of other semantics", [](testing::GatherStopWorld& g) { g.snapshot["native_life"]["termination_evidence"]["semantics"] = "x"; }},
        {"no step termination proof", [](testing::GatherStopWorld& g) { g.snapshot["state_proofs"] = json::array(); }},
        {"a selection receipt", [](testing::GatherStopWorld& g) { g.receipt["phase"] = "gather.selection"; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto w = world();
        c.change(*w);
        const json waited = native_gather::termination_cleanup(w->node, w->snapshot, w->receipt, clock);
        EXPECT_EQ(waited.at("reason"), "owned_gather_termination_cleanup_evidence_required");
        EXPECT_EQ(waited.at("missing"), json::array({"same_native_step_termination_and_owned_activity"}));
    }
}

// Through the dispatch: the goal effect with a running activity stops it,
// and completes only once two idle readings prove it ended.
TEST(NativeGather, TheDispatchCompletesOnlyAfterTheOwnedActivityEnded) {
    GatherWorld w;
    PlannerHooks hooks;
    native_gather::install_native_gather(hooks, w.hooks, w.clock);
    const json effect = {{"state", "complete"}, {"source", "objective"}};
    hooks.objective_effect = [&](const json&, const json&, const json&) { return std::optional(ObjectiveEffect{effect}); };
    const json receipt = GatherWorld::receipt("gather.native_activity");

    const json waiting = plan_operation(w.node, w.snapshot, receipt, hooks, w.clock);
    EXPECT_EQ(waiting.at("reason"), "gather_goal_reached_owned_activity_not_ended");

    w.life()["stop_proposal"] = GatherWorld::stop_proposal();
    const json stop = plan_operation(w.node, w.snapshot, receipt, hooks, w.clock);
    ASSERT_EQ(stop.at("status"), "action");
    EXPECT_EQ(stop.at("next_receipt").at("phase"), "gather.stop");

    // Readings after the stop (observed at the proposal's time).
    w.life()["idle_observations"] = {GatherWorld::idle_row("2026-12-16T03:00:00.950Z"), GatherWorld::idle_row("2026-12-16T03:00:00.990Z")};
    const json done = plan_operation(w.node, w.snapshot, stop.at("next_receipt"), hooks, w.clock);
    EXPECT_EQ(done.at("status"), "complete") << done.dump();
    EXPECT_EQ(done.at("effect_evidence"), json::array({effect}));

    // No effect yet: the first selection through step 20.
    hooks.objective_effect = [](const json&, const json&, const json&) { return std::optional<ObjectiveEffect>(); };
    GatherWorld fresh;
    const json first = plan_operation(fresh.node, fresh.snapshot, nullptr, hooks, fresh.clock);
    ASSERT_EQ(first.at("status"), "action") << first.dump();
    EXPECT_EQ(first.at("proposal").at("actions"), fresh.shipped_tape());
}

// The tape the planner sends is the one the gathering observer prepared:
// the observer takes its receipt as its own selection.
TEST(NativeGather, TheObserverOwnsTheTapeThePlannerSends) {
    GatherWorld w;
    json pending;
    life_provider::LifeProviderOptions o;
    o.data_root = w.shipped.path;
    o.pending_provider = [&] { return pending_from_json(pending); };
    life_provider::LifePlannerHooks h;
    h.tape = w.hooks.tape;
    life_provider::LifeObservationProvider provider(std::move(o), std::move(h), w.clock);
    const json window = {{"client_rect", {0, 0, 1920, 1080}}, {"pid", 4242}};
    const cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    json frame = {{"captured_at", GATHER_LIFE_AT},
                  {"window_signature", "w-1"},
                  {"session_id", "session-1"},
                  {"character_id", GoalWorld::CHARACTER},
                  {"current_context",
                   {{"ok", true}, {"field_hud", true}, {"profile", {{"visual_confirmed", true}, {"percent", 70}}}, {"canvas_scale", 1.0}, {"safe_rect", GATHER_SAFE}}}};
    json snapshot = w.snapshot;
    snapshot.erase("native_life");
    const json observed = provider(window, w.node, image, frame, snapshot);
    ASSERT_EQ(observed.at("ok"), true) << observed.dump();
    snapshot["native_life"] = observed.at("native_life");
    const json planned = native_gather::plan_native_gather(w.node, snapshot, nullptr, nullptr, w.hooks, w.clock);
    ASSERT_EQ(planned.at("status"), "action") << planned.dump();

    // Sent row by row after the observation, then the next frame.
    const json rows = testing::life_sent_rows(planned.at("proposal").at("actions"), "2026-12-16T03:00:00.950Z");
    pending = {{"operation_id", "op-1"},
               {"status", "sent_unconfirmed"},
               {"planner_receipt", planned.at("next_receipt")},
               {"input_receipt", {{"status", "sent_unconfirmed"}, {"attempted", true}, {"receipts", rows}}}};
    frame["captured_at"] = "2026-12-16T03:00:01.000Z";
    // Owned: the observer goes on to read the detail card, which needs
    // process reads (off here).
    EXPECT_EQ(provider(window, w.node, image, frame, snapshot).at("missing"), json::array({"read_only_life_process_access_disabled"}));
}

// A gathering objective run by the executor's tick on a scripted observer:
// the gathering observer's view is set by checkpoint, the goal effect by
// `reached`, and the official activity by `idle` (fixed readings) or `ended`
// (two fresh idle readings just before each frame); `bag` shapes the bag
// observation of each frame for the bag recovery child.
struct GatherTickWorld {
    testing::LifeShippedRoot shipped;
    fixtures::TempDir dir;
    base::VirtualClock clock{*base::parse_iso_utc("2026-12-16T03:00:00Z")};
    json graph = compile_quest(fixtures::quest_core::quest(7001, "Gather", {{fixtures::quest_core::objective("gather")}}));
    json gather = graph.at("nodes")[fixtures::quest_core::node_index(graph, "life.gather")];
    GraphExecutor run;
    fixtures::quest_core::ScriptedObserver observer{clock};
    fixtures::quest_core::RecordingPort port;
    mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    PlannerHooks hooks;
    NodePlanner planner;

    std::string checkpoint = "field_idle";
    bool reached = false;
    bool ended = false;
    json idle = json::array();
    std::optional<bag_kit::BagRecoveryScene> bag;

    explicit GatherTickWorld(const ExecutorHooks& executor_hooks = {})
        : run(graph, dir / "run.json", MODE_LIVE, false, clock, executor_hooks) {
        namespace qc = fixtures::quest_core;
        run.start(true);
        const native_gather::GatherHooks gather_hooks{
            arbeit_movement::gather_tape_builder(shipped.path, fixtures::shipped_resources(), {},
                                                 [rules = rules] { return std::shared_ptr<const json>(rules, &rules->values()); }),
            shipped.path};
        native_gather::install_native_gather(hooks, gather_hooks, clock);
        hooks.objective_effect = [this](const json& node, const json&, const json&) -> std::optional<ObjectiveEffect> {
            if (!reached || node.at("op") != "life.gather") return std::nullopt;
            return ObjectiveEffect{qc::evidence_row(clock, {{"state", "complete"}})};
        };
        planner = [this](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, clock)); };
        observer.shape = [this](json& s) { shape(s); };
    }

    json detail() const {
        return {{"node_id", LifeGoalWorld::ROUTE}, {"link_kind", "nearby"}, {"owned", true}, {"requirement_met", true}, {"link_confirmed", true},
                {"settled", true},
                {"prepared_link_rect", arbeit_movement::prepare_gather_tape(shipped.path, fixtures::shipped_documents(rules), LifeGoalWorld::ROUTE, 1920, 1080, 70,
                                                                            GATHER_SAFE)
                                           .at("detail_geometry")
                                           .at("link_rect")}};
    }

    void shape(json& s) {
        namespace qc = fixtures::quest_core;
        const json now = s.at("observed_at");
        const base::WallTime at = evidence::stamp(now.get<std::string>());
        const json occurrence = {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1000}, {"step_id", 1}, {"step_index", 0},
                                 {"process_started_at", qc::PROCESS_STARTED}, {"confirmed", true}, {"source", qc::TYPED_SOURCE},
                                 {"observed_at", now}, {"session_id", qc::SESSION}, {"character_id", qc::CHARACTER}};
        s["now"] = now;
        s["identity"] = qc::evidence_row(clock, {{"confirmed", true}});
        s["field_hud"] = qc::evidence_row(clock, {{"confirmed", true}});
        // The field HUD's layout, as the resume after the game's own end compares it.
        s["current_context"] = {{"ok", true}, {"field_hud", true}, {"profile", {{"visual_confirmed", true}, {"percent", 70}}}};
        s["layout"] = {{"viewport", {1920, 1080}}, {"safe_rect", GATHER_SAFE}, {"canvas_scale", 1.0}, {"observed_at", s["field_hud"]["observed_at"]}};
        s["state_proofs"] = {qc::state_proof(clock, 7001, "accepted", 1000, 11)};
        s["current_quest"] = occurrence;
        json program = LifeGoalWorld::program();
        for (const auto& [key, value] : occurrence.items()) program[key] = value;
        program["objective_index"] = 0;
        s["objective_programs"] = {program};
        s["input_owner"] = {{"epoch", "epoch-7"}, {"continuous", true}};
        const json pending = pending_json(run.observation_pending());
        if (!pending.is_null()) s["pending_input"] = pending;
        json readings = idle;
        if (ended) {
            readings = {GatherWorld::idle_row(base::iso_utc(at - std::chrono::milliseconds(400)).c_str()),
                        GatherWorld::idle_row(base::iso_utc(at - std::chrono::milliseconds(200)).c_str())};
        }
        for (json& row : readings) row.update({{"session_id", qc::SESSION}, {"character_id", qc::CHARACTER}});
        json life = {{"session_id", qc::SESSION}, {"character_id", qc::CHARACTER}, {"source", "native-life"}, {"observed_at", now},
                     {"route_id", LifeGoalWorld::ROUTE}, {"confirmed", true}, {"node_id", gather.at("id")}, {"semantics", "life.gather"},
                     {"viewport", {1920, 1080}}, {"ui_percent", 70}, {"canvas_scale", 1.0}, {"safe_rect", GATHER_SAFE},
                     {"profile_confirmed", true}, {"checkpoint", checkpoint}, {"current_unlock_confirmed", checkpoint != "field_idle"},
                     {"idle_observations", readings}};
        life["objective_binding"] = bind_native_gather_objective(shipped.path, gather, s, value_of(pending, "planner_receipt"), clock);
        if (checkpoint == "selected_detail") life["detail"] = detail();
        if (checkpoint == "native_activity" && reached && readings.empty()) {
            life["stop_proposal"] = GatherWorld::stop_proposal("");
            life["stop_proposal"].update({{"observed_at", now}, {"session_id", qc::SESSION}, {"character_id", qc::CHARACTER},
                                          {"owned_operation_id", value_of(pending, "operation_id")}});
        }
        s["native_life"] = std::move(life);
        if (bag) bag->shape(s);
    }

    json tick() {
        clock.advance(std::chrono::seconds(1));
        return run.tick(observer, port, planner);
    }
    json receipt_now() const { return value_of(pending_json(run.observation_pending()), "planner_receipt"); }
    json phase() const { return value_of(receipt_now(), "phase"); }
    json last_actions() const { return port.prepared.back().at("proposal").at("actions"); }
    std::string node_status() { return value_of(value_of(run.record()["nodes"], gather.at("id").get<std::string>()), "status").dump(); }

    // Identity, then the acceptance already proven: on to the gathering node.
    void reach_gather() {
        const auto cursor = fixtures::quest_core::node_index(graph, "life.gather");
        for (int i = 0; i < 6 && run.record()["cursor"] != cursor; ++i) tick();
        ASSERT_EQ(run.record()["cursor"], cursor) << run.record()["reason"];
        ASSERT_TRUE(port.sent_ids.empty());
    }
    // The selection tape, then the travel link on the selected detail.
    void select_and_link(std::size_t sent_before) {
        ASSERT_EQ(port.sent_ids.size(), sent_before + 1) << run.record()["reason"];
        EXPECT_EQ(phase(), "gather.selection");
        EXPECT_EQ(last_actions(), GatherWorld().shipped_tape());
        tick();  // nothing observed since: nothing sent
        EXPECT_EQ(port.sent_ids.size(), sent_before + 1);
        checkpoint = "selected_detail";
        tick();
        ASSERT_EQ(port.sent_ids.size(), sent_before + 2) << run.record()["reason"];
        EXPECT_EQ(phase(), "gather.native_activity");
        EXPECT_EQ(last_actions()[0].at("role"), "gather.travel.spider-web");
        checkpoint = "native_activity";
    }
    // The goal reached while gathering: one official stop for the link,
    // nothing more until two idle readings follow it, then completion.
    void stop_then_complete() {
        const std::size_t sent = port.sent_ids.size();
        const std::string link = port.sent_ids.back();
        reached = true;
        tick();
        ASSERT_EQ(port.sent_ids.size(), sent + 1) << run.record()["reason"];
        EXPECT_EQ(phase(), "gather.stop");
        EXPECT_EQ(last_actions()[0].at("kind"), "official_stop");
        EXPECT_EQ(last_actions()[0].at("owned_operation_id"), link);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(tick()["reason"], "gather_goal_reached_owned_activity_not_ended");
        EXPECT_EQ(port.sent_ids.size(), sent + 1);
        const base::WallTime after = evidence::stamp(receipt_now().at("observed_at").get<std::string>());
        idle = {GatherWorld::idle_row(base::iso_utc(after + std::chrono::milliseconds(300)).c_str()),
                GatherWorld::idle_row(base::iso_utc(after + std::chrono::milliseconds(600)).c_str())};
        tick();
        EXPECT_EQ(node_status(), "\"complete\"") << run.record()["reason"];
        EXPECT_EQ(port.sent_ids.size(), sent + 1);
    }
};

// A gathering objective through the executor's tick: the tape, then the
// travel link, then one official stop once the goal is reached, and the
// node completes only after two idle readings; nothing is sent twice.
TEST(NativeGatherRun, TheTickSendsTheTapeTheLinkAndOneStopThenCompletesOnIdle) {
    GatherTickWorld w;
    ASSERT_NO_FATAL_FAILURE(w.reach_gather());
    w.tick();
    ASSERT_NO_FATAL_FAILURE(w.select_and_link(0));
    w.tick();  // still gathering, goal not reached
    EXPECT_EQ(w.port.sent_ids.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(w.stop_then_complete());
    EXPECT_EQ(w.port.sent_ids.size(), 3u);
}

// The bag fills while gathering: the game's gathering ends and the bag is
// blocked. The recovery child searches, disposes once and closes while the
// link stays pending; the gathering resumes with the tape only on the newer
// frame that shows the bag free, and then runs to one stop and completion.
TEST(NativeGatherRun, ABlockedBagIsRecoveredBeforeTheGatheringResumesOnAFreeFrame) {
    ExecutorHooks executor_hooks;
    executor_hooks.bag_recovery = [](const PlanRequest& r) {
        return PlannerResult::from_json(bag_recovery::plan_bag_recovery(r.snapshot, r.receipt, fixtures::shipped_resources()));
    };
    GatherTickWorld w(executor_hooks);
    ASSERT_NO_FATAL_FAILURE(w.reach_gather());
    w.tick();
    ASSERT_NO_FATAL_FAILURE(w.select_and_link(0));
    const json link = pending_json(w.run.observation_pending());

    w.ended = true;
    w.checkpoint = "field_idle";
    w.bag.emplace();
    const auto recovery_phase = [&] { return w.run.record()["recovery"]["child_pending"]["planner_receipt"]["phase"]; };
    EXPECT_EQ(w.tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(w.port.sent_ids.size(), 3u);
    EXPECT_EQ(recovery_phase(), "search");
    w.bag->stage = "search_results";
    w.bag->owned = true;
    w.bag->results = json::array({bag_kit::result_label_entry("사과", 0)});
    EXPECT_EQ(w.tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(w.port.sent_ids.size(), 4u);
    EXPECT_EQ(recovery_phase(), "dispose");
    w.bag->stage = "bag";
    w.bag->results = json::array();
    EXPECT_EQ(w.tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(w.port.sent_ids.size(), 5u);
    EXPECT_EQ(recovery_phase(), "close");

    // Closed but still blocked: no second dispose and no gathering input,
    // and the link stays the gathering's pending input.
    w.bag->stage = "field";
    w.bag->owned = false;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(w.tick()["reason"], "bag_cleanup_input_finished_effect_unconfirmed");
    EXPECT_EQ(w.port.sent_ids.size(), 5u);
    EXPECT_EQ(pending_json(w.run.observation_pending()), link);

    // The newer frame shows the bag free: the recovery ends and the game's
    // ended gathering resumes with the tape on that frame.
    w.bag->blocked = false;
    w.tick();
    EXPECT_TRUE(w.run.record()["recovery"].is_null());
    ASSERT_EQ(w.port.sent_ids.size(), 6u) << w.run.record()["reason"];
    EXPECT_EQ(w.receipt_now().at("child_receipt").at("route_id"), LifeGoalWorld::ROUTE);
    EXPECT_EQ(w.port.prepared.back().at("proposal").at("current_binding").at("resume_basis"),
              "same_route_two_distinct_idle_and_current_field_layout");

    w.ended = false;
    w.checkpoint = "field_idle";
    ASSERT_NO_FATAL_FAILURE(w.select_and_link(5));
    ASSERT_NO_FATAL_FAILURE(w.stop_then_complete());
    EXPECT_EQ(w.port.sent_ids.size(), 8u);
}

}  // namespace
}  // namespace torvek2
