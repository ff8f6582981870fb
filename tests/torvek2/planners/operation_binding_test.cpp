// Objective occurrence and the per-tick operation binding of objective nodes
// over a small source schema of the client's generated class shapes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {
namespace operation_tests {

namespace ob = operation_binding;
namespace kit = fixtures::quest_core;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* GEN = "MM.QDBL.CodeGenerated";
const std::string GA(64, '3');
const std::string MD(64, '4');

json getter(int constant) {
    return {{{"name", "get_Type"}, {"constant", constant}, {"return_type", {{"namespace", "MM.QDBL.CodeGenerated.NonLocale"}, {"name", "QuestObjectiveType"}}}}};
}
json schema() {
    const json npc_type = {{"type_code", 17}, {"attrs", 6}, {"namespace", "Shared.Symbols"}, {"name", "NPCSheetId"}, {"definition_index", 100}};
    const json int32 = {{"type_code", 8}, {"attrs", 1}};
    const auto field = [](const std::string& label, const json& type, int offset) {
        return json{{"name", "<" + label + ">k__BackingField"}, {"offset", offset}, {"index", 0}, {"type", type}};
    };
    return {{"game_assembly_sha256", GA},
            {"metadata_sha256", MD},
            {"classes",
             {{{"namespace", "Shared.Symbols"}, {"name", "NPCSheetId"}, {"definition_index", 100}, {"enum", false},
               {"fields", {{{"name", "Id"}, {"offset", 16}, {"index", 0}, {"type", {{"type_code", 9}, {"attrs", 1}}}}}}},
              {{"namespace", GEN}, {"name", "TalkGroupTagNPCQuestObjectiveData"}, {"definition_index", 502},
               {"fields", {field("NpcName", npc_type, 16)}}, {"getters", getter(2)}},
              {{"namespace", GEN}, {"name", "CraftingSuccessQuestObjectiveData"}, {"definition_index", 520},
               {"fields", {field("GoalCount", int32, 16)}}, {"getters", getter(20)}},
              {{"namespace", GEN}, {"name", "KillMonsterQuestObjectiveData"}, {"definition_index", 509},
               {"fields", {field("GoalCount", int32, 16)}}, {"getters", getter(9)}}}}};
}

json data(const std::string& name, int constant, const json& values) {
    return {{"type", std::string(GEN) + "." + name},
            {"values", values},
            {"missing", json::array()},
            {"source", "current_owned_typed_quest_program"},
            {"available", true},
            {"discriminant",
             {{"value", constant}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"}, {"basis", "pinned_get_Type_constant_bytes"},
              {"verified", true}}}};
}
json npc_id(std::int64_t value) {
    return {{"value", value}, {"type_code", 9}, {"interpreted", true}, {"declared_type", "Shared.Symbols.NPCSheetId"}, {"member", "Id"},
            {"enum", false}, {"table_domain", "NPCSheet"}, {"domain_mapping_verified", true}};
}

class OperationBinding : public ::testing::Test {
public:
    fixtures::TempDir dir;
    paths::RootSourceScope root{[this] { return dir.path(); }};
    mutable base::VirtualClock clock;

    OperationBinding() { fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema().dump()); }

    json occurrence() const {
        return {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 1}, {"step_index", 0},
                {"process_started_at", kit::PROCESS_STARTED}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                {"observed_at", base::iso_utc(clock.utc_now())}, {"confirmed", true}};
    }
    json program(const json& d) const {
        json row = occurrence();
        row.update(json{{"objective_index", 0}, {"owner_verified", true}, {"source", "current-root-typed-quest-collections"},
                        {"source_version", {{"game_assembly_sha256", GA}, {"metadata_sha256", MD}}}, {"data", d}});
        return row;
    }
    json snapshot(const json& programs) const {
        json quest = occurrence();
        quest["source"] = "current-root-typed-quest-collections";
        return {{"session_id", kit::SESSION}, {"character_id", kit::CHARACTER}, {"current_quest", quest}, {"objective_programs", programs}};
    }
    json crafting() const { return program(data("CraftingSuccessQuestObjectiveData", 20, {{"GoalCount", {{"value", 1}, {"type_code", 8}, {"interpreted", true}}}})); }
};

