#pragma once
// A gathering goal of the current quest occurrence over the shipped quest
// data: the typed objective program of a `life.gather` node as the quest
// state observer records it, pinned to the shipped source schema, and a data
// root of its own holding copies of the shipped schema and route bindings for
// the cases that change a file.
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/observers/life_activity.hpp"
#include "torvek2/observers/life_binding.hpp"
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

// The shipped data root, as shipped.
struct LifeShippedRoot {
    paths::RootSourceScope root{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
};

// A data root of its own for the cases that break or change a file: copies
// of the shipped schema, route bindings and life source map, the schema and
// the bindings passed through `change` first.
struct LifeDataRoot {
    fixtures::TempDir dir;
    paths::RootSourceScope root{[path = dir.path()] { return path; }};

    explicit LifeDataRoot(const std::function<void(json& schema, json& bindings)>& change = {}) {
        json schema = LifeGoalWorld::shipped_json(quest_program::SCHEMA_FILE);
        json bindings = LifeGoalWorld::shipped_json(ROUTE_BINDINGS_FILE);
        fixtures::write_text(dir / std::string(LIFE_SOURCE_MAP_FILE), fixtures::read_text(LifeGoalWorld::shipped(LIFE_SOURCE_MAP_FILE)));
        if (change) change(schema, bindings);
        fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema.dump());
        fixtures::write_text(dir / std::string(ROUTE_BINDINGS_FILE), bindings.dump());
    }
};

}  // namespace torvek2::testing
