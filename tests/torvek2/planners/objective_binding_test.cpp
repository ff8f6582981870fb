// Which objective observations belong to the owned quest occurrence: typed
// proofs, quest-list rows bound by their unique description, and the exact
// hold requests of hold objectives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/programs/quest_program.hpp"

namespace torvek2 {
namespace {
namespace objective_tests {

namespace bind = objective_binding;
namespace kit = fixtures::quest_core;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* GEN = "MM.QDBL.CodeGenerated";
const std::string GA(64, '5');
const std::string MD(64, '6');

json getter(int constant) {
    return {{{"name", "get_Type"}, {"constant", constant}, {"return_type", {{"namespace", "MM.QDBL.CodeGenerated.NonLocale"}, {"name", "QuestObjectiveType"}}}}};
}
json optional_of(int code, const char* name) {
    return {{"type_code", 21}, {"attrs", 1}, {"namespace", "MM.QDBL.Definitions.ValueType"}, {"name", "Optional`1"},
            {"arguments", {{{"type_code", code}, {"namespace", "System"}, {"name", name}}}}};
}
json schema() {
    const auto id_type = [](const char* name) { return json{{"type_code", 17}, {"attrs", 6}, {"namespace", "Shared.Symbols"}, {"name", name}}; };
    const auto field = [](const std::string& label, const json& type, int offset) {
        return json{{"name", "<" + label + ">k__BackingField"}, {"offset", offset}, {"index", 0}, {"type", type}};
    };
    return {{"game_assembly_sha256", GA},
            {"metadata_sha256", MD},
            {"classes",
             {{{"namespace", GEN}, {"name", "HoldConsumableQuestObjectiveData"}, {"definition_index", 530},
               {"fields", {field("ConsumableName", id_type("ConsumableSheetId"), 16)}}, {"getters", getter(30)}},
              {{"namespace", GEN}, {"name", "HoldEquipmentQuestObjectiveData"}, {"definition_index", 531},
               {"fields", {field("EquipmentName", id_type("EquipmentSheetId"), 16), field("Rarity", optional_of(8, "Int32"), 24),
                           field("Season", optional_of(8, "Int32"), 32)}},
               {"getters", getter(31)}}}}};
}

json item_target(const char* name, std::int64_t id) {
    return {{"kind", "item"},
            {"arguments", {name}},
            {"table_data", {{"raw_id", id}, {"display_name", name}}},
            {"identity_resolution", {{"table_source_ref", {{"sheet", "Consumable"}, {"sha256", std::string(64, 'c')}, {"row", id}}}}}};
}
json quest(const json& objectives) {
    return {{"id", 7001}, {"name", "Eggs"}, {"title", "달걀 모으기"}, {"steps", {{{"id", 1}, {"index", 1}, {"objectives", objectives}}}}};
}
json hold_objective(const std::string& text, const json& target) {
    return {{"kind", "hold"}, {"goal", 5}, {"text", text}, {"targets", {target}}};
}

class ObjectiveBinding : public ::testing::Test {
public:
    fixtures::TempDir dir;
    mutable base::VirtualClock clock;
    json catalog = {{"quests", {quest({hold_objective("달걀 5개 보유", item_target("달걀", 5001)),
                                       {{"kind", "deliver"}, {"goal", 1}, {"text", "케이틴에게 달걀 전달"}, {"targets", json::array()}}})}}};

    ObjectiveBinding() { fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema().dump()); }

