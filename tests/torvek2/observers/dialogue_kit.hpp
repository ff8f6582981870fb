#pragma once
// An accept or report dialogue of the character in the shipped synthetic
// world (the Caitin quest of the shipped name table) with the frame of its
// tick: the typed talk program, the waiting offer, the accepted occurrence
// and the server's quest autoplay, all fresh and owned. Tests edit the
// records to make each join refuse.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

using nlohmann::json;

inline constexpr std::int64_t QUEST = 7658096;  // AB_Caitin_GatherableEgg in the shipped name table
inline constexpr std::int64_t INSTANCE = 880001;
inline constexpr std::int64_t NPC = 10101;
inline constexpr const char* PROCESS_START = "2026-12-16T01:00:00.250000+00:00";
inline constexpr const char* TYPED = "current-root-typed-quest-collections";

struct DialogueWorld {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    std::filesystem::path data_root = TORVEK_BIN_DIR;
    const json& rules = dialogue_binding::dialogue_rules(data_root);

    json version() const { return {{"game_assembly_sha256", rules["game_assembly_sha256"]}, {"metadata_sha256", rules["metadata_sha256"]}}; }

    json condition(const std::string& type, const std::string& name, std::int64_t step = 1, std::int64_t objective = 1) const {
        json row = {{"type", type}, {"namespace", "MM.QDBL.CodeGenerated"}, {"action_owner", false}, {"quest_name", name}};
        if (type != "QuestAcceptableDialogueConditionData") row.update(json{{"step_id", step}, {"objective_index", objective}});
        return row;
    }

    // A validated accept (or report) dialogue with the Caitin quest's condition.
    json snapshot(bool report = false) const {
        const json play = {{"dialogue_id", 51001},
                           {"npc_id", NPC},
                           {"action",
                            {{"type", report ? "AchieveQuestObjectiveDialogueActionData" : "AcceptQuestDialogueActionData"},
                             {"namespace", "MM.QDBL.CodeGenerated"},
                             {"branches", json::array()}}},
                           {"conditions",
                            json::array({condition(report ? "QuestObjectiveWaitingForAchieveDialogueConditionData" : "QuestAcceptableDialogueConditionData",
                                                   "AB_Caitin_GatherableEgg")})}};
        return {{"source", dialogue_binding::SOURCE},
                {"stable", true},
                {"observed_at", "2026-12-16T03:00:00.400000+00:00"},
                {"process_started_at", PROCESS_START},
                {"identity", {{"character_id", "77001"}}},
                {"source_version", rules["game_assembly_sha256"]},
                {"present", true},
                {"static_name_binding",
                 {{"verified", true}, {"kind", rules["static_name_binding"]["kind"]}, {"raw_sha256", rules["static_name_binding"]["raw_sha256"]}}},
                {"player",
                 {{"dialogue_index", 2},
                  {"is_active", true},
                  {"is_reloading", false},
                  {"triggered_by_quest_acceptable", !report},
                  {"current_npc_id", NPC},
                  {"play_data", play}}},
                {"replicated",
                 {{"is_playing", true},
                  {"dialogue_index", 2},
                  {"prompt_index", 1},
                  {"triggered_by_quest_acceptable", !report},
                  {"prompt_type", {{"value", report ? 4 : 3}, {"name", report ? "AchieveQuestObjective" : "AcceptQuest"}}},
                  {"play_data", play},
                  {"selections", json::array()}}}};
    }

    json owned(json record) const {
        record.update(json{{"observed_at", "2026-12-16T03:00:00.600000+00:00"},
                           {"session_id", "session-1"},
                           {"character_id", "77001"},
                           {"process_started_at", PROCESS_START}});
        return record;
    }

