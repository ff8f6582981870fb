#pragma once
// One story or quest item objective of the current quest occurrence, as the
// binding and the story observer see it in a frame: the typed objective
// program (a four-page story box list, or the quest fake item 4501), the
// current quest, the engine's input lease, the safe rectangle, and the
// shipped data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

struct StoryBindingWorld {
    static constexpr const char* STARTED = "2026-12-17T08:00:00+00:00";
    static constexpr const char* NOW = "2026-12-17T10:00:05+00:00";
    static constexpr const char* SEEN = "2026-12-17T10:00:04+00:00";
    static constexpr const char* CHARACTER = "1234567890123";  // the fixture character
    static constexpr std::int64_t ITEM = 4501;
    static constexpr const char* GEN = "MM.QDBL.CodeGenerated";

    std::optional<paths::RootSourceScope> root;
    nlohmann::json schema;
    std::filesystem::path data_root;  // the engine root the world's records are read and bound below

    // Over the shipped data as shipped, or, with `into`, copying only the
    // shipped program schema into that engine root (a kit's own).
    explicit StoryBindingWorld(const std::filesystem::path* into = nullptr)
        : data_root(into == nullptr ? std::filesystem::path(TORVEK_BIN_DIR) : *into) {
        const std::filesystem::path shipped = std::filesystem::path(TORVEK_BIN_DIR) / std::string(quest_program::SCHEMA_FILE);
        if (into == nullptr) {
            root.emplace([] { return std::filesystem::path(TORVEK_BIN_DIR); });
        } else {
            fixtures::write_text(*into / std::string(quest_program::SCHEMA_FILE), base::read_file(shipped));
        }
        schema = nlohmann::json::parse(base::read_file(shipped));
    }