    json graph() {
        fixtures::write_text(dir / "data/arbeit-catalog.json", catalog.dump());
        return compile_quest(catalog["quests"][0]);
    }
    json occurrence() const {
        return {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 1}, {"step_index", 0},
                {"process_started_at", kit::PROCESS_STARTED}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER},
                {"observed_at", base::iso_utc(clock.utc_now())}, {"confirmed", true}, {"source", "current-root-typed-quest-collections"}};
    }
    json typed_proof(int objective, int count, int goal = 5) const {
        json row = occurrence();
        row.update(json{{"objective_index", objective}, {"complete", count >= goal}, {"count", count}, {"goal", goal},
                        {"semantics", bind::NATIVE_SEMANTICS}, {"basis", bind::NATIVE_BASIS}});
        return row;
    }
    json hold_program(std::int64_t item) const {
        json row = occurrence();
        row.update(json{{"objective_index", 0}, {"owner_verified", true}, {"source_version", {{"game_assembly_sha256", GA}, {"metadata_sha256", MD}}},
                        {"data", {{"type", std::string(GEN) + ".HoldConsumableQuestObjectiveData"},
                                  {"available", true},
                                  {"values", {{"ConsumableName", {{"value", item}, {"interpreted", true}, {"domain_mapping_verified", true},
                                                                  {"table_domain", "ConsumableSheet"}, {"declared_type", "Shared.Symbols.ConsumableSheetId"}}}}},
                                  {"discriminant", {{"value", 30}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"},
                                                    {"basis", "pinned_get_Type_constant_bytes"}, {"verified", true}}}}}});
        return row;
    }
    json quest_state(const json& evidence, const json& programs = json::array()) const {
        return {{"ok", true}, {"current_quest", occurrence()}, {"objective_evidence", evidence}, {"objective_programs", programs}};
    }
    json hud(const json& descriptions, std::chrono::seconds age = 0s) const {
        json objectives = json::array();
        for (const json& d : descriptions) objectives.push_back({{"Description", d}, {"IsCompleted", false}, {"Count", 2}, {"Goal", 5}});
        return {{"ok", true}, {"source", "get_quests"}, {"observed_at", base::iso_utc(clock.utc_now() - age)},
                {"body", {{"quests", {{{"QuestTitle", "달걀 모으기"}, {"Source", "Main"}, {"Objectives", objectives}}}}}}};
    }
    json inventory() const { return {{"items", {{{"name", "달걀"}, {"scope", "bag"}, {"category", "재료"}}, {{"name", "달걀"}, {"scope", "account_storage"}, {"category", "기타"}}}}}; }
    json run(const json& g, const json& envelope, const json& state) {
        return bind::bind_objectives(dir.path(), g, envelope, kit::CHARACTER, kit::SESSION, "obs-1", inventory(), state, base::iso_utc(clock.utc_now()), clock);
    }
};

