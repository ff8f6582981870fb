#pragma once
// A current quest occurrence with typed objective programs, as the quest
// state observer records them, over a small source schema written into a
// data root of its own: the joins that bind nodes to owned programs read
// these records.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

using nlohmann::json;

// The occurrence: quest 501, instance 11, step 3, observed at NOW - 1 s.
struct GoalWorld {
    static constexpr const char* STARTED = "2026-01-02T03:04:05.678901+00:00";
    static constexpr const char* CHARACTER = "1234567890123";
    static constexpr const char* GA = "1111111111111111111111111111111111111111111111111111111111111111";
    static constexpr const char* MD = "2222222222222222222222222222222222222222222222222222222222222222";
    static constexpr const char* NOW = "2026-12-16T03:00:01Z";
    static constexpr const char* GEN = "MM.QDBL.CodeGenerated";

    fixtures::TempDir dir;
    paths::RootSourceScope root{[path = dir.path()] { return path; }};

    static json id_type(const char* name, int index) {
        return {{"type_code", 17}, {"attrs", 6}, {"namespace", "Shared.Symbols"}, {"name", name}, {"definition_index", index}};
    }
    static json id_class(const char* name, int index) {
        return {{"namespace", "Shared.Symbols"}, {"name", name}, {"definition_index", index}, {"enum", false},
                {"fields", {{{"name", "Id"}, {"offset", 16}, {"index", 0}, {"type", {{"type_code", 9}, {"attrs", 1}}}}}}};
    }
    static json field(const std::string& label, json type, int offset) {
        return {{"name", "<" + label + ">k__BackingField"}, {"offset", offset}, {"index", 0}, {"type", std::move(type)}};
    }
    static json data_class(const char* name, int constant, json fields) {
        return {{"namespace", GEN}, {"name", name}, {"definition_index", 500 + constant}, {"fields", std::move(fields)},
                {"getters", {{{"name", "get_Type"}, {"constant", constant},
                              {"return_type", {{"namespace", "MM.QDBL.CodeGenerated.NonLocale"}, {"name", "QuestObjectiveType"}}}}}}};
    }
    GoalWorld() {
        const json int32 = {{"type_code", 8}, {"attrs", 1}};
        const json classes = {
            id_class("NPCSheetId", 100), id_class("QuestFakeItemSheetId", 110), id_class("InstantPropSheetId", 111), id_class("ChannelSheetId", 112),
            id_class("CraftingRecipeSheetId", 113),
            data_class("CraftingSuccessQuestObjectiveData", 24, {field("CraftingRecipeName", id_type("CraftingRecipeSheetId", 113), 16)}),
            data_class("InteractInstantPropQuestObjectiveData", 22, {field("InstantPropName", id_type("InstantPropSheetId", 111), 16)}),
            data_class("TalkGroupTagNPCQuestObjectiveData", 23,
                       {field("NpcGroupTagName", {{"type_code", 14}, {"attrs", 1}, {"namespace", "System"}, {"name", "String"}}, 16)}),
            data_class("GainFakeItemByInteractInstantPropQuestObjectiveData", 20,
                       {field("InstantPropName", id_type("InstantPropSheetId", 111), 16), field("FakeItemSheetId", id_type("QuestFakeItemSheetId", 110), 20),
                        field("GoalCount", int32, 24)}),
            data_class("DeliverFakeItemsToNPCQuestObjectiveData", 21,
                       {field("NpcName", id_type("NPCSheetId", 100), 16), field("FakeItemSheetId", id_type("QuestFakeItemSheetId", 110), 20),
                        field("Amount", int32, 24)}),
        };
        fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE),
                             json({{"game_assembly_sha256", GA}, {"metadata_sha256", MD}, {"classes", classes}}).dump());
    }
    static json sheet_id(const char* type, std::int64_t value) {
        const std::string name = type;
        return {{"value", value}, {"type_code", 9}, {"interpreted", true}, {"declared_type", "Shared.Symbols." + name},
                {"member", "Id"}, {"enum", false}, {"table_domain", name.substr(0, name.size() - 2)}, {"domain_mapping_verified", true}};
    }
    static json int32(std::int64_t value) { return {{"value", value}, {"type_code", 8}, {"interpreted", true}}; }
    static json owned(json record) {
        const json base = {{"confirmed", true}, {"source", "current-root-typed-quest-collections"}, {"quest_id", 501}, {"instance_id", 11},
                           {"accept_time", 1765846800}, {"step_id", 3}, {"step_index", 0}, {"process_started_at", STARTED},
                           {"observed_at", "2026-12-16T03:00:00Z"}, {"session_id", "session-1"}, {"character_id", CHARACTER}};
        for (const auto& [key, v] : base.items()) {
            if (!record.contains(key)) record[key] = v;
        }
        return record;
    }
    static json program(int objective, const char* type, int constant, json values) {
        return owned({{"objective_index", objective},
                      {"owner_verified", true},
                      {"source_version", {{"game_assembly_sha256", GA}, {"metadata_sha256", MD}}},
                      {"typed_effect", {{"confirmed", true}, {"count", 0}, {"goal", 2}}},
                      {"data", {{"type", std::string(GEN) + "." + type}, {"values", std::move(values)}, {"missing", json::array()},
                                {"source", "current_owned_typed_quest_program"}, {"available", true},
                                {"discriminant", {{"value", constant}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"},
                                                  {"basis", "pinned_get_Type_constant_bytes"}, {"verified", true}}}}}});
    }
    static json delivery(int objective, std::int64_t item) {
        return program(objective, "DeliverFakeItemsToNPCQuestObjectiveData", 21,
                       {{"NpcName", sheet_id("NPCSheetId", 40)}, {"FakeItemSheetId", sheet_id("QuestFakeItemSheetId", item)}, {"Amount", int32(2)}});
    }
    static json gain(int objective, std::int64_t item) {
        return program(objective, "GainFakeItemByInteractInstantPropQuestObjectiveData", 20,
                       {{"InstantPropName", sheet_id("InstantPropSheetId", 60)}, {"FakeItemSheetId", sheet_id("QuestFakeItemSheetId", item)},
                        {"GoalCount", int32(2)}});
    }
    static json craft(int objective, std::int64_t recipe) {
        return program(objective, "CraftingSuccessQuestObjectiveData", 24, {{"CraftingRecipeName", sheet_id("CraftingRecipeSheetId", recipe)}});
    }
    static json inspect(int objective, std::int64_t prop, json auto_play = nullptr) {
        json p = program(objective, "InteractInstantPropQuestObjectiveData", 22, {{"InstantPropName", sheet_id("InstantPropSheetId", prop)}});
        p["auto_play"] = std::move(auto_play);
        return p;
    }
    static json text(const char* value) { return {{"value", value}, {"declared_type", "System.String"}, {"interpreted", true}}; }
    static json talk_group(int objective, const char* tag, json auto_play = nullptr) {
        json p = program(objective, "TalkGroupTagNPCQuestObjectiveData", 23, {{"NpcGroupTagName", text(tag)}});
        p["auto_play"] = std::move(auto_play);
        return p;
    }
    // The graph node of an objective of the current quest occurrence, its
    // operation under "op" as the executor hands nodes to the observers.
    static json node(int objective, const char* op = "objective.inspect") {
        return {{"id", "inspect-" + std::to_string(objective)}, {"op", op}, {"quest_id", 501}, {"step_id", 3},
                {"objective_index", objective}};
    }
    static json snapshot(json programs) {
        return {{"now", NOW}, {"session_id", "session-1"}, {"character_id", CHARACTER},
                {"current_quest", owned(json::object())}, {"objective_programs", std::move(programs)}};
    }
};

}  // namespace torvek2::testing
