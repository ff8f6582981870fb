#include "torvek2/observers/life_binding.hpp"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2 {

namespace {

using nlohmann::json;

constexpr const char* OWNER_FIELDS[] = {"quest_id",           "instance_id", "accept_time",  "step_id", "step_index", "objective_index",
                                        "process_started_at", "session_id",  "character_id", "source",  "source_version"};

json refused(const json& node, const std::string& reason) {
    return {{"ready", false},
            {"confirmed", false},
            {"missing", {std::string(GATHER_BINDING_REFUSED) + reason}},
            {"quest_objective", true},
            {"semantics", "life.gather"},
            {"node_id", value_of(node, "id")}};
}

bool binding_text_agrees(const json& a, const json& b) { return value_text(a) == value_text(b); }

// The constant of the gathering objective's typed getter; a schema without
// it is a broken data file.
const json& gather_type_constant(const quest_program::SourceSchema& schema) {
    const json* klass = schema.class_named(GATHER_OBJECTIVE_TYPE);
    const json* getter = klass == nullptr ? nullptr : quest_program::SourceSchema::type_getter(*klass);
    if (getter == nullptr) throw ValueRefusal("gather_objective_type_getter_not_in_source_schema");
    return value_of(*getter, "constant");
}

json source_ref(const std::filesystem::path& data_root, std::string_view relative) {
    return {{"path", std::string(relative)}, {"sha256", base::file_sha256(data_root / relative)}};
}

const json& checked_bindings(const json& bindings) {
    if (!bindings.is_object() || !has_text(bindings, "metadata_sha256") || !value_of(bindings, "client_revision_checks").is_array() ||
        !has_text(bindings, "client_revision_sha256") || !value_of(bindings, "bindings").is_array() ||
        !value_of(bindings, "source_refs").is_array()) {
        throw ValueRefusal("life_route_bindings_invalid");
    }
    return bindings;
}

}  // namespace

const json& selection_bindings(const std::filesystem::path& data_root) {
    return checked_bindings(*root_document(data_root, ROUTE_BINDINGS_FILE).document);
}

const json* route_binding_row(const json& bindings, std::string_view route_id) {
    const json* found = nullptr;
    for (const json& row : array_or_empty(value_of(bindings, "bindings"))) {
        if (!text_is(row, "route_id", route_id)) continue;
        if (found != nullptr) return nullptr;
        found = &row;
    }
    return found;
}

json bind_native_gather_objective(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    if (!text_is(node, "op", "life.gather")) return refused(node, "operation_not_life_gather");
    const json& read = value_of(snapshot, "quest_state_read");
    const json& current = is_present(read, "current_quest") ? value_of(read, "current_quest") : value_of(snapshot, "current_quest");

    const json* program = nullptr;
    int programs = 0;
    for (const json& row : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (binding_text_agrees(value_of(row, "quest_id"), value_of(node, "quest_id")) && binding_text_agrees(value_of(row, "step_id"), value_of(node, "step_id")) &&
            binding_text_agrees(value_of(row, "objective_index"), value_of(node, "objective_index"))) {
            program = &row;
            ++programs;
        }
    }
    if (programs != 1) return refused(node, "unique_current_owned_program_required");
    if (!flag_is_true(*program, "owner_verified") || !text_is(*program, "source", objective_occurrence::CURRENT_QUEST_SOURCE) ||
        !objective_occurrence::current_objective_occurrence(*program, snapshot, node, receipt, clock)) {
        return refused(node, "fresh_same_accepted_occurrence_required");
    }
    const auto schema = quest_program::load_schema(data_root);
    const json& pins = schema->document();
    const json& version = value_of(*program, "source_version");
    if (!has_text(pins, "game_assembly_sha256") || value_of(version, "game_assembly_sha256") != value_of(pins, "game_assembly_sha256") ||
        value_of(version, "metadata_sha256") != value_of(pins, "metadata_sha256")) {
        return refused(node, "current_program_source_revision_changed");
    }
    const json& data = value_of(*program, "data");
    if (!text_is(data, "type", GATHER_OBJECTIVE_TYPE)) return refused(node, "unsupported_objective_type_or_group_domain");
    const json& discriminant = value_of(data, "discriminant");
    const json& constant = gather_type_constant(*schema);
    if (!flag_is_true(data, "available") || !value_of(data, "missing").is_array() || !value_of(data, "missing").empty() ||
        !text_is(data, "source", "current_owned_typed_quest_program") || !flag_is_true(discriminant, "verified") ||
        !text_is(discriminant, "basis", quest_program::DISCRIMINANT_BASIS) || !is_present(discriminant, "value") ||
        value_of(discriminant, "value") != constant) {
        return refused(node, "current_objective_discriminant_unverified");
    }
    const json& target = value_of(value_of(data, "values"), "GatherableName");
    const json& sheet = value_of(target, "value");
    // A boolean is no sheet id, whatever JSON readers make of it.
    const bool integral = sheet.is_number_integer() || sheet.is_number_unsigned();
    if (!flag_is_true(target, "interpreted") || !flag_is_true(target, "domain_mapping_verified") ||
        !text_is(target, "declared_type", "Shared.Symbols.GatherableSheetId") || !text_is(target, "table_domain", "GatherableSheet") ||
        !text_is(target, "member", "Id") || !integral || sheet == 0) {
        return refused(node, "exact_GatherableSheetId_domain_required");
    }
    const json& bindings = selection_bindings(data_root);
    if (value_of(bindings, "metadata_sha256") != value_of(pins, "metadata_sha256")) return refused(node, "source_route_metadata_revision_changed");
    const json* row = nullptr;
    int rows = 0;
    for (const json& candidate : value_of(bindings, "bindings")) {
        if (text_is(candidate, "sheet_id_type", "GatherableSheetId") && value_of(candidate, "selected_sheet_id") == sheet) {
            row = &candidate;
            ++rows;
        }
    }
    if (rows == 0) return refused(node, "source_route_not_found");
    if (rows > 1) return refused(node, "source_route_ambiguous");

    json out = {{"ready", true},
                {"confirmed", true},
                {"missing", json::array()},
                {"quest_objective", true},
                {"semantics", "life.gather"},
                {"node_id", value_of(node, "id")}};
    for (const char* key : OWNER_FIELDS) out[key] = value_of(*program, key);
    out["observed_at"] = evidence::earlier_time(value_of(*program, "observed_at"), value_of(current, "observed_at"));
    out["native_route_id"] = value_of(*row, "route_id");
    out["identity_binding"] = "current_GatherableName_exact_GatherableSheetId_to_source_route";
    out["target"] = target;
    out["route_binding"] = *row;
    json refs = json::array({source_ref(data_root, quest_program::SCHEMA_FILE), source_ref(data_root, ROUTE_BINDINGS_FILE)});
    for (const json& ref : value_of(bindings, "source_refs")) refs.push_back(ref);
    out["source_refs"] = std::move(refs);
    out["completion_basis"] = "separate_current_quest_objective_native_IsAchieved";
    out["auto_play_substitution"] = false;
    out["current_route_eligibility_confirmed"] = false;
    return out;
}

}  // namespace torvek2
