// Bag-full recovery on the shipped material rules and bag layout: the search,
// dispose and close tapes, the disposable surplus under the user's policy and
// other goals' reservations, and the waits that keep a dispose from ever
// being sent twice.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "bag_canvas_kit.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "base/json.hpp"
#include "torvek2/planners/bag_recovery.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace br = bag_recovery;

constexpr const char* NOW = "2026-12-17T10:00:10Z";
constexpr const char* SEEN = "2026-12-17T10:00:09.800Z";
constexpr const char* EARLIER = "2026-12-17T10:00:05Z";

using bag_kit::bag_canvas;

struct BagScene {
    json snapshot;
    json& observation() { return snapshot["bag_recovery"]; }

    explicit BagScene(const json& items = json::array({bag_kit::bag_item_row("사과", 100)}), const json& user_policy = bag_kit::material_policy()) {
        snapshot = {{"observed_at", NOW},
                    {"character_id", "c1"},
                    {"session_id", "s1"},
                    {"inventory",
                     {{"source", "get_items"}, {"observed_at", SEEN}, {"character_id", "c1"}, {"session_id", "s1"}, {"complete", true}, {"items", items}}},
                    {"goal_reservations", json::array()},
                    {"goal_reservation_gaps", json::array()},
                    {"inventory_hold_requests", json::array()},
                    {"objective_evidence", json::array()},
                    {"material_protections", json::array()},
                    {"bag_recovery",
                     {{"source", br::OBSERVATION_SOURCE},
                      {"observed_at", SEEN},
                      {"character_id", "c1"},
                      {"session_id", "s1"},
                      {"frame_id", "f2"},
                      {"window_signature", "w1"},
                      {"certainty", "confirmed"},
                      {"stage", "field"},
                      {"bag_blocked", true},
                      {"owned_bag", false},
                      {"policy", user_policy},
                      {"layout", bag_canvas()},
                      {"search_results", json::array()},
                      {"input_interval_seconds", 0.5}}}};
    }

    json plan(const json& receipt = nullptr) const { return br::plan_bag_recovery(snapshot, receipt, fixtures::shipped_resources()); }
};

std::vector<std::string> roles_of(const json& result) {
    std::vector<std::string> out;
    for (const json& row : result["proposal"]["actions"]) out.push_back(row["role"].get<std::string>());
    return out;
}

// A search receipt as the first plan made it, dated before the current frame.
json search_receipt(const BagScene& scene) {
    BagScene first = scene;
    first.observation()["stage"] = "field";
    json receipt = first.plan()["next_receipt"];
    receipt["observed_at"] = EARLIER;
    return receipt;
}


TEST(BagRecoveryPlan, ANewRecoveryOpensTheBagAndSearchesTheOneMaterial) {
    BagScene scene;
    const json result = scene.plan();
    ASSERT_EQ(result["status"], "action") << result.dump();
    EXPECT_EQ(result["reason"], "source_bag_recovery_tape");
    EXPECT_EQ(result["sent_to_game"], false);
    const json& actions = result["proposal"]["actions"];
    std::vector<std::string> expected = {"bag.open", "bag.items"};
    const json rows = br::bag_scene_rows(fixtures::shipped_resources(), bag_canvas(), "bag.cleanup");
    for (const json& step : rows["bag.categories.reset"]["metadata"]["scroll_steps"]) {
        for (std::int64_t left = step["delta"]; left > 0; left -= 600) expected.push_back("bag.categories.reset");
    }
    for (const char* role : {"bag.materials", "bag.search", "bag.reset", "bag.search_focus", "bag.search_name", "bag.apply"}) expected.push_back(role);
    EXPECT_EQ(roles_of(result), expected);
    EXPECT_EQ(actions[0]["delay_before_seconds"], 0.0);
    for (std::size_t i = 1; i < actions.size(); ++i) EXPECT_EQ(actions[i]["delay_before_seconds"], 0.5);
    const json& name = actions[actions.size() - 2];
    EXPECT_EQ(name, json({{"kind", "bag_text"}, {"role", "bag.search_name"}, {"text", "사과"}, {"text_scope", "bag.search_name"}, {"delay_before_seconds", 0.5}}));
    EXPECT_EQ(actions[actions.size() - 3]["key"], "F");

    const json& receipt = result["next_receipt"];
    EXPECT_EQ(receipt["phase"], "search");
    EXPECT_EQ(receipt["owner"], json({{"character_id", "c1"}, {"session_id", "s1"}}));
    EXPECT_EQ(receipt["quantity"], 90);
    EXPECT_EQ(receipt["before_count"], 100);
    EXPECT_EQ(receipt["policy"], json({{"policy_id", "p1"}, {"name", "사과"}, {"category", "Ingredient"}, {"keep", 10}, {"source", "explicit_user_policy"}}));
    EXPECT_EQ(receipt["policy_key"], br::policy_key(receipt["policy"]));
    EXPECT_EQ(receipt["obstruction_evidence"]["frame_id"], "f2");
    EXPECT_EQ(result["proposal"]["expected_effect"], "bag.search");
}

