// Typed objective programs: the gap collector, the operand normalisation of
// each family and the typed request a complete program builds, over a small
// source schema of the shape the client's generated classes have.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;

constexpr const char* GEN = "MM.QDBL.CodeGenerated";
constexpr const char* GA = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* MD = "2222222222222222222222222222222222222222222222222222222222222222";

json id_type(const char* name, int index) {
    return {{"type_code", 17}, {"attrs", 6}, {"namespace", "Shared.Symbols"}, {"name", name}, {"definition_index", index}};
}
json field(const std::string& label, json type, int offset) {
    return {{"name", "<" + label + ">k__BackingField"}, {"offset", offset}, {"index", 0}, {"type", std::move(type)}};
}
json id_class(const char* name, int index) {
    return {{"namespace", "Shared.Symbols"}, {"name", name}, {"definition_index", index}, {"enum", false},
            {"fields", {{{"name", "Id"}, {"offset", 16}, {"index", 0}, {"type", {{"type_code", 9}, {"attrs", 1}}}}}}};
}
json getter(int constant, const char* enumeration) {
    return {{{"name", "get_Type"}, {"constant", constant}, {"return_type", {{"namespace", "MM.QDBL.CodeGenerated.NonLocale"}, {"name", enumeration}}}}};
}
json data_class(const char* name, int constant, json fields, const char* enumeration = "QuestObjectiveType") {
    return {{"namespace", GEN}, {"name", name}, {"definition_index", 500 + constant}, {"fields", std::move(fields)},
            {"getters", getter(constant, enumeration)}};
}

const json INT32 = {{"type_code", 8}, {"attrs", 1}};
const json TEXT = {{"type_code", 14}, {"attrs", 1}, {"namespace", "System"}, {"name", "String"}};

json schema() {
    const json item_list = {{"type_code", 21}, {"attrs", 1}, {"namespace", "System.Collections.Generic"}, {"name", "List`1"},
                            {"arguments", {{{"type_code", 18}, {"namespace", GEN}, {"name", "IItemAmountPairData"}}}}};
    const json condition = {{"type_code", 21}, {"attrs", 1}, {"namespace", "MM.QDBL.Definitions.ValueType"}, {"name", "Optional`1"},
                            {"arguments", {{{"type_code", 2}, {"namespace", "System"}, {"name", "Boolean"}}}}};
    json classes = {
        id_class("NPCSheetId", 100), id_class("ChannelSheetId", 101), id_class("RegionSheetId", 102), id_class("ConsumableSheetId", 103),
        data_class("TalkGroupTagNPCQuestObjectiveData", 2,
                   {field("NpcName", id_type("NPCSheetId", 100), 16), field("NpcGroupTagName", TEXT, 24),
                    {{"name", "s_cache"}, {"offset", 0}, {"index", 2}, {"type", {{"type_code", 18}, {"attrs", 16}}}}}),
        data_class("ArriveAtRegionQuestObjectiveData", 5,
                   {field("ChannelName", id_type("ChannelSheetId", 101), 16), field("RegionName", id_type("RegionSheetId", 102), 20),
                    field("Condition", condition, 24)}),
        data_class("DeliverMultipleItemsToNPCQuestObjectiveData", 7,
                   {field("NpcName", id_type("NPCSheetId", 100), 16), field("ItemList", item_list, 24)}),
        data_class("DeliverConsumablesToNPCQuestObjectiveData", 8,
                   {field("NpcName", id_type("NPCSheetId", 100), 16), field("ConsumableName", id_type("ConsumableSheetId", 103), 20),
                    field("Amount", INT32, 24)}),
        data_class("KillMonsterQuestObjectiveData", 9, {field("GoalCount", INT32, 16)}),
        {{"namespace", GEN}, {"name", "ConsumableAmountPairItemAmountPairData"}, {"definition_index", 600},
         {"fields", {field("ConsumableName", id_type("ConsumableSheetId", 103), 16), field("Amount", INT32, 20)}}},
        data_class("NpcTalkAutoPlayDescriptorData", 1, json::array(), "AutoPlayDescriptorType"),
        data_class("NotSupportedAutoPlayDescriptorData", 0, json::array(), "AutoPlayDescriptorType"),
    };
    return {{"game_assembly_sha256", GA}, {"metadata_sha256", MD}, {"classes", classes}};
}