TEST_F(OperationBinding, TheCurrentProgramDecidesTheRoute) {
    json node = kit::node_of("objective.unresolved", {{"targets", {{{"kind", "item"}}}}});
    const struct {
        const char* name;
        std::function<json(OperationBinding&)> programs;
        std::string status;
        json missing;
        std::function<void(const json&)> check = nullptr;
    } cases[] = {
        {"a crafting objective compiled as unresolved", [](OperationBinding& t) { return json::array({t.crafting()}); }, "bound", json::array(),
         [&](const json& r) {
             EXPECT_EQ(r["node"]["op"], "life.craft");
             EXPECT_EQ(r["node"]["definition_op"], "objective.unresolved");
             EXPECT_EQ(r["binding"]["route_kind"], "dedicated_provider");
             EXPECT_EQ(r["node"]["runtime_operation_binding"], r["binding"]);
             EXPECT_EQ(r["binding"]["goal_semantics"], "current_typed_objective; neither inventory delta nor catalog text");
         }},
        {"a combat objective", [](OperationBinding& t) { return json::array({t.program(data("KillMonsterQuestObjectiveData", 9, {{"GoalCount", {{"value", 3}, {"type_code", 8}, {"interpreted", true}}}}))}); },
         "bound", json::array(), [](const json& r) {
             EXPECT_EQ(r["binding"]["operation"], "objective.combat");
             EXPECT_EQ(r["binding"]["dispatch_op"], "objective.unresolved");
             EXPECT_EQ(r["binding"]["route_kind"], "native_program_only");
         }},
        {"an NPC operand beyond 32 bits", [](OperationBinding& t) { return json::array({t.program(data("TalkGroupTagNPCQuestObjectiveData", 2, {{"NpcName", npc_id(4294967303)}}))}); },
         "bound", json::array(), [](const json& r) {
             const json& targets = r["node"]["params"]["targets"];
             ASSERT_EQ(targets.size(), 1u) << r["node"]["params"]["typed_operands"].dump();
             EXPECT_EQ(targets[0]["table_data"]["raw_id"], 7);
             EXPECT_EQ(targets[0]["target_evidence_kind"], "current_owned_typed_NPC_operand_not_display_text");
             EXPECT_EQ(r["node"]["params"]["definition_targets"], json::array({{{"kind", "item"}}}));
         }},
        {"two programs of the node", [](OperationBinding& t) { return json::array({t.crafting(), t.crafting()}); }, "invalid",
         {"current_typed_operation_ambiguous"}},
        {"a program of another client build",
         [](OperationBinding& t) { json p = t.crafting(); p["source_version"]["metadata_sha256"] = std::string(64, '9'); return json::array({p}); },
         "invalid", {"current_typed_operation_occurrence_or_source"}},
        {"a program not owner-verified", [](OperationBinding& t) { json p = t.crafting(); p["owner_verified"] = false; return json::array({p}); },
         "invalid", {"current_typed_operation_occurrence_or_source"}},
        {"a program of an earlier accept time", [](OperationBinding& t) { json p = t.crafting(); p["accept_time"] = 1; return json::array({p}); },
         "invalid", {"current_typed_operation_occurrence_or_source"}},
        {"an unverified discriminant", [](OperationBinding& t) { json p = t.crafting(); p["data"]["discriminant"]["value"] = 9; return json::array({p}); },
         "invalid", {"current_typed_operation_discriminant"}},
        {"a program of another objective", [](OperationBinding& t) { json p = t.crafting(); p["objective_index"] = 1; return json::array({p}); },
         "unavailable", {"current_typed_operation_not_observed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json before = node;
        const json r = ob::bind_operation(dir.path(), node, snapshot(c.programs(*this)), nullptr, {}, clock);
        EXPECT_EQ(r["status"], c.status) << r.dump();
        EXPECT_EQ(r["missing"], c.missing);
        EXPECT_EQ(node, before);  // the compiled node never changes
        if (c.status != "bound") {
            EXPECT_EQ(r["node"], node);
        }
        if (c.check) c.check(r);
    }
    EXPECT_EQ(ob::bind_operation(dir.path(), kit::node_of("quest.accepted"), snapshot(json::array()), nullptr, {}, clock)["status"], "not_applicable");
    json material = node;
    material["params"]["material_requirement"] = {{"item", "wool"}};
    EXPECT_EQ(ob::bind_operation(dir.path(), material, snapshot(json::array({crafting()})), nullptr, {}, clock)["status"], "not_applicable");
}

TEST_F(OperationBinding, AStoredRouteIsKeptOnlyThroughItsOwnTermination) {
    const json node = kit::node_of("objective.unresolved");
    json stored = ob::bind_operation(dir.path(), node, snapshot(json::array({crafting()})), nullptr, {}, clock)["binding"];
    stored["dispatch_op"] = "life.gather";
    const json receipt = {{"phase", "gather.stop"}, {"operation_binding", stored}, {"child_receipt", {{"goal_scope", {{"quest_id", 7001}}}}}};
    const json vanished = snapshot(json::array());
    ob::ReconciliationHooks hooks;
    json seen_scope;
    bool terminated = true;
    hooks.step_termination = [&](const json&, const json&, const json& child) {
        seen_scope = child["goal_scope"];
        return terminated;
    };
    json r = ob::bind_operation(dir.path(), node, vanished, receipt, hooks, clock);
    EXPECT_EQ(r["status"], "reconciling_terminated_gather");
    EXPECT_EQ(r["node"]["op"], "life.gather");
    EXPECT_EQ(seen_scope["accept_time"], 1765846800);
    terminated = false;
    EXPECT_EQ(ob::bind_operation(dir.path(), node, vanished, receipt, hooks, clock)["status"], "unavailable");
    // Without the termination evidence nothing is reconciled.
    EXPECT_EQ(ob::bind_operation(dir.path(), node, vanished, receipt, {}, clock)["status"], "unavailable");
    // The snapshot's pending receipt serves when none is given.
    json pending = vanished;
    pending["pending_input"] = {{"planner_receipt", receipt}};
    terminated = true;
    EXPECT_EQ(ob::bind_operation(dir.path(), node, pending, nullptr, hooks, clock)["status"], "reconciling_terminated_gather");
}

TEST_F(OperationBinding, TheSameOperationIgnoresWhenItWasObserved) {
    const json node = kit::node_of("objective.unresolved");
    const json first = ob::bind_operation(dir.path(), node, snapshot(json::array({crafting()})), nullptr, {}, clock)["binding"];
    clock.advance(1s);
    const json later = ob::bind_operation(dir.path(), node, snapshot(json::array({crafting()})), nullptr, {}, clock)["binding"];
    EXPECT_NE(first["observed_at"], later["observed_at"]);
    EXPECT_TRUE(ob::same_operation(first, later));
    json other = later;
    other["accept_time"] = 2;
    EXPECT_FALSE(ob::same_operation(first, other));

    // Through the planner: a receipt holding another binding waits.
    PlannerHooks hooks;
    ob::install(hooks, dir.path(), {}, clock);
    json receipt = kit::planner_receipt(clock, node, "craft.open");
    receipt["operation_binding"] = other;
    const json result = plan_operation(node, snapshot(json::array({crafting()})), receipt, hooks, clock);
    EXPECT_EQ(result["status"], "waiting");
    EXPECT_EQ(result["reason"], "pending_typed_operation_changed_or_unobserved");
}

// Whether a proof belongs to the current owned step.
TEST_F(OperationBinding, AProofBelongsOnlyToTheCurrentOccurrence) {
    const json node = kit::node_of("inventory.hold");
    const json proof = crafting();
    const json snap = snapshot(json::array());
    EXPECT_TRUE(objective_binding::current_objective_occurrence(proof, snap, node, nullptr, clock));
    const struct {
        const char* name;
        std::function<void(json& proof, json& snap, json& receipt)> edit;
    } refusals[] = {
        {"a proof of another step index", [](json& p, json&, json&) { p["step_index"] = 1; }},
        {"a proof of another objective", [](json& p, json&, json&) { p["objective_index"] = 3; }},
        {"a stale proof", [&](json& p, json&, json&) { p["observed_at"] = base::iso_utc(clock.utc_now() - 6s); }},
        {"a failed typed read", [](json&, json& s, json&) { s["quest_state_read"] = {{"ok", false}}; }},
        {"a current quest of another source", [](json&, json& s, json&) { s["current_quest"]["source"] = "hud"; }},
        {"a current quest without accept time", [](json& p, json& s, json&) { s["current_quest"]["accept_time"] = 0; p["accept_time"] = 0; }},
        {"a receipt of another accept time", [](json&, json&, json& r) { r = {{"goal_scope", {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 5}, {"process_started_at", kit::PROCESS_STARTED}}}}; }},
        {"a receipt without a whole occurrence", [](json&, json&, json& r) { r = {{"goal_scope", {{"quest_id", 7001}}}}; }},
        {"a receipt of another objective", [](json&, json&, json& r) {
             r = {{"child_receipt", {{"requested_objective", {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1765846800},
                                                              {"process_started_at", kit::PROCESS_STARTED}, {"objective_index", 2}}}}}};
         }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        json p = proof;
        json s = snap;
        json r;
        c.edit(p, s, r);
        EXPECT_FALSE(objective_binding::current_objective_occurrence(p, s, node, r, clock));
    }
    const json scope = {{"goal_scope", {{"quest_id", 7001}, {"instance_id", "11"}, {"accept_time", 1765846800}, {"process_started_at", kit::PROCESS_STARTED}}}};
    EXPECT_TRUE(objective_binding::current_objective_occurrence(proof, snap, node, scope, clock));
    EXPECT_EQ(objective_binding::normalized(" <color=#ffcc00>달걀</color> 5개\t보유\n"), "달걀5개보유");
}

}  // namespace operation_tests
}  // namespace
}  // namespace torvek2
