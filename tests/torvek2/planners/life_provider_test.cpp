// The gathering observer's run over the shipped data: the tape it prepares
// on a field HUD with the shipped tape builder, the own-input checks a sent
// receipt must pass, the official activity's idle proofs and the owned stop,
// and the reconciliation of a dispatched gathering input whose run state
// was lost.
#include "torvek2/observers/life_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/clock.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/observers/life_card_kit.hpp"
#include "torvek2/observers/life_goal_kit.hpp"
#include "torvek2/observers/life_session.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/gather_tape_builder.hpp"

namespace torvek2 {
namespace {

using life_provider::LifeObservationProvider;
using life_provider::LifePlannerHooks;
using life_provider::LifeProviderOptions;
using life_provider::LifeSupplySelector;
using nlohmann::json;
using testing::GoalWorld;
using testing::LifeGoalWorld;
using testing::LifeShippedRoot;

constexpr const char* LIFE_FRAME_AT = "2026-12-16T03:00:00.900Z";

json life_envelope(const char* at, const char* button) { return testing::life_activity_envelope(testing::life_activity_body(button), at); }

// One quest run's gathering observer over the shipped root: the shipped tape
// builder and travel-link click, a field HUD at 70 % over a 1920x1080 client,
// and scripted answers for what the planners and the game tool would say.
struct LifeProviderWorld {
    LifeShippedRoot shipped;
    mini_torvek::RuleSnapshotPtr rules = fixtures::shipped_rules();
    GatherTapeBuilder tape = arbeit_movement::gather_tape_builder(shipped.path, fixtures::shipped_resources(), {}, [rules = rules] {
        return std::shared_ptr<const json>(rules, &rules->values());
    });
    json pending;                     // the run's pending record
    json activity;                    // the game tool's next get_activity answer
    json candidates = json::array();  // the node's supply candidates
    json goal;                        // the node's objective effect row, or null
    bool cancel = false;
    bool reads = false;
    std::vector<json> observed;  // what the provider reported to the selector