// Decoded records as the program reader makes them.
json sheet_id(const char* type, std::int64_t value) {
    const std::string name = type;
    return {{"value", value}, {"type_code", 9}, {"interpreted", true}, {"declared_type", "Shared.Symbols." + name},
            {"member", "Id"}, {"enum", false}, {"table_domain", name.substr(0, name.size() - 2)}, {"domain_mapping_verified", true}};
}
json int32(std::int64_t value) { return {{"value", value}, {"type_code", 8}, {"interpreted", true}}; }
json text(const char* value) { return {{"value", value}, {"declared_type", "System.String"}, {"interpreted", true}}; }
json object(const std::string& name, json values, std::optional<int> constant, const char* enumeration = "QuestObjectiveType") {
    json record = {{"type", std::string(GEN) + "." + name}, {"values", std::move(values)}, {"missing", json::array()},
                   {"source", "current_owned_typed_quest_program"}, {"available", true}};
    if (constant) {
        record["discriminant"] = {{"value", *constant}, {"declared_type", std::string("MM.QDBL.CodeGenerated.NonLocale.") + enumeration},
                                  {"basis", "pinned_get_Type_constant_bytes"}, {"verified", true}};
    }
    return record;
}
json absent_condition() {
    return {{"value", nullptr}, {"interpreted", true}, {"has_value", false}, {"optional", true},
            {"optional_argument_type", {{"type_code", 2}, {"namespace", "System"}, {"name", "Boolean"}}}};
}

json program(json data, json auto_play = object("NpcTalkAutoPlayDescriptorData", json::object(), 1, "AutoPlayDescriptorType")) {
    return {{"confirmed", true}, {"owner_verified", true}, {"quest_id", 7658096}, {"instance_id", 11}, {"accept_time", 1765846800},
            {"step_id", 3}, {"step_index", 0}, {"objective_index", 1}, {"process_started_at", "2026-12-16T01:00:00.000000Z"},
            {"source", "current-root-typed-quest-collections"}, {"source_version", {{"game_assembly_sha256", GA}, {"metadata_sha256", MD}}},
            {"observed_at", "2026-12-16T03:00:00Z"}, {"session_id", "session"}, {"character_id", "character"},
            {"data", std::move(data)}, {"auto_play", std::move(auto_play)}};
}

struct SchemaRoot {
    fixtures::TempDir dir;
    SchemaRoot() { fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema().dump()); }
};

