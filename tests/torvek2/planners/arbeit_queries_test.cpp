// The operation planner's objective, inventory and supply queries: the hold
// planner's waits and its completion on the bag, the item and its supply
// routes from the shipped operations file, the objective effect of the owned
// occurrence and the support record of every operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace queries_test {

using json = nlohmann::json;
using namespace fixtures::quest_core;
using std::chrono::seconds;

const base::WallTime START{seconds(1'777'593'600)};
const json EGG_TARGET = {{"kind", "item"}, {"arguments", {"Egg"}}, {"table_data", {{"raw_id", 5001}, {"display_name", "Egg"}}}};

json hold_node() { return node_of("inventory.hold", {{"targets", json::array({EGG_TARGET})}}); }

// A typed hold request of the node as objective binding builds it.
json hold_request(base::Clock& clock, const json& fields = json::object()) {
    json row = evidence_row(clock, {{"node_id", "q7001/inventory.hold"},
                                    {"ready", true},
                                    {"confirmed", true},
                                    {"semantics", "inventory.hold"},
                                    {"identity_binding", "current_typed_ConsumableName_domain_and_ID_to_pinned_source_row"},
                                    {"item_name", "Egg"},
                                    {"required_quantity", 4},
                                    {"inventory_count_completion_allowed", true}});
    row.update(fields);
    return row;
}

json bag_row(const json& fields) {
    json row = {{"name", "Egg"}, {"category", "재료"}, {"quantity", 5}, {"locked_quantity", 0}};
    if (fields.is_object()) row.update(fields);
    return row;
}

json bag(base::Clock& clock, const std::vector<json>& items, const json& fields = json::object()) {
    json inventory = {{"source", "get_items"},
                      {"observed_at", utcnow(clock)},
                      {"session_id", SESSION},
                      {"character_id", CHARACTER},
                      {"complete", true},
                      {"items", items}};
    inventory.update(fields);
    return inventory;
}

// The engine's data root as shipped.
std::function<std::filesystem::path()> shipped_root() {
    return [] { return std::filesystem::path(TORVEK_BIN_DIR); };
}

// The hold planner's hooks over the shipped data root.
HoldHooks shipped_hold() {
    HoldHooks hooks;
    hooks.data_root = TORVEK_BIN_DIR;
    return hooks;
}

// The supply rows the shipped operations file holds for the egg.
json shipped_egg_routes() {
    json rows = supply_candidates(TORVEK_BIN_DIR, {{"name", "Egg"}});
    EXPECT_FALSE(rows.empty());
    return rows;
}

TEST(HoldPlanner, BagRowsRequestsAndTypedCountsDecideTheHold) {
    paths::RootSourceScope shipped{shipped_root()};
    base::VirtualClock clock{START};
    const json node = hold_node();
    const json receipt = planner_receipt(clock, node, "gather.selection");
    const auto snap = [&](const json& requests, const std::vector<json>& items, const std::function<void(json&)>& more = {}) {
        json s = snapshot_at(clock);
        s["inventory_hold_requests"] = requests;
        s["inventory"] = bag(clock, items);
        if (more) more(s);
        return s;
    };
    const json one = json::array({hold_request(clock)});
    const struct {
        const char* name;
        json node;
        json snapshot;
        const char* status;
        const char* reason;
        json missing;
        std::function<void(const json&)> check;
    } cases[] = {
        {"enough free eggs", node, snap(one, {bag_row({})}), "complete", "current_scoped_effect_confirmed", json::array(),
         [](const json& r) {
             const json& evidence = r["effect_evidence"][0];
             EXPECT_EQ(evidence["usable_quantity"], 5);
             EXPECT_EQ(evidence["required_quantity"], 4);
             EXPECT_EQ(evidence["matched_item"]["item_id"], 5001);
             EXPECT_EQ(evidence["source"], "get_items");
         }},
        {"need 4 with 1 usable", node, snap(one, {bag_row({{"quantity", 2}, {"locked_quantity", 1}})}), "waiting", "inventory_shortage",
         {"current_supply_route_eligibility"},
         [](const json& r) {
             EXPECT_EQ(r["shortage"], 3);
             EXPECT_EQ(r["item"]["name"], "Egg");
             EXPECT_EQ(r["supply_candidates"], shipped_egg_routes());
         }},
        {"five held and five locked", node, snap(one, {bag_row({{"locked_quantity", 5}})}), "waiting", "inventory_shortage",
         {"current_supply_route_eligibility"}, [](const json& r) { EXPECT_EQ(r["shortage"], 4); }},
        {"locked and reserved beyond the stack", node, snap(one, {bag_row({{"locked_quantity", 3}, {"reserved_quantity", 3}})}), "waiting",
         "inventory_protection_unresolved", {"quantity", "locked_quantity", "reserved_quantity"}, {}},
        {"a row without its locked quantity", node, snap(one, {json{{"name", "Egg"}, {"quantity", 9}}}), "waiting",
         "inventory_protection_unresolved", {"quantity", "locked_quantity", "reserved_quantity"}, {}},
        {"a boolean stack quantity", node, snap(one, {bag_row({{"quantity", true}})}), "waiting", "inventory_protection_unresolved",
         {"quantity", "locked_quantity", "reserved_quantity"}, {}},
        {"storage rows never count", node,
         snap(one, {bag_row({{"quantity", 1}}), bag_row({{"quantity", 40}, {"scope", "account_storage"}}),
                    bag_row({{"quantity", 40}, {"scope", "character_storage"}})}),
         "waiting", "inventory_shortage", {"current_supply_route_eligibility"}, [](const json& r) { EXPECT_EQ(r["shortage"], 3); }},
        {"one name in two categories", node, snap(one, {bag_row({}), bag_row({{"category", "요리"}})}), "waiting", "ambiguous_item_category",
         {"exact_item_category"}, {}},
        {"the request names the category", node,
         snap(json::array({hold_request(clock, {{"item_category", "요리"}})}), {bag_row({{"quantity", 1}}), bag_row({{"category", "요리"}})}),
         "complete", "current_scoped_effect_confirmed", json::array(),
         [](const json& r) { EXPECT_EQ(r["effect_evidence"][0]["matched_item"]["category"], "요리"); }},
        {"ids decide over names", node, snap(one, {bag_row({{"item_id", "5001"}, {"name", "달걀"}}), bag_row({{"item_id", 7}})}), "complete",
         "current_scoped_effect_confirmed", json::array(), [](const json& r) { EXPECT_EQ(r["effect_evidence"][0]["usable_quantity"], 5); }},
        {"a boolean hold quantity", node, snap(json::array({hold_request(clock, {{"required_quantity", true}})}), {bag_row({})}), "waiting",
         "hold_item_or_quantity_unresolved", {"exact_item_identity", "positive_hold_quantity"}, {}},
        {"a zero hold quantity", node, snap(json::array({hold_request(clock, {{"required_quantity", 0}})}), {bag_row({})}), "waiting",
         "hold_item_or_quantity_unresolved", {"exact_item_identity", "positive_hold_quantity"}, {}},
        {"a typed hold counted full", node,
         snap(json::array({hold_request(clock, {{"inventory_count_completion_allowed", false}, {"observed_objective_count", 4}})}),
              {bag_row({{"quantity", 99}})}),
         "waiting", "current_typed_hold_conditions_incomplete", {"native_current_hold_IsAchieved"}, {}},
        {"a typed hold counted short", node,
         snap(json::array({hold_request(clock, {{"inventory_count_completion_allowed", false}, {"observed_objective_count", 1}})}),
              {bag_row({{"quantity", 99}})}),
         "waiting", "inventory_shortage", {"current_supply_route_eligibility"},
         [](const json& r) {
             EXPECT_EQ(r["shortage"], 3);
             EXPECT_EQ(r["consumable_inventory_does_not_prove_equipment"], true);
             EXPECT_EQ(r["typed_hold_request"]["observed_objective_count"], 1);
         }},
        {"a typed hold without its count", node,
         snap(json::array({hold_request(clock, {{"inventory_count_completion_allowed", false}})}), {bag_row({})}), "waiting",
         "current_typed_hold_count_unavailable", {"native_current_hold_count"}, {}},
        {"two requests", node, snap(json::array({hold_request(clock), hold_request(clock)}), {bag_row({})}), "waiting",
         "current_hold_semantics_unavailable", {"fresh_exact_current_hold_objective", "current_required_item_quantity"}, {}},
        {"a request of another node", node, snap(json::array({hold_request(clock, {{"node_id", "q7001/other"}})}), {bag_row({})}), "waiting",
         "current_hold_semantics_unavailable", {"fresh_exact_current_hold_objective", "current_required_item_quantity"}, {}},
        {"a stale request", node, snap(json::array({hold_request(clock, {{"observed_at", base::iso_utc(clock.utc_now() - seconds(6))}})}), {bag_row({})}),
         "waiting", "current_hold_semantics_unavailable", {"fresh_exact_current_hold_objective", "current_required_item_quantity"}, {}},
        {"the quest list's hold row stands in", node,
         snap(json::array(), {bag_row({})},
              [&](json& s) {
                  s["objective_evidence"] = json::array({evidence_row(clock, {{"semantics", "inventory.hold"},
                                                                  {"item_name", "Egg"},
                                                                  {"required_quantity", 5},
                                                                  {"identity_binding", "current owned quest+step and unique HUD description"}})});
              }),
         "complete", "current_scoped_effect_confirmed", json::array(), {}},
        {"a stale bag", node, snap(one, {bag_row({})}, [&](json& s) { s["inventory"]["observed_at"] = base::iso_utc(clock.utc_now() - seconds(6)); }),
         "waiting", "current_inventory_unavailable", {"fresh_get_items"}, {}},
        {"a bag read off the screen", node, snap(one, {bag_row({})}, [](json& s) { s["inventory"]["source"] = "ocr"; }), "waiting",
         "current_inventory_unavailable", {"fresh_get_items"}, {}},
        {"a partial bag", node, snap(one, {bag_row({})}, [](json& s) { s["inventory"]["complete"] = false; }), "waiting",
         "inventory_scope_incomplete", {"complete_bag_inventory"}, {}},
        {"a quest-local item", node,
         snap(json::array({hold_request(clock, {{"item", {{"name", "Egg"}, {"table_domain", "QuestFakeItemSheet"}}}})}), {bag_row({})}),
         "waiting", "quest_fake_item_native_goal_required", {"same_current_typed_native_goal"}, {}},
        {"a material sub-goal nobody validated", node_of("inventory.hold", {{"targets", json::array({EGG_TARGET})}, {"material_requirement", {{"name", "Egg"}}}}),
         snap(one, {bag_row({})}), "waiting", "current_source_material_requirement_unavailable",
         {"validated_source_recipe_requirement_and_current_bag"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = plan_hold(c.node, c.snapshot, receipt, shipped_hold(), clock);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["reason"], c.reason);
        EXPECT_EQ(result["missing"], c.missing);
        EXPECT_EQ(result["next_receipt"], receipt);  // every answer hands the receipt back unchanged
        EXPECT_EQ(result["sent_to_game"], false);
        if (c.check) c.check(result);
    }
}

TEST(HoldPlanner, MaterialSubGoalsAndQuestItemsAskTheirOwners) {
    base::VirtualClock clock{START};
    const json node = node_of("inventory.hold", {{"targets", json::array({EGG_TARGET})}, {"material_requirement", {{"name", "Egg"}, {"required", 2}}}});
    json s = snapshot_at(clock);
    s["inventory"] = bag(clock, {bag_row({{"quantity", 2}})});
    HoldHooks hooks;
    json validated = json::array({hold_request(clock, {{"required_quantity", 2}})});
    hooks.validate_material_request = [&](const json&, const json&) { return validated.get<std::vector<json>>(); };
    EXPECT_EQ(plan_hold(node, s, nullptr, hooks, clock)["status"], "complete") << plan_hold(node, s, nullptr, hooks, clock).dump();
    validated.push_back(validated[0]);
    EXPECT_EQ(plan_hold(node, s, nullptr, hooks, clock)["reason"], "current_source_material_requirement_unavailable");

    validated = json::array({hold_request(clock, {{"item", {{"name", "Egg"}, {"table_domain", "QuestFakeItemSheet"}}}})});
    EXPECT_EQ(plan_hold(node, s, nullptr, hooks, clock)["reason"], "quest_fake_item_native_goal_required");
    hooks.quest_item_acquisition = [](const json& n, const json&, const json&) {
        return PlannerResult::from_json(waiting_result(n, "quest_item_acquisition_answered", json::array(), nullptr, json::object()));
    };
    EXPECT_EQ(plan_hold(node, s, nullptr, hooks, clock)["reason"], "quest_item_acquisition_answered");
}

TEST(OperationQueries, ItemIdentityAndSupplyCandidates) {
    const std::filesystem::path shipped = TORVEK_BIN_DIR;
    EXPECT_EQ(item_identity(hold_node()), (json{{"item_id", 5001}, {"name", "Egg"}, {"category", nullptr}, {"symbol", "Egg"}, {"source_ref", nullptr}}));
    const json given = {{"name", "Wheat"}, {"table_domain", "ConsumableSheet"}};
    EXPECT_EQ(item_identity(node_of("inventory.hold", {{"item", given}, {"targets", json::array({EGG_TARGET})}})), given);
    const json objective_only = node_of("inventory.hold", {{"objective", {{"targets", json::array({EGG_TARGET})}}}});
    EXPECT_EQ(item_identity(objective_only)["name"], "Egg");
    EXPECT_TRUE(item_identity(node_of("inventory.hold", {{"targets", {EGG_TARGET, EGG_TARGET}}})).is_null());
    const json npc_only = node_of("inventory.hold", {{"targets", json::array({{{"kind", "npc"}}})}});
    EXPECT_TRUE(item_identity(npc_only).is_null());

    // The shipped routes: an egg is gathered, a food dish processed from its material.
    const json egg = supply_candidates(shipped, {{"name", "Egg"}});
    ASSERT_EQ(egg.size(), 1u);
    EXPECT_EQ(egg[0]["kind"], "native_gather");
    EXPECT_EQ(egg[0]["route_id"], "egg-nest");
    const json dish = supply_candidates(shipped, {{"name", "중급 요리 1"}, {"table_domain", "ConsumableSheet"}});
    ASSERT_EQ(dish.size(), 1u);
    EXPECT_EQ(dish[0]["kind"], "native_alter");
    EXPECT_EQ(dish[0]["recipe"]["materials"][0]["name"], "밀");
    EXPECT_EQ(supply_candidates(shipped, {{"name", "Egg"}, {"table_domain", "EquipmentSheet"}}), json::array());
    EXPECT_EQ(supply_candidates(shipped, {{"name", "Unknown"}}), json::array());
    EXPECT_EQ(supply_candidates(shipped, nullptr), json::array());

    // Another data root: no file, no candidates; a broken file raises naming it.
    fixtures::TempDir dir;
    EXPECT_EQ(supply_candidates(dir.path(), {{"name", "Egg"}}), json::array());
    fixtures::write_text(dir / std::string(OPERATIONS_DATA_FILE), "{\"item_supply\": ");
    const std::string message = fixtures::error_text([&dir] { supply_candidates(dir.path(), {{"name", "Egg"}}); });
    EXPECT_NE(message.find(std::string(OPERATIONS_DATA_INVALID) + ":"), std::string::npos) << message;
    EXPECT_NE(message.find("arbeit-operations.json"), std::string::npos) << message;
    EXPECT_THROW(supply_candidates(dir.path(), {{"name", "Egg"}}), std::invalid_argument);
}

// The owned occurrence of quest 7001's first step.
json current_quest(base::Clock& clock, std::int64_t accept_time = 1000) {
    return evidence_row(clock, {{"source", TYPED_SOURCE},
                                {"confirmed", true},
                                {"instance_id", 11},
                                {"accept_time", accept_time},
                                {"step_index", 0},
                                {"process_started_at", PROCESS_STARTED}});
}
json typed_proof(base::Clock& clock, bool complete, std::int64_t accept_time = 1000) {
    json row = current_quest(clock, accept_time);
    row.update(json{{"complete", complete}, {"count", complete ? 4 : 1}, {"goal", 4}});
    return row;
}

TEST(OperationQueries, ObjectiveEffectOnlyFromTheOneOwnedProof) {
    base::VirtualClock clock{START};
    const json node = hold_node();
    const auto snap = [&](const std::vector<json>& evidence, std::int64_t current_accept = 1000) {
        json s = snapshot_at(clock);
        s["current_quest"] = current_quest(clock, current_accept);
        s["objective_evidence"] = evidence;
        return s;
    };
    EXPECT_EQ(objective_effect(node, snap({typed_proof(clock, true)}), nullptr, clock)["count"], 4);
    EXPECT_TRUE(objective_effect(node, snap({typed_proof(clock, false)}), nullptr, clock).is_null());
    EXPECT_TRUE(objective_effect(node, snap({typed_proof(clock, true), typed_proof(clock, true)}), nullptr, clock).is_null());
    EXPECT_TRUE(objective_effect(node, snap({typed_proof(clock, true, 900)}), nullptr, clock).is_null());
    EXPECT_TRUE(objective_effect(node_of("quest.accepted"), snap({typed_proof(clock, true)}), nullptr, clock).is_null());
    // A receipt of an earlier occurrence keeps the proof from this node.
    json receipt = planner_receipt(clock, node, "gather.native_activity");
    receipt["goal_scope"] = {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 900}, {"process_started_at", PROCESS_STARTED}};
    EXPECT_TRUE(objective_effect(node, snap({typed_proof(clock, true)}), receipt, clock).is_null());
    receipt["goal_scope"]["accept_time"] = 1000;
    EXPECT_FALSE(objective_effect(node, snap({typed_proof(clock, true)}), receipt, clock).is_null());
}

TEST(OperationQueries, SupportRecords) {
    const json accepted = operation_support("quest.accepted");
    EXPECT_EQ(accepted["typed_state_consumer"], true);
    EXPECT_EQ(accepted["planner_implemented"], false);
    EXPECT_EQ(accepted["adapter_connected"], false);
    EXPECT_EQ(accepted["current_provider_required"], true);
    EXPECT_EQ(accepted["implementation"], "torvek2.arbeit_operations.plan_operation");
    EXPECT_EQ(accepted["implementation_scope"], "typed current QuestComponent; requires live observation not performed");
    EXPECT_EQ(accepted["input_adapter"], "read only");
    EXPECT_EQ(accepted["required_evidence"], json::array({"current_accepted_quest"}));
    EXPECT_EQ(accepted["definition_missing"], json::array());

    const json hold = operation_support(hold_node());
    EXPECT_EQ(hold["concrete_adapter"], true);
    EXPECT_EQ(hold["official_reader_connected"], true);
    EXPECT_EQ(hold["current_provider_required"], false);
    EXPECT_EQ(hold["family"], "inventory");
    for (const char* flag : {"end_to_end_live_adapter_verified", "live_test_ready", "game_test_performed"}) EXPECT_EQ(hold[flag], false) << flag;

    const json talk = operation_support(node_of("objective.unresolved", {{"targets", json::array({{{"kind", "npc"}}})}}));
    EXPECT_EQ(talk["conditional_adapter"], true);
    EXPECT_EQ(talk["concrete_adapter"], false);
    EXPECT_EQ(talk["planner_implemented"], true);
    EXPECT_EQ(talk["definition_missing"], json::array({"quest_dialogue_branch_id", "quest_exchange_payload", "current_npc_binding"}));
    EXPECT_EQ(talk["objective_diagnostic"]["family_hint"], "npc_exchange_or_dialogue");

    EXPECT_EQ(operation_support("quest.teleport"), (json{{"op", "quest.teleport"},
                                                         {"implemented", false},
                                                         {"adapter_connected", false},
                                                         {"definition_missing", {"unknown_operation"}},
                                                         {"live_test_ready", false}}));
    // Every operation of the table has its profile.
    for (const OperationRow& row : operation_table()) EXPECT_TRUE(operation_support(std::string(row.op))["input_adapter"].is_string()) << row.op;
}

// The planner with its queries installed: the objective effect, the hold
// planner and the support record answer steps 8, 19 and 30.
TEST(OperationQueries, InstalledQueriesAnswerTheirDispatchSteps) {
    paths::RootSourceScope shipped{shipped_root()};
    base::VirtualClock clock{START};
    PlannerHooks hooks;
    operation_binding::install(hooks, TORVEK_BIN_DIR, {}, clock);
    install_queries(hooks, shipped_hold(), clock);
    const json hold = hold_node();
    const auto snap = [&](const std::function<void(json&)>& f) {
        json s = snapshot_at(clock);
        s["current_quest"] = current_quest(clock);
        f(s);
        return s;
    };
    const struct {
        const char* name;
        json node;
        json snapshot;
        const char* status;
        const char* reason;
    } cases[] = {
        {"a complete owned objective proof", node_of("dialogue.talk"), snap([&](json& s) { s["objective_evidence"] = json::array({typed_proof(clock, true)}); }),
         "complete", "current_scoped_effect_confirmed"},
        {"the proof of an earlier acceptance", node_of("dialogue.talk"),
         snap([&](json& s) { s["objective_evidence"] = json::array({typed_proof(clock, true, 900)}); }), "waiting", "current_operation_evidence_unavailable"},
        {"the hold on the bag", hold, snap([&](json& s) {
             s["inventory_hold_requests"] = json::array({hold_request(clock)});
             s["inventory"] = bag(clock, {bag_row({})});
         }),
         "complete", "current_scoped_effect_confirmed"},
        {"the hold short", hold, snap([&](json& s) {
             s["inventory_hold_requests"] = json::array({hold_request(clock)});
             s["inventory"] = bag(clock, {bag_row({{"quantity", 1}})});
         }),
         "waiting", "inventory_shortage"},
        {"nothing observed", node_of("objective.inspect"), snap([](json&) {}), "waiting", "current_operation_evidence_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = plan_operation(c.node, c.snapshot, nullptr, hooks, clock);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["reason"], c.reason);
    }
    const json idle = plan_operation(node_of("objective.inspect"), snap([](json&) {}), nullptr, hooks, clock);
    EXPECT_EQ(idle["support"], operation_support(node_of("objective.inspect")));
    const json short_hold = plan_operation(hold, snap([&](json& s) {
                                               s["inventory_hold_requests"] = json::array({hold_request(clock)});
                                               s["inventory"] = bag(clock, {bag_row({{"quantity", 1}})});
                                           }),
                                           nullptr, hooks, clock);
    EXPECT_EQ(short_hold["shortage"], 3);
    EXPECT_EQ(short_hold["supply_candidates"], shipped_egg_routes());
    // A direct dialogue request is reconciled by the dialogue request rules:
    // a binding of another contract revision blocks instead of waiting for
    // a reconciler.
    const json accept = node_of("dialogue.accept");
    const json stale = {{"node_id", accept["id"]}, {"quest_id", accept["quest_id"]}, {"operation", "dialogue.accept"}, {"source_revision", "old"},
                        {"current_dialogue_input_owned", true}, {"quest_effect_owner_verified", false}};
    EXPECT_EQ(hooks.reconcile_direct_dialogue_request(accept, snap([](json&) {}), {{"request_binding", stale}}).reason,
              "direct_dialogue_pending_scope_or_source_changed");
}


// The shipped egg quest run through the executor's tick by the planner with
// every query installed. Each snapshot carries what objective binding made
// of that tick's typed quest observation and quest list.
class ShippedHoldRun {
public:
    static constexpr std::int64_t QUEST = 7658096;
    static constexpr std::int64_t ACCEPTED_AT = 2000;

    fixtures::TempDir dir;
    paths::RootSourceScope shipped{shipped_root()};
    base::VirtualClock clock{START};
    json graph;
    PlannerHooks hooks;
    std::unique_ptr<GraphExecutor> executor;
    ScriptedObserver observer{clock};
    RecordingPort port;

    ShippedHoldRun() {
        const json catalog = load_catalog(TORVEK_BIN_DIR);
        for (const json& quest : catalog.at("quests")) {
            if (quest.at("id") == QUEST) graph = compile_quest(quest);
        }
        operation_binding::install(hooks, TORVEK_BIN_DIR, {}, clock);
        install_queries(hooks, shipped_hold(), clock);
        executor = std::make_unique<GraphExecutor>(graph, dir / "run.json", MODE_LIVE, false, clock);
        executor->start(true);
    }

    json row(const json& fields) {
        json r = evidence_row(clock, {{"quest_id", QUEST}});
        r.update(fields);
        return r;
    }
    json occurrence(std::int64_t accept_time) {
        return row({{"source", TYPED_SOURCE}, {"confirmed", true}, {"instance_id", 11}, {"accept_time", accept_time},
                    {"step_index", 1}, {"process_started_at", PROCESS_STARTED}, {"objective_index", nullptr}});
    }
    // The game's own proof of the hold objective (index 0) of one acceptance.
    json typed_proof(std::int64_t accept_time, std::int64_t count) {
        json r = occurrence(accept_time);
        r.update(json{{"objective_index", 0}, {"complete", count >= 5}, {"count", count}, {"goal", 5},
                      {"semantics", objective_binding::NATIVE_SEMANTICS}, {"basis", objective_binding::NATIVE_BASIS}});
        return r;
    }
    // The game's quest list showing the hold objective's line.
    json quest_list(std::int64_t count) {
        const json hold = {{"Description", "Egg 5개 보유"}, {"IsCompleted", count >= 5}, {"Count", count}, {"Goal", 5}};
        return {{"ok", true}, {"source", "get_quests"}, {"observed_at", utcnow(clock)},
                {"body", {{"quests", json::array({{{"QuestTitle", "케이틴의 달걀 심부름"}, {"Source", "Main"}, {"Objectives", json::array({hold})}}})}}}};
    }
    json egg_bag(std::int64_t quantity) {
        return {{"source", "get_items"}, {"observed_at", utcnow(clock)}, {"session_id", SESSION}, {"character_id", CHARACTER},
                {"complete", true}, {"items", json::array({{{"name", "Egg"}, {"category", "재료"}, {"quantity", quantity}, {"locked_quantity", 0}}})}};
    }

    // One tick whose snapshot holds the evidence the current node asks for;
    // at the hold, the bound objectives of `proofs`, the list and the bag.
    json tick(const json& proofs = json::array(), std::int64_t listed = 2, const json& inventory = nullptr) {
        clock.advance(seconds(1));
        observer.shape = [&, proofs, listed, inventory](json& s) {
            const json& node = observer.last_node;
            const std::string op = node.is_object() ? node.value("op", "") : "";
            if (op == "context.identify") {
                s["identity"] = row({{"confirmed", true}});
                s["field_hud"] = row({{"confirmed", true}});
            } else if (op == "quest.offer") {
                s["offers"] = json::array({row({{"step_id", nullptr}, {"available_candidate", true}, {"eligibility_verified", true},
                                                {"conditions_met", true}, {"giver_source", "map"}, {"giver", {{"npc_id", 10101}}}})});
            } else if (op == "move.target") {
                s["interaction_ready"] = json::array({row({{"node_id", node["id"]}, {"kind", "owned_accept_dialogue"},
                                                           {"confirmed", true}, {"instance_id", 11}, {"npc_id", 10101}})});
            } else if (op == "dialogue.accept" || op == "quest.accepted") {
                s["state_proofs"] = json::array({state_proof(clock, QUEST, "accepted", ACCEPTED_AT)});
            } else {
                const json state = {{"ok", true}, {"current_quest", occurrence(ACCEPTED_AT)}, {"objective_evidence", proofs}};
                const json bound = objective_binding::bind_objectives(TORVEK_BIN_DIR, graph, quest_list(listed), CHARACTER, SESSION, s["observation_id"],
                                                                      inventory, state, utcnow(clock), clock);
                s["quest_state_read"] = state;
                s["current_quest"] = bound["current_quest"];
                s["objective_evidence"] = bound["objective_evidence"];
                s["inventory_hold_requests"] = bound["inventory_hold_requests"];
                s["active_objectives"] = bound["active_objectives"];
                if (!inventory.is_null()) s["inventory"] = inventory;
            }
        };
        return executor->tick(observer, port,
                              [&](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, hooks, clock)); });
    }
    std::string hold_id() const { return graph["nodes"][node_index(graph, "inventory.hold")]["id"]; }
};

TEST(OperationQueries, AShippedHoldRunsThroughTheTickOnOwnedProofsAndTheBag) {
    ShippedHoldRun run;
    const std::size_t hold = node_index(run.graph, "inventory.hold");
    for (int i = 0; i < 8 && run.executor->record()["cursor"] != hold; ++i) run.tick();
    ASSERT_EQ(run.executor->record()["cursor"], hold) << run.executor->record()["reason"];
    EXPECT_TRUE(run.port.sent_ids.empty());  // the prefix settled on evidence alone

    // The game's complete proof of an earlier acceptance proves nothing now;
    // the list's row of this one names the hold, and no bag was read.
    json report = run.tick(json::array({run.typed_proof(1000, 5)}));
    EXPECT_EQ(report["reason"], "current_inventory_unavailable") << report.dump();
    // One egg of five in a fresh, complete bag: the shortage, with the
    // shipped route that could gather more.
    report = run.tick(json::array({run.typed_proof(1000, 5)}), 1, run.egg_bag(1));
    EXPECT_EQ(report["reason"], "inventory_shortage") << report.dump();
    EXPECT_EQ(run.executor->record()["cursor"], hold);
    EXPECT_FALSE(run.executor->record()["nodes"].contains(run.hold_id()));
    EXPECT_TRUE(run.port.sent_ids.empty());

    // The first tick with the game's own proof of this acceptance completes it.
    report = run.tick(json::array({run.typed_proof(ShippedHoldRun::ACCEPTED_AT, 5)}), 1, run.egg_bag(1));
    ASSERT_TRUE(run.executor->record()["nodes"].contains(run.hold_id())) << report.dump();
    const json& settled = run.executor->record()["nodes"][run.hold_id()];
    EXPECT_EQ(settled["status"], "complete");
    EXPECT_EQ(settled["effect_evidence"][0]["accept_time"], ShippedHoldRun::ACCEPTED_AT);
    EXPECT_EQ(settled["effect_evidence"][0]["semantics"], objective_binding::NATIVE_SEMANTICS);
    EXPECT_EQ(run.executor->record()["cursor"], hold + 1);
    EXPECT_TRUE(run.port.sent_ids.empty());
}

}  // namespace queries_test
}  // namespace torvek2