    json node = LifeGoalWorld::node();
    json window = {{"client_rect", {0, 0, 1920, 1080}}, {"pid", 4242}};
    cv::Mat image = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    json context = {{"ok", true},
                    {"field_hud", true},
                    {"profile", {{"visual_confirmed", true}, {"percent", 70}}},
                    {"canvas_scale", 1.0},
                    {"safe_rect", {0, 0, 1920, 1080}}};
    json frame = {{"captured_at", LIFE_FRAME_AT},
                  {"window_signature", "w-1"},
                  {"session_id", "session-1"},
                  {"character_id", GoalWorld::CHARACTER},
                  {"current_context", context}};
    json snapshot = [] {
        json s = LifeGoalWorld::snapshot({LifeGoalWorld::program()});
        s["input_owner"] = {{"epoch", "epoch-7"},
                            {"continuous", true},
                            {"observed_at", "2026-12-16T03:00:00.800Z"},
                            {"source", "guarded_input_monitor_lease"},
                            {"session_id", "session-1"},
                            {"character_id", GoalWorld::CHARACTER},
                            {"owner", {{"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}, {"process_started_at", GoalWorld::STARTED}, {"pid", 4242}}}};
        return s;
    }();

    std::unique_ptr<LifeObservationProvider> provider = make();

    std::unique_ptr<LifeObservationProvider> make() {
        LifeProviderOptions o;
        o.data_root = shipped.path;
        o.allow_process_read = reads;
        o.pending_provider = [this] { return pending_from_json(pending); };
        o.activity_reader = [this] { return ActivityRead{activity}; };
        o.cancelled = [this] { return cancel; };
        auto selector = std::make_shared<LifeSupplySelector>();
        selector->invalidate = [] {};
        selector->observe = [this](const json&, const json&, const json& candidate, const json&, const json&) { observed.push_back(candidate); };
        selector->choose = [this](const json&, const json&, const json& rows, const json&, const json&) {
            // The first candidate not yet seen locked.
            for (const json& row : rows) {
                if (std::find(observed.begin(), observed.end(), row) == observed.end()) return SupplyChoice::of({{"status", "eligible"}, {"candidate", row}});
            }
            return SupplyChoice::of({{"status", "blocked"}, {"candidate", nullptr}});
        };
        o.supply_selector = selector;
        LifePlannerHooks h;
        h.tape = tape;
        h.link = [this](const std::string& route, const json& w, const json& hgt, const json& scale, const json& safe, const json& detail) {
            return GatherLink{arbeit_movement::gather_nearby_candidate(shipped.path, route, w, hgt, scale, safe, detail)};
        };
        h.supply_candidates = [this](const json&, const json&) { return list_entries(candidates); };
        h.objective_effect = [this](const json&, const json&) { return ObjectiveEffect::found(goal); };
        return std::make_unique<LifeObservationProvider>(std::move(o), std::move(h));
    }
    json read() { return (*provider)(window, node, image, frame, snapshot); }

    // The shipped tape of the route at the world's layout.
    json shipped_tape(const char* route = LifeGoalWorld::ROUTE) const {
        return arbeit_movement::prepare_gather_tape(shipped.path, fixtures::shipped_documents(rules), route, 1920, 1080, 70, json({0, 0, 1920, 1080}));
    }
    // The pending record of `actions` sent at `at`, in `phase`.
    json sent(const json& actions, const char* phase, const char* at = "2026-12-16T03:00:00.500Z", const char* operation = "op-1") const {
        const json rows = testing::life_sent_rows(actions, at);
        return {{"operation_id", operation},
                {"status", "sent_unconfirmed"},
                {"planner_receipt",
                 {{"phase", phase},
                  {"node_id", node.at("id")},
                  {"session_id", "session-1"},
                  {"character_id", GoalWorld::CHARACTER},
                  {"observed_at", "2026-12-16T03:00:00.400Z"},
                  {"goal_scope",
                   {{"quest_id", 501}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 3}, {"process_started_at", GoalWorld::STARTED}}},
                  {"child_receipt", {{"route_id", LifeGoalWorld::ROUTE}, {"life_ownership", {{"layout", {{"ui_percent", 70}, {"safe_rect", {0, 0, 1920, 1080}}}}}}}}}},
                {"input_receipt", {{"status", "sent_unconfirmed"}, {"attempted", true}, {"receipts", rows}}}};
    }
};

// No pending input on a confirmed field HUD: the shipped tape of the bound
// route, owned by this session, character, window and lease epoch.
TEST(LifeProvider, AFreshStartPreparesTheShippedTapeOfTheBoundRoute) {
    LifeProviderWorld w;
    const json out = w.read();
    ASSERT_EQ(out.at("missing"), json::array());
    EXPECT_EQ(out.at("ok"), true);
    EXPECT_EQ(out.at("source"), "source native-life observer");
    EXPECT_EQ(out.at("game_inputs"), 0);
    EXPECT_EQ(out.at("process_reads_enabled"), false);
    EXPECT_EQ(out.at("live_verified"), false);
    const json& life = out.at("native_life");
    EXPECT_EQ(life.at("checkpoint"), "field_idle");
    EXPECT_EQ(life.at("current_unlock_confirmed"), false);
    EXPECT_EQ(life.at("checkpoint_scope"), "initial HUD selection entry; no claim of idle activity or unlock");
    EXPECT_EQ(life.at("route_id"), LifeGoalWorld::ROUTE);
    EXPECT_EQ(life.at("node_id"), "gather-0");
    EXPECT_EQ(life.at("semantics"), "life.gather");
    EXPECT_EQ(life.at("objective_binding").at("native_route_id"), LifeGoalWorld::ROUTE);
    EXPECT_EQ(life.at("observed_at"), LIFE_FRAME_AT);
    EXPECT_EQ(life.at("safe_rect"), json({0, 0, 1920, 1080}));
    EXPECT_EQ(life.at("viewport"), json({1920, 1080}));
    EXPECT_FALSE(life.contains("cleanup_only"));
    const json& owned = life.at("life_ownership");
    EXPECT_EQ(owned.at("selection_actions"), w.shipped_tape().at("actions"));
    EXPECT_EQ(owned.at("owner"),
              json({{"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}, {"window_signature", "w-1"}, {"client_rect", {0, 0, 1920, 1080}}}));
    EXPECT_EQ(owned.at("input_epoch"), "epoch-7");
    EXPECT_EQ(owned.at("prepared_at"), LIFE_FRAME_AT);
    EXPECT_TRUE(owned.at("selected").is_null());
}

// A frame that is not this owner's full capture fails before the run state
// is touched; a user stop drops the run state.
TEST(LifeProvider, AFrameOfAnotherOwnerOrSizeFailsBeforeTheRunStateChanges) {
    using Change = std::function<void(LifeProviderWorld&)>;
    const struct {
        const char* name;
        Change change;
        const char* reason;
        bool state_kept;
    } cases[] = {
        {"another character's frame", [](LifeProviderWorld& w) { w.frame["character_id"] = "999"; }, "current_frame_owner_required", true},
        {"a frame without window signature", [](LifeProviderWorld& w) { w.frame.erase("window_signature"); }, "current_frame_time_and_window_signature_required", true},
        {"an image one pixel narrower", [](LifeProviderWorld& w) { w.image = cv::Mat(1080, 1919, CV_8UC3, cv::Scalar(0, 0, 0)); },
         "current_frame_viewport_changed", true},
        {"a user stop", [](LifeProviderWorld& w) { w.cancel = true; }, "life_observation_cancelled", false},
        {"a context without the field HUD", [](LifeProviderWorld& w) { w.frame["current_context"]["field_hud"] = false; },
         "current_HUD_menu_and_M_source_scale_match", true},
        {"another operation", [](LifeProviderWorld& w) { w.node["op"] = "life.craft"; }, "native_life_observer_does_not_observe_craft_or_alter", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeProviderWorld w;
        ASSERT_EQ(w.read().at("ok"), true);
        const json prepared = w.provider->prepared();
        c.change(w);
        const json out = w.read();
        EXPECT_EQ(out.at("ok"), false);
        EXPECT_EQ(out.at("missing"), json::array({c.reason}));
        EXPECT_FALSE(out.contains("native_life"));
        EXPECT_EQ(w.provider->prepared(), c.state_kept ? prepared : json());
    }
}

// A sent selection receipt is accepted only when it is exactly the prepared
// tape, sent between its preparation and this frame, for this window.
TEST(LifeProvider, TheSelectionReceiptMustBeTheOwnPreparedTape) {
    using Change = std::function<void(json& pending)>;
    const auto row = [](std::size_t i, const char* key, json value) {
        return [=](json& p) { p["input_receipt"]["receipts"][i]["command"][key] = value; };
    };
    const struct {
        const char* name;
        Change change;
        const char* reason;
    } cases[] = {
        // Process reads are off, so a receipt that passes stops at the card read.
        {"the whole tape", {}, "read_only_life_process_access_disabled"},
        {"one row short", [](json& p) { p["input_receipt"]["receipts"].erase(p["input_receipt"]["receipts"].size() - 1); },
         "owned_selection_tape_incomplete"},
        {"a row sent before the tape was prepared",
         [](json& p) { p["input_receipt"]["receipts"][1]["observed_at"] = "2026-12-16T03:00:00.800Z"; },
         "owned_selection_receipt_not_between_preparation_and_current_frame"},
        {"a row sent after the frame", [](json& p) { p["input_receipt"]["receipts"][1]["observed_at"] = "2026-12-16T03:00:01.950Z"; },
         "owned_selection_receipt_not_between_preparation_and_current_frame"},
        {"a row without a zone", [](json& p) { p["input_receipt"]["receipts"][0]["observed_at"] = "2026-12-16T03:00:01.500"; },
         "owned_selection_receipt_not_between_preparation_and_current_frame"},
        {"a row not sent", [](json& p) { p["input_receipt"]["receipts"][2]["status"] = "no_effect"; }, "owned_selection_tape_step_unconfirmed"},
        {"another key", row(0, "key", "K"), "owned_selection_tape_key_changed"},
        {"another target", row(1, "target_id", "gather.tab.Other"), "owned_selection_tape_target_changed"},
        {"another point", row(1, "x", 3), "owned_selection_tape_target_changed"},
        {"another client rectangle", row(2, "expected_rect", json({0, 0, 1280, 720})), "owned_selection_tape_viewport_changed"},
        {"a receipt of another phase's node", [](json& p) { p["planner_receipt"]["node_id"] = "gather-9"; }, "owned_life_receipt_scope_changed"},
        {"a pending record only persisted", [](json& p) { p["status"] = "prepared"; }, "complete_own_sent_tape_receipt_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeProviderWorld w;
        ASSERT_EQ(w.read().at("ok"), true);
        // The tape goes out after the preparation frame; the next frame follows.
        w.pending = w.sent(w.shipped_tape().at("actions"), "gather.selection", "2026-12-16T03:00:00.950Z");
        if (c.change) c.change(w.pending);
        w.frame["captured_at"] = "2026-12-16T03:00:01.000Z";
        const json out = w.read();
        EXPECT_EQ(out.at("ok"), false);
        EXPECT_EQ(out.at("missing"), json::array({c.reason}));
    }
}

// A new window signature or lease epoch drops the prepared selection, so
// the next selection receipt is only reconciled, never taken as owned.
TEST(LifeProvider, ANewWindowOrEpochDropsThePreparedSelection) {
    using Change = std::function<void(LifeProviderWorld&)>;
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"a new window signature", [](LifeProviderWorld& w) { w.frame["window_signature"] = "w-2"; }},
        {"a new lease epoch", [](LifeProviderWorld& w) { w.snapshot["input_owner"]["epoch"] = "epoch-8"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeProviderWorld w;
        ASSERT_EQ(w.read().at("ok"), true);
        w.pending = w.sent(w.shipped_tape().at("actions"), "gather.selection", "2026-12-16T03:00:00.950Z");
        w.frame["captured_at"] = "2026-12-16T03:00:01.000Z";
        c.change(w);
        const json out = w.read();
        EXPECT_TRUE(w.provider->prepared().is_null());
        // The reconciliation reads the current state; process reads are off.
        EXPECT_EQ(out.at("missing"), json::array({"read_only_life_process_access_disabled"}));
    }
}

// An `inventory.hold` node goes only to a native gathering candidate route.
TEST(LifeProvider, AHoldNodeUsesOnlyACandidateRoute) {
    LifeProviderWorld w;
    w.node = {{"id", "hold-0"}, {"op", "inventory.hold"}, {"quest_id", 501}, {"step_id", 3}, {"params", {{"item_id", 7}}}};
    w.candidates = {{{"kind", "native_gather"}, {"route_id", "apple-tree"}}, {{"kind", "native_craft"}, {"route_id", "spider-web"}}};
    const json chosen = w.read();
    ASSERT_EQ(chosen.at("missing"), json::array());
    EXPECT_EQ(chosen.at("native_life").at("route_id"), "apple-tree");
    EXPECT_FALSE(chosen.at("native_life").contains("semantics"));

    LifeProviderOptions o;
    o.data_root = w.shipped.path;
    o.route_selector = [](const json&, const json&, const json&) { return std::optional<std::string>("spider-web"); };
    LifePlannerHooks h;
    h.tape = w.tape;
    h.supply_candidates = [&](const json&, const json&) { return list_entries(w.candidates); };
    LifeObservationProvider outside(std::move(o), std::move(h));
    const json out = outside(w.window, w.node, w.image, w.frame, w.snapshot);
    EXPECT_EQ(out.at("missing"), json::array({"unique_or_explicit_native_output_route_required"}));
}

// A dispatched travel click whose run state was lost (a restart) is settled
// only by new idle observations; two of them on a confirmed field HUD
// prepare a fresh tape, never claiming the click's effect.
TEST(LifeProvider, AfterARestartIdleObservationsReconcileTheTravelClick) {
    LifeProviderWorld w;
    const json click = {{"kind", "click"}, {"role", "gather.travel.spider-web"}, {"point", {1500, 900}}};
    w.pending = w.sent(json::array({click}), "gather.native_activity");
    const struct {
        const char* at;
        const char* button;
        std::size_t proofs;
        bool resumed;
    } steps[] = {
        {"2026-12-16T03:00:00.600Z", "Compass", 1, false},
        {"2026-12-16T03:00:00.700Z", "Stop", 0, false},
        {"2026-12-16T03:00:00.750Z", "Compass", 1, false},
        {"2026-12-16T03:00:00.750Z", "Compass", 1, false},  // the same observation again adds nothing
        {"2026-12-16T03:00:00.800Z", "Compass", 2, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        w.activity = life_envelope(s.at, s.button);
        const json out = w.read();
        ASSERT_EQ(out.at("missing"), json::array());
        EXPECT_EQ(out.at("source"), "current idle reconciliation of durable gather intent");
        const json& life = out.at("native_life");
        EXPECT_EQ(life.at("idle_observations").size(), s.proofs);
        EXPECT_EQ(life.at("reconciliation_only"), true);
        EXPECT_EQ(life.at("original_action_ownership_confirmed"), false);
        EXPECT_EQ(life.at("viewport_changed_after_intent"), false);
        EXPECT_EQ(life.contains("reconciliation_resume_ready"), s.resumed);
        EXPECT_FALSE(life.contains("life_ownership"));
    }
    EXPECT_EQ(w.provider->prepared().at("actions"), w.shipped_tape().at("actions"));
}

TEST(LifeProvider, ReconcilingAfterAPauseRefusesWhatIsNotTheDispatchedIntent) {
    using Change = std::function<void(LifeProviderWorld&)>;
    const json click = {{"kind", "click"}, {"role", "gather.travel.spider-web"}, {"point", {1500, 900}}};
    const struct {
        const char* name;
        Change change;
        const char* reason;
    } cases[] = {
        {"a record only persisted", [](LifeProviderWorld& w) { w.pending["status"] = "prepared"; },
         "durable_gather_reconciliation_dispatched_intent_required"},
        {"an input receipt never sent", [](LifeProviderWorld& w) { w.pending["input_receipt"]["status"] = "prepared"; },
         "durable_gather_reconciliation_dispatched_intent_required"},
        {"another node's receipt", [](LifeProviderWorld& w) { w.pending["planner_receipt"]["node_id"] = "gather-9"; },
         "durable_gather_reconciliation_owner_changed"},
        {"another route", [](LifeProviderWorld& w) { w.pending["planner_receipt"]["child_receipt"]["route_id"] = "apple-tree"; },
         "durable_gather_reconciliation_route_and_receipt_required"},
        {"a key instead of the click",
         [](LifeProviderWorld& w) { w.pending["input_receipt"]["receipts"][0]["command"] = {{"kind", "key"}, {"key", "ESC"}}; },
         "durable_gather_reconciliation_native_input_shape"},
        {"a click without its rectangle", [](LifeProviderWorld& w) { w.pending["input_receipt"]["receipts"][0]["command"].erase("expected_rect"); },
         "durable_gather_reconciliation_original_viewport_required"},
        {"an activity before the intent", [](LifeProviderWorld& w) { w.activity = life_envelope("2026-12-16T03:00:00.300Z", "Compass"); },
         "reconciliation_activity_predates_durable_intent"},
        {"an undecidable activity", [](LifeProviderWorld& w) { w.activity["ok"] = false; }, "current_official_activity_flags_unavailable"},
        {"a stop with parameters",
         [](LifeProviderWorld& w) {
             w.pending["planner_receipt"]["phase"] = "gather.stop";
             w.pending["input_receipt"]["receipts"][0]["command"] = {{"kind", "official_stop"}, {"method", "stop_action"}, {"params", {{"x", 1}}}};
         },
         "durable_gather_reconciliation_exact_stop_method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeProviderWorld w;
        w.pending = w.sent(json::array({click}), "gather.native_activity");
        w.activity = life_envelope("2026-12-16T03:00:00.600Z", "Compass");
        c.change(w);
        const json out = w.read();
        EXPECT_EQ(out.at("ok"), false);
        EXPECT_EQ(out.at("missing"), json::array({c.reason}));
    }
    // Equal times with another idle value conflict.
    LifeProviderWorld w;
    w.pending = w.sent(json::array({click}), "gather.native_activity");
    w.activity = life_envelope("2026-12-16T03:00:00.600Z", "Compass");
    ASSERT_EQ(w.read().at("ok"), true);
    w.activity = life_envelope("2026-12-16T03:00:00.600Z", "Stop");
    EXPECT_EQ(w.read().at("missing"), json::array({"reconciliation_activity_out_of_order_or_conflicting"}));
    w.activity = life_envelope("2026-12-16T03:00:00.550Z", "Compass");
    EXPECT_EQ(w.read().at("missing"), json::array({"reconciliation_activity_out_of_order_or_conflicting"}));
}

// A reset's Escape or a selection tape whose run state was lost: the sent
// rows must be the dispatched intent, a prefix of the route's own tape.
TEST(LifeProvider, ReconcilingASelectionChecksTheSentRowsAgainstTheTape) {
    using Change = std::function<void(json& pending)>;
    const struct {
        const char* name;
        std::size_t rows;
        Change change;
        const char* reason;
    } cases[] = {
        // Passing rows reach the read, which is off here.
        {"three rows of the tape", 3, {}, "read_only_life_process_access_disabled"},
        {"the whole tape", 0, {}, "read_only_life_process_access_disabled"},
        {"a row that differs at its place", 3, [](json& p) { p["input_receipt"]["receipts"][2]["command"]["target_id"] = "gather.item.apple-tree"; },
         "selection_reconciliation_original_source_target_changed"},
        {"another key first", 3, [](json& p) { p["input_receipt"]["receipts"][0]["command"]["key"] = "K"; },
         "selection_reconciliation_original_source_key_changed"},
        {"a row of another client size", 3, [](json& p) { p["input_receipt"]["receipts"][1]["command"]["expected_rect"] = {0, 0, 10, 10}; },
         "selection_reconciliation_original_source_input_changed"},
        {"a first row without geometry", 3, [](json& p) { p["input_receipt"]["receipts"][0]["command"].erase("expected_rect"); },
         "selection_reconciliation_original_tape_geometry_required"},
        {"a record only persisted", 3, [](json& p) { p["status"] = "prepared"; }, "selection_reconciliation_dispatched_intent_required"},
        {"an input never attempted", 3, [](json& p) { p["input_receipt"]["attempted"] = false; },
         "selection_reconciliation_dispatched_intent_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeProviderWorld w;
        json actions = w.shipped_tape().at("actions");
        if (c.rows != 0) actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(c.rows), actions.end());
        w.pending = w.sent(actions, "gather.selection");
        if (c.change) c.change(w.pending);
        const json out = w.read();
        EXPECT_EQ(out.at("ok"), false);
        EXPECT_EQ(out.at("missing"), json::array({c.reason}));
    }
}

// The evidence that lets an owned activity be stopped: the node's own
// objective effect, or for a material child its validated hold request
// once the bag holds enough.
TEST(LifeProvider, GoalEvidenceComesFromTheNodesOwnEffect) {
    LifeProviderWorld w;
    EXPECT_TRUE(w.provider->gather_goal_evidence(w.node, w.snapshot).is_null());
    w.goal = {{"state", "complete"}, {"source", "objective"}};
    EXPECT_EQ(w.provider->gather_goal_evidence(w.node, w.snapshot), json::array({w.goal}));

    json request = {{"required_quantity", 4},
                    {"quantity_unit", "item"},
                    {"material_state_id", "m-1"},
                    {"parent_node_id", "craft-0"},
                    {"parent_scope", "scope"},
                    {"source_recipe", 31},
                    {"source_refs", json::array()},
                    {"current_inventory_evidence", {{"available_quantity", 4}, {"item_id", 7}, {"source", "bag"}}}};
    LifePlannerHooks h;
    h.material_hold_request = [&](const json&, const json&) { return std::optional(MaterialHoldRequest::of(request)); };
    LifeProviderOptions o;
    o.data_root = w.shipped.path;
    const LifeObservationProvider material(std::move(o), std::move(h));
    const json child = {{"id", "hold-1"}, {"op", "inventory.hold"}, {"params", {{"material_requirement", {{"item_id", 7}}}}}};
    const json evidence = material.gather_goal_evidence(child, w.snapshot);
    ASSERT_EQ(evidence.size(), 1U);
    EXPECT_EQ(evidence[0].at("item_id"), 7);
    EXPECT_EQ(evidence[0].at("node_id"), "hold-1");
    EXPECT_EQ(evidence[0].at("requirement_origin"), "source_recipe_material");
    EXPECT_EQ(evidence[0].at("quest_objective"), false);
    EXPECT_EQ(evidence[0].at("native_quest_effect_supplied"), false);
    EXPECT_EQ(evidence[0].at("source_recipe"), 31);
    request["current_inventory_evidence"]["available_quantity"] = 3;
    EXPECT_TRUE(material.gather_goal_evidence(child, w.snapshot).is_null());
}


// The whole owned cycle on the fixture game's detail card: the shipped tape
// prepared and sent, the card read settled on the bound sheet with its
// requirement met, the travel click, then the official activity until the
// goal is reached and the one owned stop.
struct LifeCardCycle {
    testing::LifeCardKit k;
    base::VirtualClock clock{*base::parse_iso_utc("2026-12-16T03:00:01Z")};
    LifeProviderWorld w;  // its shipped root is the innermost one
    // The card of `sheet` shown, or none at all.
    explicit LifeCardCycle(std::optional<std::int64_t> sheet = LifeGoalWorld::SHEET) {
        if (sheet) k.card(static_cast<std::int32_t>(*sheet));
        w.reads = true;
        w.provider = w.make();
    }
    // One read whose card sessions open on the kit's process under the kit's
    // root (its reader rules and UI map) and read on the virtual clock.
    json read() {
        mini_torvek::ReadSources sources = k.sources();
        sources.clock = &clock;
        std::unique_ptr<CurrentLifeSession> session;
        {
            const paths::RootSourceScope kit_root{[this] { return k.dir.path(); }};
            session = std::make_unique<CurrentLifeSession>(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
        }
        return (*w.provider)(w.window, w.node, w.image, w.frame, w.snapshot, session.get());
    }
    // Through the selection: the tape sent and the card read settled.
    json select() {
        if (w.read().at("ok") != true) return json();
        w.pending = w.sent(w.shipped_tape().at("actions"), "gather.selection", "2026-12-16T03:00:00.950Z");
        w.frame["captured_at"] = "2026-12-16T03:00:01.000Z";
        return read();
    }
    // The travel click sent.
    void click(const json& link) {
        w.pending = w.sent(json::array({link}), "gather.native_activity", "2026-12-16T03:00:01.100Z", "op-2");
        w.frame["captured_at"] = "2026-12-16T03:00:01.200Z";
    }
};

TEST(LifeProvider, TheOwnedCycleSelectsClicksAndStopsAtTheGoal) {
    LifeCardCycle c;
    const json selected = c.select();
    ASSERT_EQ(selected.at("missing"), json::array());
    const json& life = selected.at("native_life");
    EXPECT_EQ(life.at("checkpoint"), "selected_detail");
    EXPECT_EQ(life.at("current_unlock_confirmed"), true);
    EXPECT_EQ(selected.at("typed_detail").at("selected_sheet_id"), LifeGoalWorld::SHEET);
    EXPECT_EQ(selected.at("restriction_pixels").at("requirement_met"), true);
    EXPECT_EQ(life.at("detail").at("selected_sheet_id"), LifeGoalWorld::SHEET);
    EXPECT_EQ(life.at("detail").at("prepared_link_rect"), c.w.shipped_tape().at("detail_geometry").at("link_rect"));
    const json link = life.at("life_ownership").at("selected").at("link_action");
    EXPECT_EQ(link.at("role"), "gather.travel.spider-web");

    // The activity: idle, busy, idle leaves one proof; idle at distinct
    // times keeps the last two; an equal time adds nothing.
    c.click(link);
    const struct {
        const char* at;
        const char* button;
        std::size_t proofs;
    } steps[] = {
        {"2026-12-16T03:00:01.300Z", "Compass", 1},
        {"2026-12-16T03:00:01.310Z", "Stop", 0},
        {"2026-12-16T03:00:01.320Z", "Compass", 1},
        {"2026-12-16T03:00:01.320Z", "Compass", 1},
        {"2026-12-16T03:00:01.330Z", "Compass", 2},
        {"2026-12-16T03:00:01.340Z", "Compass", 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        c.w.activity = life_envelope(s.at, s.button);
        const json out = c.w.read();
        ASSERT_EQ(out.at("missing"), json::array());
        EXPECT_EQ(out.at("native_life").at("checkpoint"), "native_activity");
        EXPECT_EQ(out.at("native_life").at("idle_observations").size(), s.proofs);
        EXPECT_FALSE(out.at("native_life").contains("stop_proposal"));  // no goal evidence yet
    }
    EXPECT_EQ(c.w.provider->idle_proofs().back().at("observed_at"), "2026-12-16T03:00:01.340Z");
    // Out of order, or the same time with another value, is refused.
    c.w.activity = life_envelope("2026-12-16T03:00:01.335Z", "Compass");
    EXPECT_EQ(c.w.read().at("missing"), json::array({"activity_observation_out_of_order_or_conflicting"}));
    c.w.activity = life_envelope("2026-12-16T03:00:01.340Z", "Stop");
    EXPECT_EQ(c.w.read().at("missing"), json::array({"activity_observation_out_of_order_or_conflicting"}));
    c.w.activity = life_envelope("2026-12-16T03:00:01.050Z", "Stop");
    EXPECT_EQ(c.w.read().at("missing"), json::array({"activity_observation_predates_own_native_action"}));

    // The goal is reached while the game still gathers: one owned stop.
    c.w.goal = {{"state", "complete"}, {"source", "objective"}};
    c.w.activity = life_envelope("2026-12-16T03:00:01.400Z", "Stop");
    const json stopping = c.w.read();
    ASSERT_EQ(stopping.at("missing"), json::array());
    const json& proposal = stopping.at("native_life").at("stop_proposal");
    EXPECT_EQ(proposal.at("kind"), "official_stop");
    EXPECT_EQ(proposal.at("method"), "stop_action");
    EXPECT_EQ(proposal.at("role"), "gather.owned.stop");
    EXPECT_EQ(proposal.at("owned_operation_id"), "op-2");
    EXPECT_EQ(proposal.at("input_epoch"), "epoch-7");
    EXPECT_EQ(proposal.at("goal_evidence"), json::array({c.w.goal}));
    EXPECT_EQ(proposal.at("source_refs"), stop_sources(c.w.shipped.path));
    EXPECT_FALSE(proposal.contains("cleanup_only"));

    // The stop was sent and answered "invalid_state": proposed again only
    // for a later stoppable observation.
    json stop = c.w.sent(json::array(), "gather.stop", "2026-12-16T03:00:01.450Z", "op-3");
    json command = proposal;
    stop["input_receipt"]["receipts"] = {{{"status", "no_effect"},
                                          {"explicit_no_effect", true},
                                          {"observed_at", "2026-12-16T03:00:01.450Z"},
                                          {"response", {{"error", "invalid_state"}}},
                                          {"command", command}}};
    stop["planner_receipt"]["child_receipt"]["route_id"] = LifeGoalWorld::ROUTE;
    c.w.pending = stop;
    c.w.activity = life_envelope("2026-12-16T03:00:01.440Z", "Stop");
    const json early = c.w.read();
    ASSERT_EQ(early.at("missing"), json::array());
    EXPECT_FALSE(early.at("native_life").contains("stop_proposal"));
    c.w.activity = life_envelope("2026-12-16T03:00:01.500Z", "Stop");
    const json retry = c.w.read();
    ASSERT_EQ(retry.at("missing"), json::array());
    EXPECT_EQ(retry.at("native_life").at("stop_retry_no_effect"), true);
    EXPECT_EQ(retry.at("native_life").at("stop_proposal").at("observed_at"), "2026-12-16T03:00:01.500Z");
    // A stop command that is not the one proposed is not owned.
    c.w.pending["input_receipt"]["receipts"][0]["command"]["input_epoch"] = "epoch-8";
    EXPECT_EQ(c.w.read().at("missing"), json::array({"owned_stop_command_identity_changed"}));
}

// A locked requirement with one candidate route fails; the card read is
// still reported.
TEST(LifeProvider, ALockedRequirementWithOneRouteFails) {
    LifeCardCycle c;
    c.w.image.setTo(cv::Scalar(200, 40, 40));
    const json out = c.select();
    EXPECT_EQ(out.at("ok"), false);
    EXPECT_EQ(out.at("missing"), json::array({"current_native_detail_requirement_locked"}));
    EXPECT_EQ(out.at("restriction_pixels").at("requirement_met"), false);
    EXPECT_EQ(out.at("typed_detail").at("selected_sheet_id"), LifeGoalWorld::SHEET);
}

// A hold node with two candidate routes whose prepared card shows its
// requirement locked: the route is reported ineligible, the other one is
// chosen and the card is to be closed by one Escape. That Escape is taken as
// settled only when it is the one key sent between the locked read and a
// frame of the field HUD; then the other route's tape is prepared.
TEST(LifeProvider, ALockedRouteOfTwoChoosesTheOtherAndItsEscapeSettlesOnTheFieldHud) {
    LifeCardCycle c;
    c.w.node = {{"id", "hold-0"}, {"op", "inventory.hold"}, {"quest_id", 501}, {"step_id", 3}, {"params", {{"item_id", 7}}}};
    c.w.candidates = {{{"kind", "native_gather"}, {"route_id", "spider-web"}}, {{"kind", "native_gather"}, {"route_id", "apple-tree"}}};
    c.w.image.setTo(cv::Scalar(200, 40, 40));
    const json locked = c.select();
    ASSERT_EQ(locked.at("ok"), true) << locked.dump();
    EXPECT_EQ(locked.at("missing"), json::array({"current_native_detail_requirement_locked"}));
    const json& life = locked.at("native_life");
    EXPECT_EQ(life.at("checkpoint"), "locked_detail");
    EXPECT_EQ(life.at("route_id"), "spider-web");
    EXPECT_EQ(life.at("next_route_id"), "apple-tree");
    EXPECT_EQ(life.at("current_unlock_confirmed"), false);
    EXPECT_EQ(life.at("selection_reset_action"), json({{"kind", "key"}, {"key", "ESC"}, {"role", "gather.locked_detail.close"}}));
    EXPECT_EQ(life.at("restriction_evidence").at("eligible"), false);
    EXPECT_EQ(life.at("restriction_evidence").at("restriction_pixels").at("requirement_met"), false);
    EXPECT_EQ(c.w.observed, std::vector<json>({c.w.candidates[0]}));

    // The Escape sent after the locked read, seen on the next frame.
    const json sent = c.w.sent(json::array({{{"kind", "key"}, {"key", "ESC"}}}), "gather.selection_reset", "2026-12-16T03:00:01.100Z", "op-2");
    const json frame = [&] {
        json f = c.w.frame;
        f["captured_at"] = "2026-12-16T03:00:01.200Z";
        return f;
    }();
    using Change = std::function<void(LifeProviderWorld&)>;
    const auto command = [](const char* key, json value) {
        return [=](LifeProviderWorld& w) { w.pending["input_receipt"]["receipts"][0]["command"][key] = value; };
    };
    const struct {
        const char* name;
        Change change;
        const char* reason;
    } refused[] = {
        {"two rows", [](LifeProviderWorld& w) { w.pending["input_receipt"]["receipts"].push_back(w.pending["input_receipt"]["receipts"][0]); },
         "owned_locked_detail_reset_sent_receipt_required"},
        {"a row not sent", [](LifeProviderWorld& w) { w.pending["input_receipt"]["status"] = "prepared"; },
         "owned_locked_detail_reset_sent_receipt_required"},
        {"another node's receipt", [](LifeProviderWorld& w) { w.pending["planner_receipt"]["node_id"] = "hold-9"; },
         "owned_locked_detail_reset_scope_changed"},
        {"another key", command("key", "C"), "owned_locked_detail_reset_command_changed"},
        {"another client rectangle", command("expected_rect", json({0, 0, 1280, 720})), "owned_locked_detail_reset_command_changed"},
        {"a key sent before the locked read", [](LifeProviderWorld& w) { w.pending["input_receipt"]["receipts"][0]["observed_at"] = "2026-12-16T03:00:00.990Z"; },
         "owned_locked_detail_reset_timestamp_changed"},
        {"a frame older than the key", [](LifeProviderWorld& w) { w.frame["captured_at"] = "2026-12-16T03:00:01.050Z"; },
         "owned_locked_detail_reset_timestamp_changed"},
        {"a frame without the field HUD", [](LifeProviderWorld& w) { w.frame["current_context"]["field_hud"] = false; },
         "locked_detail_reset_current_field_HUD_required"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        c.w.pending = sent;
        c.w.frame = frame;
        r.change(c.w);
        const json out = c.w.read();
        EXPECT_EQ(out.at("ok"), false);
        EXPECT_EQ(out.at("missing"), json::array({r.reason}));
        EXPECT_EQ(c.w.provider->prepared().at("route_id"), "spider-web");
    }

    c.w.pending = sent;
    c.w.frame = frame;
    const json reset = c.w.read();
    ASSERT_EQ(reset.at("missing"), json::array());
    const json& field = reset.at("native_life");
    EXPECT_EQ(field.at("checkpoint"), "field_idle");
    EXPECT_EQ(field.at("route_id"), "apple-tree");
    EXPECT_EQ(field.at("prior_route_id"), "spider-web");
    EXPECT_EQ(field.at("selection_reset_confirmed"), true);
    EXPECT_EQ(field.at("current_unlock_confirmed"), false);
    EXPECT_EQ(c.w.provider->prepared().at("route_id"), "apple-tree");
    EXPECT_EQ(c.w.provider->prepared().at("actions"), c.w.shipped_tape("apple-tree").at("actions"));
}

// A selection tape or a reset's Escape that was sent, whose run state was
// then lost, is settled only by what the game shows now: no life panel open
// on a field HUD gives a fresh tape ("field_idle"); for a selection, the
// requested route's own card, unlocked, gives the travel link; a locked card
// is refused and never reset. A reset's Escape is settled only by empty
// panels on a field HUD.
TEST(LifeProvider, ALostSelectionIsSettledByEmptyPanelsOrTheRoutesOwnCard) {
    constexpr std::int64_t APPLE_SHEET = 110002;  // the shipped binding of apple-tree
    const struct {
        const char* name;
        bool reset;
        std::optional<std::int64_t> card;
        bool red;
        bool field_hud;
        const char* next;      // the reset's next route
        const char* outcome;   // the checkpoint, or the refusal
        const char* route;     // the route prepared, or none
    } cases[] = {
        {"a selection, no panel open on the field HUD", false, std::nullopt, false, true, nullptr, "field_idle", "spider-web"},
        {"a selection, the route's card showing", false, LifeGoalWorld::SHEET, false, true, nullptr, "selected_detail", "spider-web"},
        {"a selection, the route's card locked", false, LifeGoalWorld::SHEET, true, true, nullptr,
         "selection_reconciliation_current_native_requirement_locked", nullptr},
        {"a selection, another gatherable's card", false, APPLE_SHEET, false, true, nullptr,
         "selection_reconciliation_current_selected_item_differs_from_requested_route", nullptr},
        {"a selection, no card and no field HUD", false, std::nullopt, false, false, nullptr, "Exact active DetailCardUIInstance count: 0", nullptr},
        {"a reset, no panel open on the field HUD", true, std::nullopt, false, true, "apple-tree", "field_idle", "apple-tree"},
        {"a reset, the card still showing", true, LifeGoalWorld::SHEET, false, true, "apple-tree",
         "selection_reset_reconciliation_current_empty_owned_panels_and_HUD_required", nullptr},
        {"a reset, no panel but no field HUD", true, std::nullopt, false, false, "apple-tree",
         "selection_reset_reconciliation_current_empty_owned_panels_and_HUD_required", nullptr},
        {"a reset to a route outside the candidates", true, std::nullopt, false, true, "wheat-field",
         "selection_reset_reconciliation_exact_next_supply_candidate_required", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LifeCardCycle c(k.card);
        c.w.candidates = {{{"kind", "native_gather"}, {"route_id", "apple-tree"}}};
        if (k.red) c.w.image.setTo(cv::Scalar(200, 40, 40));
        c.w.frame["current_context"]["field_hud"] = k.field_hud;
        if (k.reset) {
            c.w.pending = c.w.sent(json::array({{{"kind", "key"}, {"key", "ESC"}}}), "gather.selection_reset");
            c.w.pending["planner_receipt"]["child_receipt"]["next_route_id"] = k.next;
        } else {
            json actions = c.w.shipped_tape().at("actions");
            actions.erase(actions.begin() + 3, actions.end());
            c.w.pending = c.w.sent(actions, "gather.selection");
        }
        const json out = c.read();
        if (k.route == nullptr) {
            EXPECT_EQ(out.at("ok"), false);
            EXPECT_EQ(out.at("missing"), json::array({k.outcome}));
            EXPECT_FALSE(out.contains("native_life"));
            EXPECT_TRUE(c.w.provider->prepared().is_null());
            continue;
        }
        ASSERT_EQ(out.at("missing"), json::array());
        EXPECT_EQ(out.at("game_inputs"), 0);
        const json& life = out.at("native_life");
        EXPECT_EQ(life.at("checkpoint"), k.outcome);
        EXPECT_EQ(life.at("route_id"), k.route);
        if (k.reset) {
            EXPECT_EQ(life.at("prior_route_id"), "spider-web");
        }
        EXPECT_EQ(life.at("selection_reconciled"), true);
        EXPECT_EQ(life.at("selection_reconciliation_evidence").at("original_input_effect_inferred"), false);
        EXPECT_EQ(life.value("selection_reset_confirmed", false), k.reset);
        EXPECT_EQ(c.w.provider->prepared().at("route_id"), k.route);
        EXPECT_EQ(c.w.provider->prepared().at("actions"), c.w.shipped_tape(k.route).at("actions"));
        if (std::string(k.outcome) == "selected_detail") {
            EXPECT_EQ(life.at("detail").at("selected_sheet_id"), LifeGoalWorld::SHEET);
            EXPECT_EQ(life.at("life_ownership").at("selected").at("link_action").at("role"), "gather.travel.spider-web");
        } else {
            EXPECT_EQ(life.at("selection_reconciliation_resume_ready"), true);
            EXPECT_EQ(life.at("selection_reconciliation_evidence").at("current_typed").at("panels_absent_confirmed"), true);
        }
    }
}

}  // namespace
}  // namespace torvek2