TEST(BagRecoveryPlan, WheelStepsAreSplitIntoRowsOfAtMostSixHundred) {
    const struct {
        std::int64_t delta;
        std::vector<std::int64_t> rows;
    } cases[] = {{1320, {600, 600, 120}}, {600, {600}}, {120, {120}}, {1200, {600, 600}}};
    for (const auto& c : cases) EXPECT_EQ(br::detail::wheel_deltas(c.delta), c.rows) << c.delta;
}

TEST(BagRecoveryPlan, TheSurplusKeepsThePolicyLocksAndOtherGoalsReservations) {
    const json reservation = {{"item_name", "사과"},
                              {"active", true},
                              {"validated_by_current_occurrence", true},
                              {"current_owned_at", SEEN},
                              {"observed_at", EARLIER},
                              {"source", "get_quests"},
                              {"character_id", "c1"},
                              {"session_id", "s1"},
                              {"quest_id", 7},
                              {"step_id", 2},
                              {"objective_index", 0},
                              {"accept_time", 1700000000},
                              {"required_quantity", 20}};
    json needs_thirty = {{"semantics", "inventory.hold"}, {"item_name", "사과"},    {"source", "typed"},      {"observed_at", SEEN},
                         {"character_id", "c1"},          {"session_id", "s1"},     {"identity_binding", "x"}, {"quest_id", 7},
                         {"step_id", 2},                  {"objective_index", 0},   {"accept_time", 1700000000}, {"required_quantity", 30}};
    const struct {
        const char* name;
        json items;
        std::int64_t keep;
        json reservations;
        json objectives;
        json expected;  // the search receipt's quantity, or the wait's reason
    } cases[] = {
        {"keep below the total", json::array({bag_kit::bag_item_row("사과", 100)}), 10, json::array(), json::array(), 90},
        {"keep at the total", json::array({bag_kit::bag_item_row("사과", 100)}), 100, json::array(), json::array(), "cleanup_policy_has_no_disposable_surplus"},
        {"keep above the total", json::array({bag_kit::bag_item_row("사과", 100)}), 150, json::array(), json::array(), "cleanup_policy_has_no_disposable_surplus"},
        {"every unit locked", json::array({bag_kit::bag_item_row("사과", 60, 60), bag_kit::bag_item_row("사과", 40, 40)}), 0, json::array(), json::array(),
         "cleanup_policy_has_no_disposable_surplus"},
        {"locked units stay", json::array({bag_kit::bag_item_row("사과", 60, 60), bag_kit::bag_item_row("사과", 40)}), 0, json::array(), json::array(), 40},
        {"a reservation of 20 and a goal needing 30 reserve 30", json::array({bag_kit::bag_item_row("사과", 100)}), 0, json::array({reservation}),
         json::array({needs_thirty}), 70},
        {"another category under the name", json::array({bag_kit::bag_item_row("사과", 100), bag_kit::bag_item_row("사과", 1, 0, "Food")}), 0, json::array(), json::array(),
         "bag_recovery_evidence_missing:ambiguous_item_category"},
        {"more locked than held", json::array({bag_kit::bag_item_row("사과", 5, 6)}), 0, json::array(), json::array(),
         "bag_recovery_evidence_missing:inventory_protection_unresolved"},
    };
    for (const auto& c : cases) {
        BagScene scene(c.items, bag_kit::material_policy("사과", c.keep));
        scene.snapshot["goal_reservations"] = c.reservations;
        scene.snapshot["objective_evidence"] = c.objectives;
        const json result = scene.plan();
        if (c.expected.is_number()) {
            ASSERT_EQ(result["status"], "action") << c.name << ": " << result["reason"];
            EXPECT_EQ(result["next_receipt"]["quantity"], c.expected) << c.name;
        } else {
            EXPECT_EQ(result["status"], "waiting") << c.name;
            EXPECT_EQ(result["reason"], c.expected) << c.name;
        }
    }
}