    // An optional value row of a string (14) or double (13).
    static nlohmann::json optional(int code, const nlohmann::json& value) {
        nlohmann::json wrapped = code == 14 ? nlohmann::json{{"name", "String"}, {"namespace", "System"}, {"type_code", 14}}
                                            : nlohmann::json{{"name", "Double"}, {"namespace", "System"}, {"type_code", 13}};
        return {{"optional", true}, {"interpreted", true}, {"has_value", !value.is_null()}, {"optional_argument_type", wrapped}, {"value", value}};
    }
    // A story definition row: its literal text, token (null: none) and interval (null: none).
    static nlohmann::json page(const std::string& text, const nlohmann::json& interval, const nlohmann::json& token = nullptr) {
        return {{"available", true},
                {"type", std::string(GEN) + ".StoryBoxData"},
                {"values",
                 {{"Text", {{"interpreted", true}, {"declared_type", "System.String"}, {"value", text}}},
                  {"Text_L10nToken", optional(14, token)},
                  {"StayInterval", optional(13, interval)}}}};
    }
    nlohmann::json owned(nlohmann::json program) const {
        const nlohmann::json base = {{"confirmed", true},
                                     {"owner_verified", true},
                                     {"quest_id", 77},
                                     {"instance_id", 900},
                                     {"accept_time", 1765846800},
                                     {"step_id", 3},
                                     {"step_index", 1},
                                     {"objective_index", 0},
                                     {"process_started_at", STARTED},
                                     {"source", "current-root-typed-quest-collections"},
                                     {"source_hash", "program-hash"},
                                     {"source_version", {{"game_assembly_sha256", schema["game_assembly_sha256"]}, {"metadata_sha256", schema["metadata_sha256"]}}},
                                     {"observed_at", SEEN},
                                     {"session_id", "session-1"},
                                     {"character_id", CHARACTER}};
        for (const auto& [key, v] : base.items()) {
            if (!program.contains(key)) program[key] = v;
        }
        return program;
    }
    static nlohmann::json data(const char* type, int constant, nlohmann::json values) {
        return {{"type", std::string(GEN) + "." + type},
                {"available", true},
                {"values", std::move(values)},
                {"missing", nlohmann::json::array()},
                {"source", "current_owned_typed_quest_program"},
                {"source_schema", "data/arbeit-quest-program/source-schema.json"},
                {"discriminant",
                 {{"value", constant}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"}, {"basis", "pinned_get_Type_constant_bytes"}, {"verified", true}}}};
    }
    // The story objective over these definition rows.
    nlohmann::json story_program(nlohmann::json rows) const {
        return owned({{"data", data("ReadStoryBoxQuestObjectiveData", 41,
                                    {{"StoryBoxList", {{"items", std::move(rows)}}},
                                     {"ReadingActionName", optional(14, nullptr)},
                                     {"ReadEndActionName", optional(14, nullptr)}})},
                      {"typed_effect", {{"confirmed", false}}}});
    }
    // The four literal, timed pages of the default story.
    static nlohmann::json four_rows() {
        nlohmann::json rows = nlohmann::json::array();
        for (int i = 0; i < 4; ++i) rows.push_back(page("페이지 " + std::to_string(i + 1), 2.5));
        return rows;
    }
    // The item objective: use quest fake item `item` twice; `count` the confirmed count (null: unconfirmed).
    nlohmann::json item_program(const nlohmann::json& count = nullptr, std::int64_t item = ITEM) const {
        const nlohmann::json id = {{"value", item}, {"type_code", 9}, {"interpreted", true}, {"declared_type", "Shared.Symbols.QuestFakeItemSheetId"},
                                   {"member", "Id"}, {"enum", false}, {"table_domain", "QuestFakeItemSheet"}, {"domain_mapping_verified", true}};
        const nlohmann::json goal = {{"value", 2}, {"type_code", 8}, {"interpreted", true}};
        return owned({{"data", data("UseQuestFakeItemQuestObjectiveData", 42, {{"FakeItemSheetId", id}, {"GoalCount", goal}})},
                      {"typed_effect", count.is_null() ? nlohmann::json{{"confirmed", false}}
                                                       : nlohmann::json{{"confirmed", true}, {"count", count}, {"complete", false}}}});
    }
    static nlohmann::json node(const char* op = "objective.read_story") {
        return {{"id", "story-node"}, {"op", op}, {"quest_id", 77}, {"step_id", 3}, {"objective_index", 0}};
    }
    // The frame of one tick: the program, the current quest, a continuous
    // lease and a safe rectangle; nothing pending.
    nlohmann::json frame(const nlohmann::json& program) const {
        nlohmann::json quest = owned(nlohmann::json::object());
        quest.erase("objective_index");
        quest.erase("owner_verified");
        quest.erase("source_hash");
        quest.erase("source_version");
        return {{"now", NOW},
                {"captured_at", NOW},
                {"frame_id", "f-4"},
                {"window_signature", "window-1"},
                {"session_id", "session-1"},
                {"character_id", CHARACTER},
                {"process_started_at", STARTED},
                {"pid", 4321},
                {"safe_rect", {0, 0, 2880, 1620}},
                {"current_quest", quest},
                {"objective_programs", {program}},
                {"input_owner",
                 {{"continuous", true},
                  {"epoch", "epoch-7"},
                  {"source", "guarded_input_adapter"},
                  {"observed_at", SEEN},
                  {"owner", {{"session_id", "session-1"}, {"character_id", CHARACTER}}}}}};
    }
    // A screen record as the observer hands it on: `record` with the common fields.
    static nlohmann::json common(nlohmann::json record, const std::string& observed_at = SEEN) {
        record["source"] = "current-rooted-story-item-ui";
        record["observed_at"] = observed_at;
        record["session_id"] = "session-1";
        record["character_id"] = CHARACTER;
        record["process_started_at"] = STARTED;
        record["frame_id"] = "f-4";
        record["window_signature"] = "window-1";
        record["stable"] = true;
        return record;
    }
};

}  // namespace torvek2::testing

namespace torvek2::testing {

// The stage control of a screen record as the views hand it on: a
// confirmed native geometry in frame f-4, and the game's one pointer cache
// away from it.
inline void story_control(nlohmann::json& record, const std::string& observed_at = StoryBindingWorld::SEEN) {
    using nlohmann::json;
    record["candidate"] = {{"rect_client", {400, 600, 200, 60}},
                           {"native_geometry_proof",
                            {{"confirmed", true},
                             {"transform_verified", true},
                             {"active_hierarchy_verified", true},
                             {"source_revision_verified", true},
                             {"frame_id", "f-4"},
                             {"window_signature", "window-1"},
                             {"source_hashes", {"aa"}},
                             {"observed_at", observed_at}}},
                           {"control_pointer", 0x2000},
                           {"root_object_pointer", 0x3000},
                           {"target_native_game_object", 0x5000},
                           {"ui_pointer", record.value("ui_pointer", nlohmann::json())},
                           {"button_pointer", 0x4000},
                           {"window_id", 0x1000},
                           {"window_kind", "mmml-window"},
                           {"index", 0},
                           {"event_kind", "mmml-event"},
                           {"model_event_id", 62}};
    record["pointer_state"] = {
        {"caches", {{{"handle", 1}, {"cache_pointer", 0x6000}, {"position", {5.0, 5.0}}, {"update_time", 10.0}, {"targets", json::array()}}}},
        {"final_targets", {0x5000}},
        {"source", "current UIPointerProcessor.newTargets plus current raw-cache position/update time"},
        {"source_hashes", {"cc"}},
        {"observed_at", observed_at},
        {"target_semantics_verified", true}};
}

// The next tick after the probe of `action` was sent at 10:00:03: the frame
// carries the probe's receipt and the record shows the game's cache on the
// probe pixel with a later update time.
inline void story_probe_seen(nlohmann::json& record, nlohmann::json& frame, const nlohmann::json& action) {
    const nlohmann::json& context = action.at("probe_context");
    frame["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                      {"operation_id", "op-1"},
                                      {"dispatch_finished_at", "2026-12-17T10:00:03+00:00"},
                                      {"command", {{"kind", "pointer_probe"}, {"probe_context", context}}}};
    record["pointer_state"]["caches"][0]["position"] = context.at("point_screen");
    record["pointer_state"]["caches"][0]["update_time"] = 11.0;
}

// The engine's own sent auto-play request for this occurrence, and the
// game's auto-play on it seen after the transport row finished, of the
// auto-play rules below `data_root`.
inline void story_autoplay_request(const std::filesystem::path& data_root, nlohmann::json& frame, const nlohmann::json& program) {
    const map_quest_actions::Rules rules = map_quest_actions::rules(data_root);
    frame["pending_input"] = {
        {"status", "sent_unconfirmed"},
        {"planner_receipt",
         {{"phase", story_read::AUTOPLAY_PHASE},
          {"node_id", "story-node"},
          {"session_id", "session-1"},
          {"character_id", StoryBindingWorld::CHARACTER},
          {"observed_at", "2026-12-17T10:00:00+00:00"},
          {"dispatch_state", "sent_unconfirmed"},
          {"child_receipt", {{"phase", "quest_autoplay_sent"}, {"action_scope", "quest_instance"}, {"requested_objective", story_read::goal_scope(program)}}}}},
        {"input_receipt",
         {{"status", "sent_unconfirmed"},
          {"receipts",
           {{{"status", "sent_unconfirmed"}, {"attempted", true}, {"operation_id", "op-1"}, {"dispatch_finished_at", "2026-12-17T10:00:01+00:00"}}}}}}};
    frame["current_autoplay"] = {{"confirmed", true},
                                 {"owner_verified", true},
                                 {"active", true},
                                 {"source", map_quest_actions::ACTIVE_AUTOPLAY_SOURCE},
                                 {"source_hash", rules.source_hash},
                                 {"source_version",
                                  {{"metadata_sha256", (*rules.document)["metadata_sha256"]},
                                   {"game_assembly_sha256", (*rules.document)["game_assembly_sha256"]}}},
                                 {"target", {{"kind", "quest_instance"}, {"instance_id", 900}}},
                                 {"target_quest_step_index", 1},
                                 {"target_quest_objective_index", 0},
                                 {"session_id", "session-1"},
                                 {"character_id", StoryBindingWorld::CHARACTER},
                                 {"process_started_at", StoryBindingWorld::STARTED},
                                 {"observed_at", "2026-12-17T10:00:02+00:00"}};
}

}  // namespace torvek2::testing
