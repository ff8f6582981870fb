#pragma once
// A gathering goal of the current quest occurrence over the shipped quest
// data: the typed objective program of a `life.gather` node as the quest
// state observer records it, pinned to the shipped source schema, and a data
// root of its own holding copies of the shipped schema and route bindings for
// the cases that change a file; and an owned gathering activity whose quest
// step ended while it ran, with the cleanup-only stop it leads to.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/life_activity.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/records/gather_records.hpp"
#include "torvek2/records/input_context.hpp"
#include "typed_program_kit.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

struct LifeGoalWorld {
    // The first gatherable of the shipped catalog and its bound sheet id.
    static constexpr const char* ROUTE = "spider-web";
    static constexpr std::int64_t SHEET = 110001;
    static constexpr int GATHER_CONSTANT = fixtures::PROGRAM_GATHER_CONSTANT;  // the shipped schema's get_Type constant

    static std::filesystem::path shipped(std::string_view relative) { return std::filesystem::path(TORVEK_BIN_DIR) / relative; }
    static json shipped_json(std::string_view relative) { return json::parse(fixtures::read_text(shipped(relative))); }
    static json pins() {
        const json schema = shipped_json(quest_program::SCHEMA_FILE);
        return {{"game_assembly_sha256", schema.at("game_assembly_sha256")}, {"metadata_sha256", schema.at("metadata_sha256")}};
    }
    static json gatherable(json value) {
        return {{"value", std::move(value)},      {"type_code", 17},      {"interpreted", true},
                {"declared_type", "Shared.Symbols.GatherableSheetId"}, {"member", "Id"}, {"enum", false},
                {"table_domain", "GatherableSheet"}, {"domain_mapping_verified", true}};
    }
    // The owned program of objective 0 of quest 501, step 3.
    static json program(json sheet = SHEET) {
        json p = GoalWorld::owned({{"objective_index", 0}, {"owner_verified", true}, {"source_version", pins()}});
        p["data"] = {{"type", std::string(GATHER_OBJECTIVE_TYPE)},
                     {"values", {{"GatherableName", gatherable(std::move(sheet))}, {"GoalCount", GoalWorld::int32(3)}}},
                     {"missing", json::array()},
                     {"source", "current_owned_typed_quest_program"},
                     {"available", true},
                     {"discriminant", {{"value", GATHER_CONSTANT}, {"basis", "pinned_get_Type_constant_bytes"}, {"verified", true}}}};
        return p;
    }
    static json node(const char* op = "life.gather") {
        return {{"id", "gather-0"}, {"op", op}, {"quest_id", 501}, {"step_id", 3}, {"objective_index", 0}, {"params", json::object()}};
    }
    static json snapshot(json programs) { return GoalWorld::snapshot(std::move(programs)); }
};

// The official tool's get_activity body showing `button`, every flag clear.
inline json life_activity_body(const char* button) {
    return {{"IsDead", false},
            {"IsInCombat", false},
            {"IsAutoPlaying", false},
            {"IsAutoTraveling", false},
            {"IsDialoguePlaying", false},
            {"IsWaitingForSelection", false},
            {"Dungeon", {{"State", "NotInDungeon"}}},
            {"Mode", {{"MainButtonState", button}}}};
}

// Its answer observed at `at`.
inline json life_activity_envelope(json body, const char* at) {
    return {{"ok", true}, {"method", "get_activity"}, {"body", std::move(body)}, {"observed_at", at}, {"response_sha256", std::string(64, 'c')}};
}

// The receipt rows of `actions` sent at `at` into the client rectangle
// `rect`, as the action port records them.
inline json life_sent_rows(const json& actions, const char* at, const json& rect = json::array({0, 0, 1920, 1080})) {
    json rows = json::array();
    for (const json& a : actions) {
        json command = {{"kind", a.at("kind")}, {"expected_rect", rect}};
        if (a.at("kind") == "key") {
            command["key"] = a.at("key");
        } else {
            command["target_id"] = a.at("role");
            command["x"] = a.at("point")[0];
            command["y"] = a.at("point")[1];
            if (a.contains("delta")) command["delta"] = a.at("delta");
        }
        rows.push_back({{"status", "sent_unconfirmed"}, {"observed_at", at}, {"command", command}});
    }
    return rows;
}

// The shipped data root, as shipped: handed to the readers that take it,
// and the process-wide root for the ones that do not yet.
struct LifeShippedRoot {
    std::filesystem::path path = TORVEK_BIN_DIR;
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
};

// A data root of its own for the cases that break or change a file: copies
// of the shipped schema, route bindings and life source map, the schema and
// the bindings passed through `change` first. Only the readers handed
// `path()` see it.
struct LifeDataRoot {
    fixtures::TempDir dir;
    std::filesystem::path path() const { return dir.path(); }

    explicit LifeDataRoot(const std::function<void(json& schema, json& bindings)>& change = {}) {
        json schema = LifeGoalWorld::shipped_json(quest_program::SCHEMA_FILE);
        json bindings = LifeGoalWorld::shipped_json(ROUTE_BINDINGS_FILE);
        fixtures::write_text(dir / std::string(LIFE_SOURCE_MAP_FILE), fixtures::read_text(LifeGoalWorld::shipped(LIFE_SOURCE_MAP_FILE)));
        if (change) change(schema, bindings);
        fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema.dump());
        fixtures::write_text(dir / std::string(ROUTE_BINDINGS_FILE), bindings.dump());
    }
};