TEST(BagRecoveryPlan, ReservationEvidenceThatCannotBeResolvedStopsDisposal) {
    const struct {
        const char* key;
        json value;
        const char* reason;
    } cases[] = {
        {"goal_reservation_gaps", json::array({{{"item_name", "사과"}}}), "parent_item_required_quantity_unresolved"},
        {"goal_reservation_gaps", nullptr, "parent_item_reservation_gaps_unavailable"},
        {"goal_reservations", nullptr, "durable_parent_item_reservations_unavailable"},
        {"goal_reservations", json::array({{{"item_name", "사과"}, {"active", true}, {"source", "get_quests"}}}),
         "durable_parent_item_reservation_unvalidated"},
        {"inventory_hold_requests", json::array({{{"item_name", "사과"}, {"node_id", "n1"}}}), "typed_parent_item_reservation_not_reconciled"},
        {"objective_evidence", "rows", "current_objective_reservations_unavailable"},
        {"objective_evidence", json::array({{{"semantics", "inventory.hold"}, {"item_name", "사과"}}}), "current_parent_item_reservation_unresolved"},
        {"material_protections", nullptr, "source_material_protections_unavailable"},
        {"material_protections", json::array({{{"item_name", "사과"}, {"confirmed", true}}}), "source_material_protection_unvalidated"},
    };
    for (const auto& c : cases) {
        BagScene scene;
        scene.snapshot[c.key] = c.value;
        const json result = scene.plan();
        EXPECT_EQ(result["reason"], "bag_recovery_evidence_missing:" + std::string(c.reason)) << c.key << " " << c.value.dump();
        EXPECT_EQ(result["status"], "waiting");
    }
}

TEST(BagRecoveryPlan, AnExactSearchResultDisposesOfTheSurplusThroughTheRulesButtons) {
    const struct {
        const char* material;
        std::vector<std::string> roles;
    } cases[] = {
        {"달걀", {"bag.result.cell.0", "bag.sell", "bag.quantity", "bag.quantity", "bag.confirm", "bag.close"}},
        {"사과", {"bag.result.cell.0", "bag.sell", "bag.warning.confirm", "bag.quantity", "bag.quantity", "bag.confirm", "bag.close"}},
        {"밀", {"bag.result.cell.0", "bag.discard", "bag.quantity", "bag.quantity", "bag.confirm", "bag.warning.confirm", "bag.close"}},
    };
    for (const auto& c : cases) {
        BagScene scene(json::array({bag_kit::bag_item_row(c.material, 100)}), bag_kit::material_policy(c.material));
        const json receipt = search_receipt(scene);
        scene.observation().update({{"stage", "search_results"},
                                    {"owned_bag", true},
                                    {"search_name", c.material},
                                    {"category", "Ingredient"},
                                    {"search_results", {bag_kit::result_label_entry(c.material, 0)}}});
        const json result = scene.plan(receipt);
        ASSERT_EQ(result["status"], "action") << c.material << ": " << result["reason"];
        EXPECT_EQ(roles_of(result), c.roles) << c.material;
        for (const json& row : result["proposal"]["actions"]) {
            if (row["kind"] == "bag_text") {
                EXPECT_EQ(row, json({{"kind", "bag_text"}, {"role", "bag.quantity"}, {"text", "90"}, {"text_scope", "bag.quantity"}, {"delay_before_seconds", 0.5}}));
            }
        }
        EXPECT_EQ(result["next_receipt"]["phase"], "dispose");
        EXPECT_EQ(result["prior_effect_confirmed"], true);
    }
    // A material the game lets nobody dispose of.
    BagScene locked(json::array({bag_kit::bag_item_row("산딸기", 100)}), bag_kit::material_policy("산딸기"));
    EXPECT_EQ(locked.plan()["reason"], "material_disposal_unavailable");
}