TEST(OperandGaps, EveryGapInsideAValueOnceWithItsPointer) {
    json nested = int32(1);
    std::string deepest;
    for (int i = 0; i < 32; ++i) {
        nested = {{"values", {{"x", nested}}}};
        deepest += "/values/x";
    }
    const struct {
        const char* name;
        json value;
        std::vector<std::string> gaps;
    } cases[] = {
        {"a complete object", object("T", {{"a", int32(1)}}, 1), {}},
        {"a text missing and a list of them",
         json::parse(R"({"missing": "root_reason", "values": {"a": {"missing": ["x", "x", "y"]}, "b": {"interpreted": false}}})"),
         {"/:root_reason", "/values/a:x", "/values/a:y", "/values/b:operand_not_interpreted"}},
        {"keys escaped", json::parse(R"({"values": {"a/b~c": {"available": false}}})"), {"/values/a~1b~0c:operand_reference_unavailable"}},
        {"shapes", json::parse(R"({"missing": 3, "values": [], "items": {}})"),
         {"/:operand_missing_shape_invalid", "/:operand_values_shape_invalid", "/:operand_items_shape_invalid"}},
        {"items", json::parse(R"({"items": [{"interpreted": true}, 5]})"), {"/items/1:operand_observation_not_object"}},
        {"33 levels", nested, {deepest + ":operand_traversal_limit"}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_operand_missing(c.value), c.gaps) << c.name;
    // 32 levels pass; a given path roots every pointer.
    EXPECT_TRUE(collect_operand_missing(nested["values"]["x"]).empty());
    EXPECT_EQ(collect_operand_missing({{"available", false}}, "/data"), std::vector<std::string>{"/data:operand_reference_unavailable"});
    // The node budget: 8,192 nodes are walked, the next one is a gap.
    json wide = json::object();
    for (int i = 0; i < 8192; ++i) wide["values"]["k" + std::to_string(100000 + i)] = json::object();
    EXPECT_EQ(collect_operand_missing(wide), std::vector<std::string>{"/values/k108191:operand_traversal_limit"});
}

TEST(ObjectiveOperands, FamiliesAndTheirGaps) {
    SchemaRoot root;
    const json talk = object("TalkGroupTagNPCQuestObjectiveData", {{"NpcName", sheet_id("NPCSheetId", 31)}, {"NpcGroupTagName", text("tag")}}, 2);
    const json talk_tag = object("TalkGroupTagNPCQuestObjectiveData", {{"NpcGroupTagName", text("tag")}}, 2);
    const json arrive = object("ArriveAtRegionQuestObjectiveData",
                               {{"ChannelName", sheet_id("ChannelSheetId", 4)}, {"RegionName", sheet_id("RegionSheetId", 9)}, {"Condition", absent_condition()}}, 5);
    json region_gap = arrive;
    region_gap["values"]["RegionName"] = {{"interpreted", false}, {"missing", "current_program_field_outside_instance"}};
    const auto entry = [](std::int64_t item, std::int64_t amount) {
        return object("ConsumableAmountPairItemAmountPairData", {{"ConsumableName", sheet_id("ConsumableSheetId", item)}, {"Amount", int32(amount)}}, std::nullopt);
    };
    const auto deliver = [](json items) {
        return object("DeliverMultipleItemsToNPCQuestObjectiveData",
                      {{"NpcName", sheet_id("NPCSheetId", 31)}, {"ItemList", {{"items", std::move(items)}, {"interpreted", true}}}}, 7);
    };
    const json single = object("DeliverConsumablesToNPCQuestObjectiveData",
                               {{"NpcName", sheet_id("NPCSheetId", 31)}, {"ConsumableName", sheet_id("ConsumableSheetId", 8)}, {"Amount", int32(3)}}, 8);

    const struct {
        const char* name;
        json data;
        std::vector<std::string> missing;
        std::string operation;
    } cases[] = {
        {"talk with an NPC and a group tag", talk, {}, "dialogue.talk"},
        {"talk with a group tag only", talk_tag, {"/data/values/NpcName:source_declared_operand_missing"}, "dialogue.talk"},
        {"arrive with an absent condition", arrive, {}, "objective.move"},
        {"a reader gap on the region", region_gap, {"/data/values/RegionName:current_program_field_outside_instance"}, "objective.move"},
        {"two deliveries", deliver({entry(5, 2), entry(6, 1)}), {}, "objective.deliver"},
        {"an empty delivery list", deliver(json::array()), {"/data/values/ItemList:current_declared_item_list_required"}, "objective.deliver"},
        {"an amount of 0", deliver({entry(5, 0)}),
         {"/data/values/ItemList/items/0/values/Amount:current_operand_declaration_or_value_unverified"}, "objective.deliver"},
        {"an entry of another type", deliver({object("TalkGroupTagNPCQuestObjectiveData", json::object(), 2)}),
         {"/data/values/ItemList/items/0:source_item_amount_type_unverified"}, "objective.deliver"},
        {"one delivery", single, {}, "objective.deliver"},
    };
    for (const auto& c : cases) {
        const json out = normalize_objective_operands(root.dir.path(), program(c.data));
        EXPECT_EQ(out["missing"], json(c.missing)) << c.name;
        EXPECT_EQ(out["ready"], c.missing.empty()) << c.name;
        EXPECT_EQ(out["status"], c.missing.empty() ? "supported" : "partial") << c.name;
        EXPECT_EQ(out["operation"], c.operation) << c.name;
        EXPECT_EQ(out["normalization_only"], true);
        EXPECT_EQ(out["input_ready"], false);
    }

    const json t = normalize_objective_operands(root.dir.path(), program(talk));
    EXPECT_EQ(t["operands"]["npc"]["kind"], "npc");
    EXPECT_EQ(t["operands"]["npc"]["table_domain"], "NPCSheet");
    EXPECT_EQ(t["operands"]["npc"]["id"], 31);
    EXPECT_EQ(t["operands"]["npc"]["source_field"], "/data/values/NpcName");
    EXPECT_FALSE(t["operands"].contains("npc_group_tag"));
    EXPECT_EQ(t["requirements"].size(), 3u);
    const json tag = normalize_objective_operands(root.dir.path(), program(talk_tag));
    EXPECT_EQ(tag["operands"]["npc_group_tag"]["kind"], "npc_group_tag");
    EXPECT_EQ(tag["requirements"].back(), "current_source_group_tag_to_exact_NPC_resolution");

    const json a = normalize_objective_operands(root.dir.path(), program(arrive));
    EXPECT_EQ(a["operands"]["region"]["kind"], "typed_group");
    EXPECT_EQ(a["operands"]["channel"]["kind"], "channel");
    EXPECT_EQ(a["constraints"]["Condition"]["has_value"], false);
    EXPECT_EQ(a["constraints"]["Condition"]["value"], nullptr);
    EXPECT_EQ(a["constraints"]["Condition"]["default_semantics_applied"], false);
    EXPECT_FALSE(normalize_objective_operands(root.dir.path(), program(region_gap))["operands"].contains("region"));

    const json d = normalize_objective_operands(root.dir.path(), program(deliver({entry(5, 2), entry(6, 1)})));
    ASSERT_EQ(d["operands"]["items"].size(), 2u);
    EXPECT_EQ(d["operands"]["items"][1]["id"], 6);
    EXPECT_EQ(d["operands"]["items"][1]["kind"], "consumable");
    EXPECT_EQ(d["operands"]["items"][1]["amount"]["value"], 1);
    EXPECT_EQ(d["operands"]["items"][1]["source_index"], 1);
    EXPECT_EQ(d["requirements"].back(), "current_owned_delivery_receiver_and_consumption_effect");
    EXPECT_EQ(normalize_objective_operands(root.dir.path(), program(deliver(json::array())))["operands"]["items"], json::array());
    const json zero = normalize_objective_operands(root.dir.path(), program(deliver({entry(5, 0)})));
    ASSERT_EQ(zero["operands"]["items"].size(), 1u);
    EXPECT_EQ(zero["operands"]["items"][0]["amount"], nullptr);
    const json s = normalize_objective_operands(root.dir.path(), program(single));
    ASSERT_EQ(s["operands"]["items"].size(), 1u);
    EXPECT_EQ(s["operands"]["items"][0]["amount"]["value"], 3);
    EXPECT_FALSE(s["operands"]["items"][0].contains("source_index"));
}

TEST(ObjectiveOperands, EarlyRefusalsLeaveTheResultUnsupported) {
    SchemaRoot root;
    const json talk = object("TalkGroupTagNPCQuestObjectiveData", {{"NpcName", sheet_id("NPCSheetId", 31)}, {"NpcGroupTagName", text("tag")}}, 2);
    const auto with = [&](const char* key, json value) {
        json p = program(talk);
        p[key] = std::move(value);
        return p;
    };
    json wrong_discriminant = talk;
    wrong_discriminant["discriminant"]["value"] = 3;
    json no_values = talk;
    no_values["values"] = json::array();
    const struct {
        const char* name;
        json program;
        json expected;
        std::string gap;
    } cases[] = {
        {"a boolean instance id", with("instance_id", true), nullptr, "current_exact_owned_objective_scope"},
        {"an instance id of 0", with("instance_id", 0), nullptr, "current_exact_owned_objective_scope"},
        {"a time without zone", with("observed_at", "2026-12-16T03:00:00"), nullptr, "current_exact_owned_objective_scope"},
        {"another objective", program(talk), {{"objective_index", 2}}, "current_exact_owned_objective_scope"},
        {"another client build", with("source_version", {{"game_assembly_sha256", MD}, {"metadata_sha256", MD}}), nullptr,
         "current_objective_source_revision_mismatch"},
        {"another discriminant", program(wrong_discriminant), nullptr, "current_objective_type_discriminant_unverified"},
        {"values not a map", program(no_values), nullptr, "current_objective_values_shape_invalid"},
        {"a family without a normaliser", program(object("KillMonsterQuestObjectiveData", {{"GoalCount", int32(3)}}, 9)), nullptr,
         "typed_operand_family_not_supported:KillMonsterQuestObjectiveData"},
    };
    for (const auto& c : cases) {
        const json out = normalize_objective_operands(root.dir.path(), c.program, c.expected);
        EXPECT_EQ(out["missing"], json::array({c.gap})) << c.name;
        EXPECT_EQ(out["status"], "unsupported") << c.name;
        EXPECT_EQ(out["ready"], false) << c.name;
        EXPECT_EQ(out["operands"], json::object()) << c.name;
    }
    // The same objective of the node is accepted.
    EXPECT_EQ(normalize_objective_operands(root.dir.path(), program(talk), {{"objective_index", 1}, {"quest_id", 7658096}})["ready"], true);
}

// Normalising remembers recent programs; a program read again must still be
// judged on its own value kinds and the scope asked for, never on an earlier
// program that merely compares equal.
TEST(ObjectiveOperands, AProgramReadAgainIsJudgedOnItsOwnKindsAndScope) {
    SchemaRoot root;
    const json single = object("DeliverConsumablesToNPCQuestObjectiveData",
                               {{"NpcName", sheet_id("NPCSheetId", 31)}, {"ConsumableName", sheet_id("ConsumableSheetId", 8)}, {"Amount", int32(3)}}, 8);
    json float_amount = single;
    float_amount["values"]["Amount"]["value"] = 3.0;
    const json whole = program(single);
    const struct {
        const char* name;
        json program;
        json expected;
        bool ready;
    } cases[] = {
        {"a whole amount", whole, nullptr, true},
        {"the same amount written as a float", program(float_amount), nullptr, false},
        {"the whole amount again", whole, nullptr, true},
        {"the same program asked for another objective", whole, {{"objective_index", 2}}, false},
        {"the same program asked for its own objective", whole, {{"objective_index", 1}}, true},
        // A scope that adds a member to a remembered one, or drops one, is another scope.
        {"its own objective of another quest", whole, {{"objective_index", 1}, {"quest_id", 1}}, false},
        {"its own objective again", whole, {{"objective_index", 1}}, true},
        {"its own objective of its own quest", whole, {{"objective_index", 1}, {"quest_id", 7658096}}, true},
        {"its own quest and another objective", whole, {{"objective_index", 2}, {"quest_id", 7658096}}, false},
        {"members outside the scope are not part of it", whole, {{"objective_index", 1}, {"note", "x"}}, true},
        {"a null scope member is an absent one", whole, {{"objective_index", 2}, {"quest_id", nullptr}}, false},
        {"no scope after a scoped ask", whole, json::object(), true},
    };
    for (const auto& c : cases) {
        const json out = normalize_objective_operands(root.dir.path(), c.program, c.expected);
        EXPECT_EQ(out["ready"], c.ready) << c.name;
        if (c.ready) {
            EXPECT_EQ(out["operands"]["items"][0]["amount"]["value"], 3) << c.name;
        }
    }
}

// Each tick reads the program again at a new instant: the record carries
// the instant of the program asked for, a record handed out earlier keeps
// its own, and an instant that is no valid time is refused however recently
// the same program was normalised at a valid one.
TEST(ObjectiveOperands, AProgramReadAtAnotherInstantCarriesThatInstant) {
    SchemaRoot root;
    const json talk = object("TalkGroupTagNPCQuestObjectiveData", {{"NpcName", sheet_id("NPCSheetId", 31)}, {"NpcGroupTagName", text("tag")}}, 2);
    const json first_program = program(talk);
    const std::shared_ptr<const json> first = shared_objective_operands(root.dir.path(), first_program, nullptr);
    ASSERT_EQ((*first)["ready"], true);
    const json first_record = *first;
    const struct {
        const char* name;
        const char* instant;
        bool ready;
    } cases[] = {
        {"a later instant", "2026-12-16T03:00:01Z", true},
        {"a later instant again", "2026-12-16T03:00:02.500Z", true},
        {"an instant without zone", "2026-12-16T03:00:03", false},
        {"a valid instant after the refused one", "2026-12-16T03:00:04Z", true},
        {"the first instant", "2026-12-16T03:00:00Z", true},
    };
    for (const auto& c : cases) {
        json p = first_program;
        p["observed_at"] = c.instant;
        const json out = *shared_objective_operands(root.dir.path(), p, nullptr);
        EXPECT_EQ(out["observed_at"], c.instant) << c.name;
        EXPECT_EQ(out["ready"], c.ready) << c.name;
        if (c.ready) {
            json expected = first_record;
            expected["observed_at"] = c.instant;
            EXPECT_EQ(out, expected) << c.name;
        } else {
            EXPECT_EQ(out["missing"], json::array({"current_exact_owned_objective_scope"})) << c.name;
        }
    }
    EXPECT_EQ(*first, first_record);
}

TEST(TypedProgram, TheRequestOrTheFirstFailedCheck) {
    SchemaRoot root;
    const json talk = object("TalkGroupTagNPCQuestObjectiveData", {{"NpcName", sheet_id("NPCSheetId", 31)}, {"NpcGroupTagName", text("tag")}}, 2);
    const json ready = quest_program::build_program(root.dir.path(), program(talk));
    ASSERT_EQ(ready["ready"], true) << ready.dump();
    EXPECT_EQ(ready["classification"], "A_source_implemented_B_current_UI_required");
    const json& request = ready["action_request"];
    EXPECT_EQ(request["kind"], "quest.objective.autoplay");
    EXPECT_EQ(request["operation"], "dialogue.talk");
    EXPECT_EQ(request["dispatch_state"], "not_sent");
    EXPECT_EQ(request["objective_index"], 1);
    EXPECT_EQ(request["expected_effect"]["state"], "objective_complete");
    EXPECT_EQ(request["requires"], json({"current_same_objective_auto_play_control", "source_guarded_physical_input_port"}));

    json gap = talk;
    gap["values"]["NpcName"] = {{"interpreted", false}, {"missing", "source_value_width_unresolved:X"}};
    json unverified = object("NpcTalkAutoPlayDescriptorData", json::object(), 1, "AutoPlayDescriptorType");
    unverified["discriminant"]["verified"] = false;
    json other_constant = unverified;
    other_constant["discriminant"] = {{"value", 4}, {"verified", true}};
    const struct {
        const char* name;
        json current;
        json expected;
        std::vector<std::string> missing;
        std::string classification;
    } cases[] = {
        {"another objective of the node", program(talk), {{"objective_index", 0}}, {"current_exact_owned_objective_scope"},
         "B_current_observation_required"},
        {"an unproven data type", program(object("TalkGroupTagNPCQuestObjectiveData", json::object(), std::nullopt)), nullptr,
         {"current_typed_objective_discriminant"}, "B_current_observation_required"},
        {"an autoplay of another constant", program(talk, other_constant), nullptr, {"current_auto_play_discriminant_source_mismatch"},
         "B_current_observation_required"},
        {"the not-supported descriptor", program(talk, object("NotSupportedAutoPlayDescriptorData", json::object(), 0, "AutoPlayDescriptorType")),
         nullptr, {"native_auto_play_explicitly_not_supported"}, "A_source_handler_required"},
        {"an unverified descriptor", program(talk, unverified), nullptr, {"current_typed_auto_play_descriptor"},
         "B_current_observation_required"},
        {"an operand gap", program(gap), nullptr, {"objective:/values/NpcName:source_value_width_unresolved:X"},
         "B_current_observation_required"},
    };
    for (const auto& c : cases) {
        const json out = quest_program::build_program(root.dir.path(), c.current, c.expected);
        EXPECT_EQ(out["missing"], json(c.missing)) << c.name;
        EXPECT_EQ(out["classification"], c.classification) << c.name;
        EXPECT_EQ(out["ready"], false) << c.name;
        EXPECT_EQ(out["action_request"], nullptr) << c.name;
    }
    EXPECT_EQ(quest_program::operation_of("MM.QDBL.CodeGenerated.KillMonsterQuestObjectiveData"), "objective.combat");
    EXPECT_EQ(quest_program::operation_of("SomethingNewQuestObjectiveData"), "objective.native");
}

}  // namespace
}  // namespace torvek2
