#include "torvek2/programs/objective_occurrence.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/programs/quest_program.hpp"

namespace torvek2::objective_occurrence {

using nlohmann::json;

namespace {

constexpr std::string_view STEP_FIELDS[] = {"step_id", "step_index"};
constexpr std::string_view PROOF_SCOPE[] = {"step_id", "step_index", "objective_index"};

// Each key of `a` is looked up once: a null member is an absent one.
bool same_present_member(const json& a, const json& b, std::string_view key) {
    const json& x = value_of(a, key);
    return !x.is_null() && same_value_text(x, value_of(b, key));
}

// The six fields of the occurrence and its current step.
bool same_occurrence_and_step(const json& a, const json& b) {
    for (const std::string_view key : OCCURRENCE_FIELDS) {
        if (!same_present_member(a, b, key)) return false;
    }
    for (const std::string_view key : STEP_FIELDS) {
        if (!same_present_member(a, b, key)) return false;
    }
    return true;
}

bool positive_member(const json& record, std::string_view key) {
    const auto v = base::integer_value(value_of(record, key));
    return v && *v > 0;
}

}  // namespace

const json* current_quest(const json& snapshot, base::Clock& clock) {
    const json& read = value_of(snapshot, "quest_state_read");
    if (!read.is_null() && !flag_is_true(read, "ok")) return nullptr;
    const json& in_read = value_of(read, "current_quest");
    const json& current = !in_read.is_null() ? in_read : value_of(snapshot, "current_quest");
    if (!flag_is_true(current, "confirmed") || !text_is(current, "source", CURRENT_QUEST_SOURCE)) return nullptr;
    for (const std::string_view key : {"quest_id", "step_id", "step_index"}) {
        if (!is_present(current, key)) return nullptr;
    }
    if (!positive_member(current, "accept_time") || !positive_member(current, "instance_id") || !has_text(current, "process_started_at")) {
        return nullptr;
    }
    if (!evidence::fresh(current, snapshot, clock)) return nullptr;
    return &current;
}

bool occurrence_of(const json& proof, const json& current, const json& snapshot, const json& node, const json& receipt, base::Clock& clock) {
    // The node's own keys first: they turn away most rows of a step cheaply,
    // the objective index first since a step's rows share the other two.
    for (const std::string_view key : {"objective_index", "step_id", "quest_id"}) {
        if (!same_present_member(proof, node, key)) return false;
    }
    if (!flag_is_true(proof, "confirmed") || !same_occurrence_and_step(proof, current) || !evidence::fresh(proof, snapshot, clock)) return false;
    if (!receipt.is_object() || receipt.empty()) return true;
    const json& child = value_of(receipt, "child_receipt");
    std::vector<const json*> scopes;
    for (const json* scope : {&value_of(receipt, "goal_scope"), &value_of(child, "goal_scope"), &value_of(child, "requested_objective")}) {
        if (scope->is_object()) scopes.push_back(scope);
    }
    bool complete = false;
    for (const json* scope : scopes) {
        bool all = true;
        for (const std::string_view key : OCCURRENCE_FIELDS) {
            if (!is_present(*scope, key)) {
                all = false;
                continue;
            }
            if (!same_value_text(value_of(*scope, key), value_of(current, key))) return false;
        }
        for (const std::string_view key : PROOF_SCOPE) {
            if (is_present(*scope, key) && !same_value_text(value_of(*scope, key), value_of(proof, key))) return false;
        }
        complete = complete || all;
    }
    return complete;
}

bool current_objective_occurrence(const json& proof, const json& snapshot, const json& node, const json& receipt, base::Clock& clock) {
    const json* current = current_quest(snapshot, clock);
    return current != nullptr && occurrence_of(proof, *current, snapshot, node, receipt, clock);
}

namespace {

bool names_schema_build(const json& version, const std::shared_ptr<const quest_program::SourceSchema>& schema) {
    return version.is_object() && has_text(version, "game_assembly_sha256") &&
           value_of(version, "game_assembly_sha256") == value_of(schema->document(), "game_assembly_sha256") &&
           value_of(version, "metadata_sha256") == value_of(schema->document(), "metadata_sha256");
}

}  // namespace

bool current_source_version(const std::filesystem::path& data_root, const json& version) {
    return names_schema_build(version, quest_program::load_schema(data_root));
}

}  // namespace torvek2::objective_occurrence