TEST(BagRecoveryPlan, NoDisposalWithoutExactlyOneCertainResultCell) {
    const struct {
        const char* name;
        json entries;
    } cases[] = {
        {"two cells read the name", {bag_kit::result_label_entry("사과", 0), bag_kit::result_label_entry("사과", 1)}},
        {"one token scored 0.59", {bag_kit::result_label_entry("사", 0), bag_kit::result_label_entry("과", 0, 0.59)}},
        {"no cell reads it", {bag_kit::result_label_entry("사과주스", 0)}},
    };
    for (const auto& c : cases) {
        BagScene scene;
        const json receipt = search_receipt(scene);
        scene.observation().update(
            {{"stage", "search_results"}, {"owned_bag", true}, {"search_name", "사과"}, {"category", "Ingredient"}, {"search_results", c.entries}});
        const json result = scene.plan(receipt);
        EXPECT_EQ(result["reason"], "exact_material_result_not_unique") << c.name;
        EXPECT_EQ(result["missing"], json::array({"unique_exact_material_cell"})) << c.name;
    }
    // Split fragments of one label read as the name.
    EXPECT_EQ(br::matching_result_cells("사과", {bag_kit::result_label_entry("사", 0), bag_kit::result_label_entry("과", 0)},
                                        br::bag_scene_rows(fixtures::shipped_resources(), bag_canvas(), "bag.cleanup")),
              std::vector<std::string>({"bag.result.cell.0"}));
    // The bag still showing the field after the search tape.
    BagScene pending;
    EXPECT_EQ(pending.plan(search_receipt(pending))["reason"], "exact_search_result_pending");
}

TEST(BagRecoveryPlan, AfterADisposeOnlyTheOwnedBagIsClosedAndNothingIsDisposedAgain) {
    BagScene scene;
    json dispose = search_receipt(scene);
    dispose["phase"] = "dispose";
    dispose["action"] = "sell";

    // The owned bag still open: close it.
    scene.observation().update({{"stage", "bag"}, {"owned_bag", true}});
    const json close = scene.plan(dispose);
    ASSERT_EQ(close["status"], "action") << close["reason"];
    EXPECT_EQ(roles_of(close), std::vector<std::string>({"bag.close"}));
    EXPECT_EQ(close["next_receipt"]["phase"], "close");
    EXPECT_EQ(close["next_receipt"]["quantity"], 90);

    // Still blocked with the bag window closed, or after the close: wait, never a second dispose.
    for (const json& receipt : {dispose, json(close["next_receipt"])}) {
        BagScene field;
        json r = receipt;
        r["observed_at"] = EARLIER;
        const json result = field.plan(r);
        EXPECT_EQ(result["status"], "waiting");
        EXPECT_EQ(result["reason"], "bag_cleanup_input_finished_effect_unconfirmed");
        EXPECT_EQ(result["missing"], json::array({"current_bag_obstruction_cleared"}));
    }
}