// An owned gathering activity whose quest step completed while it ran: the
// travel-link click was sent under a confirmed operation binding, the
// objective program is gone, and one fresh proof says the old step is
// complete. The tape builder lays out one fixed tape for the owned layout.
struct GatherStopWorld {
    static constexpr const char* NOW = "2026-12-16T03:00:01Z";
    LifeShippedRoot shipped;
    json tape_actions = json::array({{{"kind", "key"}, {"key", "C"}}, {{"kind", "click"}, {"role", "gather.tab.LivingSkill"}, {"point", {1700, 120}}}});
    GatherTapeBuilder tape = [this](const std::string& route, const json& width, const json& height, double percent, const json& safe) {
        if (route == LifeGoalWorld::ROUTE && width == 1920 && height == 1080 && percent == 70 && safe == json({0, 0, 1920, 1080})) {
            return GatherTape{tape_actions, nullptr};
        }
        return GatherTape{json::array(), nullptr};
    };
    json node = LifeGoalWorld::node();
    json scope = {{"quest_id", 501}, {"instance_id", 11}, {"accept_time", 1765846800}, {"step_id", 3}, {"process_started_at", GoalWorld::STARTED}};
    json binding = {{"confirmed", true},
                    {"source", "current-root-typed-quest-collections"},
                    {"dispatch_op", "life.gather"},
                    {"quest_id", 501},
                    {"step_id", 3},
                    {"objective_index", 0},
                    {"instance_id", 11},
                    {"accept_time", 1765846800},
                    {"process_started_at", GoalWorld::STARTED},
                    {"session_id", "session-1"},
                    {"character_id", GoalWorld::CHARACTER},
                    {"source_version", LifeGoalWorld::pins()},
                    {"data_type", std::string(GATHER_OBJECTIVE_TYPE)},
                    {"discriminant", {{"verified", true}, {"value", LifeGoalWorld::GATHER_CONSTANT}}},
                    {"operands", {{"GatherableName", LifeGoalWorld::gatherable(LifeGoalWorld::SHEET)}}},
                    {"observed_at", "2026-12-16T02:59:57Z"}};
    json ownership = {{"route_id", LifeGoalWorld::ROUTE},
                      {"owner", {{"session_id", "session-1"}, {"character_id", GoalWorld::CHARACTER}, {"window_signature", "w-1"}, {"client_rect", {0, 0, 1920, 1080}}}},
                      {"layout", {{"viewport", {1920, 1080}}, {"ui_percent", 70}, {"canvas_scale", 1}, {"safe_rect", {0, 0, 1920, 1080}}, {"profile_confirmed", true}}},
                      {"selection_actions", tape_actions},
                      {"prepared_at", "2026-12-16T02:59:50Z"},
                      {"input_epoch", "epoch-7"},
                      {"selected", {{"link_action", {{"kind", "click"}, {"role", "gather.travel"}, {"point", {1620, 936}}}}}}};
    json receipt = {{"phase", "gather.native_activity"},
                    {"node_id", "gather-0"},
                    {"session_id", "session-1"},
                    {"character_id", GoalWorld::CHARACTER},
                    {"observed_at", "2026-12-16T02:59:58Z"},
                    {"goal_scope", scope},
                    {"operation_binding", binding},
                    {"child_receipt", {{"route_id", LifeGoalWorld::ROUTE}, {"life_ownership", ownership}}}};
    json proof = GoalWorld::owned({{"state", "step_complete"},
                                   {"basis", "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"},
                                   {"source_version", LifeGoalWorld::pins()},
                                   {"observed_at", "2026-12-16T03:00:00.500Z"}});
    json snapshot = [this] {
        json s = LifeGoalWorld::snapshot(json::array());
        s["current_quest"]["step_id"] = 4;
        s["current_quest"]["step_index"] = 1;
        s["state_proofs"] = {proof};
        s["input_owner"] = {{"epoch", "epoch-7"},
                            {"continuous", true},
                            {"observed_at", "2026-12-16T03:00:00.800Z"},
                            {"source", "guarded_input_monitor_lease"},
                            {"session_id", "session-1"},
                            {"character_id", GoalWorld::CHARACTER}};
        return s;
    }();

    json evidence() const { return gather_termination_evidence(shipped.path, node, snapshot, receipt, tape); }
    json pending() const {
        return {{"operation_id", "op-native"},
                {"status", "sent_unconfirmed"},
                {"planner_receipt", receipt},
                {"input_receipt",
                 {{"status", "sent_unconfirmed"},
                  {"attempted", true},
                  {"receipts",
                   {{{"status", "sent_unconfirmed"},
                     {"observed_at", "2026-12-16T02:59:58Z"},
                     {"command", {{"kind", "click"}, {"target_id", "gather.travel"}, {"x", 1620}, {"y", 936}, {"expected_rect", {0, 0, 1920, 1080}}}}}}}}}};
    }
    json command() const {
        return {{"kind", "official_stop"},
                {"method", "stop_action"},
                {"params", nullptr},
                {"role", "gather.owned.stop"},
                {"cleanup_only", true},
                {"goal_evidence", {evidence()}},
                {"termination_context", {{"node", node}, {"snapshot", snapshot}, {"pending", pending()}}},
                {"owned_operation_id", "op-native"},
                {"session_id", "session-1"},
                {"character_id", GoalWorld::CHARACTER},
                {"input_epoch", "epoch-7"},
                {"source_refs", stop_sources(shipped.path)}};
    }
    static InputContext context() {
        InputContext context;
        context.session_id = "session-1";
        context.character_id = GoalWorld::CHARACTER;
        context.window.process_started_at = GoalWorld::STARTED;
        context.window.client_rect = {0, 0, 1920, 1080};
        return context;
    }
};

}  // namespace torvek2::testing