TEST_F(ObjectiveBinding, ProofsBelongOnlyToTheOwnedOccurrence) {
    const json g = graph();
    const std::string hold_id = g["nodes"][kit::node_index(g, "inventory.hold")]["id"];
    // The owned step: the typed proof of the hold, the HUD row of the delivery.
    json r = run(g, hud({"<b>달걀</b> 5개 보유", "케이틴에게 달걀 전달"}), quest_state(json::array({typed_proof(0, 2)}), json::array({hold_program(5001)})));
    ASSERT_EQ(r["objective_evidence"].size(), 2u) << r.dump();
    EXPECT_EQ(r["objective_evidence"][0]["semantics"], bind::NATIVE_SEMANTICS);
    EXPECT_EQ(r["objective_evidence"][1]["identity_binding"], "current owned quest+step and unique HUD description");
    EXPECT_EQ(r["objective_evidence"][1]["occurrence_verified"], true);
    EXPECT_EQ(r["active_objectives"].size(), 2u);
    EXPECT_EQ(r["current_quest"]["instance_id"], 11);
    ASSERT_EQ(r["inventory_hold_requests"].size(), 1u) << r["missing"].dump();
    const json request = r["inventory_hold_requests"][0];
    EXPECT_EQ(request["required_quantity"], 5);
    EXPECT_EQ(request["item"]["item_id"], 5001);
    EXPECT_EQ(request["item_name"], "달걀");
    EXPECT_EQ(request["identity_binding"], "current_typed_ConsumableName_domain_and_ID_to_pinned_source_row");
    EXPECT_EQ(request["inventory_count_completion_allowed"], true);
    EXPECT_TRUE(bind::native_hold_request_verified(dir.path(), request));
    for (const auto& edit : std::vector<std::function<void(json&)>>{
             [](json& q) { q["required_quantity"] = 4; },
             [](json& q) { q["item"]["name"] = "오리알"; },
             [](json& q) { q["required_quantity"] = true; },
             [](json& q) { q["native_effect"]["accept_time"] = 1; },
         }) {
        json changed = request;
        edit(changed);
        EXPECT_FALSE(bind::native_hold_request_verified(dir.path(), changed)) << changed.dump();
    }

    const struct {
        const char* name;
        std::function<json(ObjectiveBinding&)> envelope;
        std::function<json(ObjectiveBinding&)> state;
        std::function<void(const json&)> check;
    } cases[] = {
        {"two typed rows disagreeing", [](ObjectiveBinding& t) { return t.hud(json::array()); },
         [](ObjectiveBinding& t) { return t.quest_state(json::array({t.typed_proof(0, 2), t.typed_proof(0, 3)})); },
         [&](const json& out) {
             EXPECT_EQ(out["objective_evidence"], json::array());
             EXPECT_NE(std::find(out["missing"].begin(), out["missing"].end(), "conflicting_current_indexed_objective:" + hold_id), out["missing"].end());
         }},
        {"a typed current quest of another quest", [](ObjectiveBinding& t) { return t.hud({"달걀 5개 보유"}); },
         [](ObjectiveBinding& t) { json s = t.quest_state(json::array()); s["current_quest"]["quest_id"] = 7002; return s; },
         [](const json& out) {
             EXPECT_EQ(out["objective_evidence"], json::array());
             EXPECT_EQ(out["supporting_objective_observations"], json::array());
             EXPECT_EQ(out["missing"], json::array({"current_quest_owner_scope_unverified"}));
         }},
        {"no typed observation", [](ObjectiveBinding& t) { return t.hud({"달걀 5개 보유"}); }, [](ObjectiveBinding&) { return json(); },
         [](const json& out) {
             EXPECT_EQ(out["objective_evidence"], json::array());
             ASSERT_EQ(out["supporting_objective_observations"].size(), 1u);
             const json& row = out["supporting_objective_observations"][0];
             EXPECT_EQ(row["effect_eligible"], false);
             EXPECT_EQ(row["semantics"], "inventory.hold");
             EXPECT_EQ(row["item_category"], "재료");  // the storage row does not count
         }},
        {"a description that names another quest too", [](ObjectiveBinding& t) { return t.hud({"달걀 6개 보유"}); }, [](ObjectiveBinding&) { return json(); },
         [](const json& out) {
             EXPECT_EQ(out["supporting_objective_observations"], json::array());
             EXPECT_NE(std::find(out["missing"].begin(), out["missing"].end(), "quest_variant_binding_ambiguous"), out["missing"].end());
         }},
        {"a stale quest list", [](ObjectiveBinding& t) { return t.hud({"케이틴에게 달걀 전달"}, 6s); },
         [](ObjectiveBinding& t) { return t.quest_state(json::array()); },
         [](const json& out) {
             EXPECT_EQ(out["objective_evidence"], json::array());
             EXPECT_EQ(out["missing"], json::array({"fresh_current_HUD_quest_required"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(run(g, c.envelope(*this), c.state(*this)));
    }

    // Two objectives of the step with one text: neither is bound by the
    // list, though a typed proof holds for one of them.
    catalog["quests"][0]["steps"][0]["objectives"][1]["text"] = "달걀 5개 보유";
    r = run(graph(), hud({"달걀 5개 보유", "달걀 5개 보유"}), quest_state(json::array({typed_proof(0, 2)})));
    EXPECT_EQ(r["objective_evidence"].size(), 1u);
    EXPECT_EQ(r["objective_evidence"][0]["semantics"], bind::NATIVE_SEMANTICS);
    EXPECT_NE(std::find(r["missing"].begin(), r["missing"].end(), "current_indexed_objective_required:달걀 5개 보유"), r["missing"].end());

    // A hold objective whose text does not say 보유 names no held item.
    catalog["quests"][0]["steps"][0]["objectives"][0]["text"] = "달걀 5개 모으기";
    r = run(graph(), hud({"달걀 5개 모으기"}), json());
    ASSERT_EQ(r["supporting_objective_observations"].size(), 1u) << r.dump();
    EXPECT_FALSE(r["supporting_objective_observations"][0].contains("semantics"));
}

TEST_F(ObjectiveBinding, HoldRequestsNeedOnePinnedItemDefinition) {
    // A second catalog row of item 5001 under another name.
    catalog["quests"].push_back(quest(json::array({hold_objective("오리알 1개 보유", item_target("오리알", 5001))})));
    catalog["quests"][1]["id"] = 7002;
    catalog["quests"][1]["title"] = "오리알";
    const json g = graph();
    json r = run(g, hud({"케이틴에게 달걀 전달"}), quest_state(json::array({typed_proof(0, 2)}), json::array({hold_program(5001)})));
    EXPECT_EQ(r["inventory_hold_requests"], json::array());
    EXPECT_NE(std::find(r["missing"].begin(), r["missing"].end(), "native_hold_item_definition_unresolved:ConsumableSheet:5001"), r["missing"].end());
    // An item the program names but no definition holds.
    r = run(g, hud({"케이틴에게 달걀 전달"}), quest_state(json::array({typed_proof(0, 2)}), json::array({hold_program(5009)})));
    EXPECT_NE(std::find(r["missing"].begin(), r["missing"].end(), "native_hold_item_definition_unresolved:ConsumableSheet:5009"), r["missing"].end());
}

TEST_F(ObjectiveBinding, AnEquipmentHoldNeedsVerifiedConstraints) {
    fixtures::write_text(dir / "data/arbeit-craft/equipment.json",
                         json({{"provenance", "fixture"},
                               {"items", {{{"item_id", 9001}, {"name", "나무 검"}, {"symbol", "WoodSword"}, {"source_ref", {{"sheet", "Equipment"}}}}}}})
                             .dump());
    const json g = graph();
    json program = hold_program(0);
    const json optional = {{"interpreted", true}, {"has_value", true}, {"value", 2}, {"optional", true},
                           {"optional_argument_type", {{"type_code", 8}, {"namespace", "System"}, {"name", "Int32"}}}};
    program["data"]["type"] = std::string(GEN) + ".HoldEquipmentQuestObjectiveData";
    program["data"]["discriminant"]["value"] = 31;
    program["data"]["values"] = {{"EquipmentName", {{"value", 9001}, {"interpreted", true}, {"domain_mapping_verified", true}, {"has_value", true},
                                                    {"table_domain", "EquipmentSheet"}, {"declared_type", "Shared.Symbols.EquipmentSheetId"}}},
                                 {"Rarity", optional},
                                 {"Season", optional}};
    json r = run(g, hud({"케이틴에게 달걀 전달"}), quest_state(json::array({typed_proof(0, 2)}), json::array({program})));
    ASSERT_EQ(r["inventory_hold_requests"].size(), 1u) << r["missing"].dump();
    const json request = r["inventory_hold_requests"][0];
    EXPECT_EQ(request["inventory_count_completion_allowed"], false);
    EXPECT_EQ(request["supply_requires_constraint_match"], true);
    EXPECT_EQ(request["item"]["definition_artifact"], "data/arbeit-craft/equipment.json");
    EXPECT_TRUE(bind::native_hold_request_verified(dir.path(), request));

    program["data"]["values"]["Season"]["optional_argument_type"]["name"] = "Int64";
    r = run(g, hud({"케이틴에게 달걀 전달"}), quest_state(json::array({typed_proof(0, 2)}), json::array({program})));
    EXPECT_EQ(r["inventory_hold_requests"], json::array());
    const std::string hold_id = g["nodes"][kit::node_index(g, "inventory.hold")]["id"];
    EXPECT_NE(std::find(r["missing"].begin(), r["missing"].end(), "native_hold_equipment_constraint_unverified:Season:" + hold_id), r["missing"].end());
}

// The shipped quest and item definitions: the quest list names the shipped
// quest's objectives, and a hold request of its egg is the pinned item.
TEST(ObjectiveBindingShipped, TheShippedQuestAndItsEgg) {
    const std::filesystem::path root = TORVEK_BIN_DIR;
    base::VirtualClock clock;
    const json catalog = load_catalog(root);
    const json g = compile_quest(catalog["quests"][0]);
    const json envelope = {{"ok", true}, {"source", "get_quests"}, {"observed_at", base::iso_utc(clock.utc_now())},
                           {"body", {{"quests", {{{"QuestTitle", "케이틴의 달걀 심부름"}, {"Source", "Main"},
                                                  {"Objectives", {{{"Description", "Egg 5개 보유"}, {"IsCompleted", false}, {"Count", 3}, {"Goal", 5}},
                                                                  {{"Description", "케이틴에게 Egg 전달"}, {"IsCompleted", false}, {"Count", 0}, {"Goal", 1}}}}}}}}}};
    const json r = bind::bind_objectives(root, g, envelope, kit::CHARACTER, kit::SESSION, "obs-1", json::object(), json(), base::iso_utc(clock.utc_now()), clock);
    ASSERT_EQ(r["supporting_objective_observations"].size(), 2u) << r.dump();
    EXPECT_EQ(r["supporting_objective_observations"][0]["item_name"], "Egg");
    EXPECT_EQ(r["supporting_objective_observations"][0]["required_quantity"], 5);
    EXPECT_EQ(r["objective_evidence"], json::array());

    const auto schema = quest_program::load_schema(root);
    const json version = {{"game_assembly_sha256", schema->document()["game_assembly_sha256"]}, {"metadata_sha256", schema->document()["metadata_sha256"]}};
    const json scope = {{"quest_id", 7658096}, {"instance_id", 11}, {"accept_time", 1765846800}, {"process_started_at", kit::PROCESS_STARTED},
                        {"step_id", 1}, {"step_index", 0}, {"objective_index", 0}, {"session_id", kit::SESSION}, {"character_id", kit::CHARACTER}};
    json effect = scope;
    effect.update(json{{"confirmed", true}, {"complete", false}, {"count", 3}, {"goal", 5}, {"semantics", bind::NATIVE_SEMANTICS},
                       {"basis", bind::NATIVE_BASIS}, {"source", "current-root-typed-quest-collections"}, {"observed_at", "2026-12-16T03:00:00Z"}});
    const json table_ref = catalog["quests"][0]["steps"][0]["objectives"][0]["targets"][0]["identity_resolution"]["table_source_ref"];
    json request = scope;
    request.update(json{{"ready", true}, {"confirmed", true}, {"quest_objective", true}, {"semantics", "inventory.hold"},
                        {"basis", "current_typed_hold_objective_and_verified_native_effective_goal"}, {"requirement_origin", "current_native_quest_hold"},
                        {"source", "current-root-typed-quest-collections"}, {"source_version", version}, {"required_quantity", 5},
                        {"native_effect", effect}, {"effect_observed_at", "2026-12-16T03:00:00Z"}, {"observed_at", "2026-12-16T03:00:00Z"},
                        {"identity_binding", "current_typed_ConsumableName_domain_and_ID_to_pinned_source_row"}, {"item_name", "Egg"},
                        {"item", {{"item_id", 5001}, {"name", "Egg"}, {"symbol", "Egg"}, {"table_domain", "ConsumableSheet"}, {"kind", "consumable"},
                                  {"source_ref", table_ref}, {"declared_type", "Shared.Symbols.ConsumableSheetId"},
                                  {"definition_scope", "pinned_client_source"}, {"observed_inventory_instance", false}}}});
    EXPECT_TRUE(bind::native_hold_request_verified(root, request));
    request["item"]["item_id"] = 9001;  // the shipped sword is equipment, not this consumable
    EXPECT_FALSE(bind::native_hold_request_verified(root, request));
}

}  // namespace objective_tests
}  // namespace
}  // namespace torvek2