TEST(BagRecoveryPlan, OnlyANewerFrameOfTheSameOwnerMovesARecovery) {
    BagScene scene;
    const json receipt = search_receipt(scene);
    const struct {
        const char* name;
        std::function<void(json& snapshot, json& receipt)> change;
        const char* reason;
    } cases[] = {
        {"the frame of the receipt's own instant", [](json& s, json& r) { r["observed_at"] = s["bag_recovery"]["observed_at"]; }, "bag_effect_predates_intent"},
        {"an unreadable receipt time", [](json&, json& r) { r["observed_at"] = "soon"; }, "invalid_bag_recovery_receipt"},
        {"another session", [](json&, json& r) { r["owner"]["session_id"] = "s0"; }, "bag_recovery_owner_changed"},
        {"a stale observation", [](json& s, json&) { s["bag_recovery"]["observed_at"] = "2026-12-17T10:00:04Z"; }, "current_bag_provider_unavailable"},
        {"an unconfirmed observation", [](json& s, json&) { s["bag_recovery"]["certainty"] = "guess"; }, "current_bag_provider_unavailable"},
        {"the policy changed since the tape", [](json& s, json&) { s["bag_recovery"]["policy"]["keep"] = 11; }, "bag_recovery_evidence_missing:pending_cleanup_policy_changed"},
        {"an interval outside its range", [](json& s, json&) { s["bag_recovery"]["input_interval_seconds"] = 61; },
         "bag_recovery_evidence_missing:current_user_input_interval_required"},
        {"an unconfirmed canvas", [](json& s, json&) { s["bag_recovery"]["layout"]["profile"]["confirmed"] = false; },
         "bag_recovery_evidence_missing:confirmed_canvas_profile_required"},
        {"an unknown phase", [](json&, json& r) { r["phase"] = "sort"; }, "unknown_bag_recovery_receipt"},
    };
    for (const auto& c : cases) {
        json snapshot = scene.snapshot;
        json r = receipt;
        c.change(snapshot, r);
        const json result = br::plan_bag_recovery(snapshot, r, fixtures::shipped_resources());
        EXPECT_EQ(result["reason"], c.reason) << c.name;
        EXPECT_EQ(result["next_receipt"], r) << c.name;
    }
    // Blocked unknown without earlier proof, and a frame that shows the bag free.
    BagScene unknown;
    unknown.observation()["bag_blocked"] = nullptr;
    EXPECT_EQ(unknown.plan()["reason"], "current_bag_obstruction_unknown");
    BagScene freed;
    freed.observation()["bag_blocked"] = false;
    const json recovered = freed.plan(receipt);
    EXPECT_EQ(recovered["status"], "recovered");
    EXPECT_EQ(recovered["prior_effect_confirmed"], true);
    EXPECT_EQ(recovered["removed_quantity_confirmed"], false);
    EXPECT_EQ(recovered["effect_evidence"]["frame_id"], "f2");
}

TEST(BagRecoveryPolicy, OnlyAnExplicitMaterialPolicyWithinTheSearchLimitIsAccepted) {
    const std::string fifty(50, 'a');
    json other_category = bag_kit::material_policy();
    other_category["category"] = "Food";
    const struct {
        const char* name;
        json policy;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"fifty units", bag_kit::material_policy(fifty), nullptr},
        {"fifty-one units", bag_kit::material_policy(fifty + "b"), "invalid_material_cleanup_policy"},
        {"one astral character makes fifty-one", bag_kit::material_policy(std::string(49, 'a') + "\xF0\x9F\x8D\x8E"), "invalid_material_cleanup_policy"},
        {"forty-eight and one astral character", bag_kit::material_policy(std::string(48, 'a') + "\xF0\x9F\x8D\x8E"), nullptr},
        {"a control character", bag_kit::material_policy("a\tb"), "invalid_material_cleanup_policy"},
        {"blank", bag_kit::material_policy("   "), "invalid_material_cleanup_policy"},
        {"another category", other_category, "invalid_material_cleanup_policy"},
        {"keep above the limit", bag_kit::material_policy("사과", 2147483648LL), "invalid_material_cleanup_policy"},
        {"negative keep", bag_kit::material_policy("사과", -1), "invalid_material_cleanup_policy"},
        {"missing", nullptr, "explicit_user_cleanup_policy_required"},
        {"no id", json{{"name", "사과"}, {"category", "Ingredient"}, {"keep", 1}, {"source", "explicit_user_policy"}}, "explicit_user_cleanup_policy_required"},
        {"another source", json{{"policy_id", "p"}, {"name", "사과"}, {"category", "Ingredient"}, {"keep", 1}, {"source", "guess"}},
         "explicit_user_cleanup_policy_required"},
    };
    for (const auto& c : cases) {
        const std::string refusal = fixtures::error_text<std::invalid_argument>([&] { br::normalize_policy(c.policy); });
        EXPECT_EQ(refusal, c.refusal ? c.refusal : "<nothing thrown>") << c.name;
    }
    // A refused policy plans nothing.
    BagScene scene(json::array({bag_kit::bag_item_row("사과", 100)}), bag_kit::material_policy(fifty + "b"));
    const json result = scene.plan();
    EXPECT_EQ(result["reason"], "bag_recovery_evidence_missing:invalid_material_cleanup_policy");
    EXPECT_FALSE(result.contains("proposal"));
    scene.observation()["policy"] = nullptr;
    EXPECT_EQ(scene.plan()["reason"], "bag_recovery_evidence_missing:explicit_user_cleanup_policy_required");
}