    json talk_program(const json& npc) const {
        return owned({{"source", TYPED},
                      {"confirmed", true},
                      {"owner_verified", true},
                      {"quest_id", QUEST},
                      {"instance_id", INSTANCE},
                      {"accept_time", 1000},
                      {"step_id", 1},
                      {"objective_index", 1},
                      {"source_version", version()},
                      {"data",
                       {{"type", "MM.QDBL.CodeGenerated.TalkQuestObjectiveData"},
                        {"available", true},
                        {"discriminant",
                         {{"verified", true},
                          {"value", 2},
                          {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"},
                          {"basis", "pinned_get_Type_constant_bytes"}}},
                        {"values",
                         {{"NpcName",
                           {{"declared_type", "Shared.Symbols.NPCSheetId"},
                            {"member", "Id"},
                            {"domain_mapping_verified", true},
                            {"interpreted", true},
                            {"value", npc}}}}}}}});
    }

    json offer() const {
        return owned({{"source", TYPED},
                      {"quest_id", QUEST},
                      {"instance_id", INSTANCE},
                      {"eligible", true},
                      {"conditions_met", true},
                      {"eligibility_verified", true},
                      {"available_candidate", true},
                      {"confirmed", true},
                      {"source_version", version()},
                      {"giver_definition", {{"kind", "npc"}, {"declared_type", "Shared.Symbols.NPCSheetId"}, {"npc_id", NPC}}}});
    }

    json current_quest() const {
        return owned({{"source", TYPED},
                      {"confirmed", true},
                      {"quest_id", QUEST},
                      {"instance_id", INSTANCE},
                      {"accept_time", 1000},
                      {"step_id", 1},
                      {"step_index", 0},
                      {"source_version", version()}});
    }

    json frame() const {
        return {{"captured_at", "2026-12-16T03:00:01+00:00"},
                {"session_id", "session-1"},
                {"character_id", "77001"},
                {"process_started_at", PROCESS_START},
                {"objective_programs", json::array({talk_program(NPC)})},
                {"offers", json::array({offer()})},
                {"current_quest", current_quest()},
                {"quest_state_read", {{"ok", true}, {"current_quest", current_quest()}}},
                {"current_autoplay",
                 owned({{"source", "current_root_AutoPlayComponent_server_target_and_active_fields"},
                        {"confirmed", true},
                        {"owner_verified", true},
                        {"active", true},
                        {"target", {{"kind", "quest_instance"}, {"instance_id", INSTANCE}}},
                        {"target_quest_step_index", 0},
                        {"target_quest_objective_index", 1}})}};
    }
};

inline json dialogue_node(const std::string& op) {
    return {{"id", "n-" + op}, {"op", op}, {"quest_id", QUEST}, {"step_id", 1}, {"objective_index", 1}};
}

// An operand row of a decoded action with no operands or branches.
inline json operand_row(const std::string& type, json branches = json::array()) {
    return {{"type", type},
            {"namespace", "MM.QDBL.CodeGenerated"},
            {"explicit_operands", json::object()},
            {"branches", std::move(branches)},
            {"root_effect_owner", false},
            {"decoded", true},
            {"unread_fields", json::array()},
            {"direct_quest_operand_declared", false}};
}

// The dialogue as the request builder needs it: both sides' operand
// structures, two keyword selections, the request component, and the UI
// layout with its affirmative and other keyword buttons.
struct RequestWorld : DialogueWorld {
    const json& contract = direct_dialogue_request::request_source(data_root);

    json structure(bool report = false) const {
        json root = operand_row(report ? "AchieveQuestObjectiveDialogueActionData" : "AcceptQuestDialogueActionData",
                                json::array({{{"field", "OnAccept"}, {"present", false}}, {{"field", "OnDecline"}, {"present", false}}}));
        root.update(json{{"source", direct_dialogue_request::OPERANDS_SOURCE},
                         {"source_version", {{"game_assembly_sha256", contract["game_assembly_sha256"]}, {"metadata_sha256", contract["metadata_sha256"]}}},
                         {"stable", true},
                         {"structure_revision", "5d1c"},
                         {"root_quest_target_operand_absent", true},
                         {"conditions_evaluated", false}});
        return root;
    }
    static json selection(int index, const std::string& keyword) {
        return {{"selection_index", index}, {"type", {{"value", 1}, {"name", "Keyword"}}}, {"keyword_name", keyword}, {"dialogue_id", 900 + index}, {"enabled", true}};
    }
    json dialogue(bool report = false) const {
        json s = snapshot(report);
        for (json* side : {&s["player"], &s["replicated"]}) (*side)["play_data"]["direct_action_structure"] = structure(report);
        s["replicated"]["selections"] = json::array({selection(0, "수락"), selection(1, "거절")});
        s["request_component"] = owned({{"source", direct_dialogue_request::COMPONENT_SOURCE},
                                        {"present", true},
                                        {"source_version", structure()["source_version"]},
                                        {"source_revision", contract["source_revision"]},
                                        {"action_requested_index", -1}});
        return s;
    }
    static json descriptor(const std::string& keyword, const std::string& label, int event) {
        return {{"descriptor", {{"keywordId", keyword}, {"displayName", label}, {"isEnable", true}, {"onClickEvent", {{"event_present", true}, {"event_id", event}}}}}};
    }
    static json ui(bool report = false) {
        const json type = {{"value", 1}, {"name", "Keyword"}};
        return {{"layout_snapshot",
                 {{"details",
                   {{"dialogue_context",
                     {{"prompt_type", {{"value", report ? 4 : 3}, {"name", report ? "AchieveQuestObjective" : "AcceptQuest"}}},
                      {"keyword_rows",
                       {{{"selection_index", 0}, {"type", type}, {"enabled", true}, {"text", report ? "결과 보고" : "수락"}, {"keyword_id", "kw.yes"}},
                        {{"selection_index", 1}, {"type", type}, {"enabled", true}, {"text", "거절"}, {"keyword_id", "kw.no"}}}}}}}}}},
                {"bindings", {{report ? "dialogue.report" : "dialogue.accept", descriptor("kw.yes", report ? "결과 보고" : "수락", 0)},
                              {"dialogue.keyword", descriptor("kw.no", "거절", 1)}}}};
    }
};

}  // namespace torvek2::testing