TEST(BagRecoveryPolicy, MaterialRulesAreCheckedAsTheBagMenusNeedThem) {
    // Every shipped rule passes.
    const json shipped = base::read_json_file_strict(fixtures::shipped_resources() / "bag-cleanup-materials.json");
    for (const auto& [name, rule] : shipped["materials"].items()) EXPECT_EQ(br::material_rule(fixtures::shipped_resources(), name), rule) << name;
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([] { br::material_rule(fixtures::shipped_resources(), "없는재료"); }),
              "exact_material_rule_missing");
    // Broken detail buttons, in a rule file of their own (the shipped one has none).
    const struct {
        json rule;
        const char* refusal;
    } cases[] = {
        {{{"action", "sell"}, {"warning", false}, {"detail_roles", {"Sell", "Lock"}}}, "material_detail_roles_invalid"},
        {{{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Discard"}}}, "material_detail_roles_invalid"},
        {{{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sell", "Discard"}}}, "material_detail_roles_invalid"},
        {{{"action", "discard"}, {"warning", true}, {"detail_roles", {"Lock", "Discard", "Discard"}}}, "material_detail_roles_invalid"},
        {{{"action", "sell"}, {"warning", false}}, "material_detail_roles_invalid"},
        {{{"action", "burn"}, {"warning", false}, {"detail_roles", {"Lock", "Sell"}}}, "exact_material_rule_missing"},
        {{{"action", "sell"}, {"detail_roles", {"Lock", "Sell"}}}, "exact_material_rule_missing"},
    };
    fixtures::TempDir folder;
    for (const auto& c : cases) {
        fixtures::write_text(folder / "bag-cleanup-materials.json", json{{"materials", {{"사과", c.rule}}}}.dump());
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { br::material_rule(folder.path(), "사과"); }), c.refusal) << c.rule.dump();
    }
}

// The executor runs the recovery child on the real planner: one search, one
// dispose and one close, each sent once, then nothing until a newer frame
// shows the bag free, after which the node is planned on that same frame.
TEST(BagRecoveryRun, TheExecutorSearchesDisposesOnceClosesAndResumesOnlyOnAFreeBag) {
    namespace qc = fixtures::quest_core;
    fixtures::TempDir dir;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds(1'800'000'000)}};
    qc::ScriptedObserver observer{clock};
    qc::RecordingPort port;
    qc::ScriptedPlanner planner;
    ExecutorHooks hooks;
    hooks.bag_recovery = [](const PlanRequest& r) {
        return PlannerResult::from_json(br::plan_bag_recovery(r.snapshot, r.receipt, fixtures::shipped_resources()));
    };
    GraphExecutor run(qc::small_graph(), dir / "run.json", MODE_LIVE, false, clock, hooks);
    run.start(true);

    bag_kit::BagRecoveryScene bag;
    observer.shape = [&](json& s) { bag.shape(s); };
    const auto tick = [&] {
        clock.advance(std::chrono::seconds(1));
        return run.tick(observer, port, planner.planner());
    };
    const auto sent_phase = [&] { return run.record()["recovery"]["child_pending"]["planner_receipt"]["phase"]; };

    EXPECT_EQ(tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(port.sent_ids.size(), 1u);
    EXPECT_EQ(sent_phase(), "search");

    bag.stage = "search_results";
    bag.owned = true;
    bag.results = json::array({bag_kit::result_label_entry("사과", 0)});
    EXPECT_EQ(tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(port.sent_ids.size(), 2u);
    EXPECT_EQ(sent_phase(), "dispose");

    bag.stage = "bag";
    bag.results = json::array();
    EXPECT_EQ(tick()["reason"], "recovery_input_requires_effect_observation");
    ASSERT_EQ(port.sent_ids.size(), 3u);
    EXPECT_EQ(sent_phase(), "close");

    // Still blocked on the field: nothing more is sent, however often it is asked.
    bag.stage = "field";
    bag.owned = false;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tick()["reason"], "bag_cleanup_input_finished_effect_unconfirmed");
    EXPECT_EQ(port.sent_ids.size(), 3u);
    EXPECT_TRUE(planner.calls.empty());

    bag.blocked = false;
    tick();
    EXPECT_TRUE(run.record()["recovery"].is_null());
    EXPECT_EQ(planner.calls.size(), 1u);
    EXPECT_EQ(port.sent_ids.size(), 3u);
}

}  // namespace
}  // namespace torvek2
