#include "torvek2/observers/direct_dialogue_input_guard.hpp"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "torvek2/core/records.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr const char* IDENTITY_FIELDS[] = {"node_id",         "quest_id",       "operation",
                                           "target_id",       "session_id",     "character_id",
                                           "process_started_at", "source_revision", "transaction_id",
                                           "client_source_version", "current_dialogue_input_owned",
                                           "quest_effect_owner_verified"};
constexpr const char* BEFORE_SCOPE_FIELDS[] = {"quest_id",    "node_id",  "waiting_instance_id", "accepted_occurrence",
                                               "instance_id", "accept_time", "step_id",          "step_index",
                                               "objective_index", "process_started_at"};
constexpr const char* TRANSACTION_FIELDS[] = {"dialogue_id",  "dialogue_index", "prompt_index",      "prompt_type",
                                              "npc_id",       "target_object_id", "target_entity_key", "selection"};
constexpr const char* ACTION_STRUCTURE_FIELDS[] = {"type", "namespace", "structure_revision", "source_version"};
constexpr const char* BEFORE_OBJECTIVE_FIELDS[] = {"complete",   "confirmed",       "quest_id",        "instance_id",
                                                   "accept_time", "step_id",        "step_index",      "objective_index",
                                                   "process_started_at", "session_id", "character_id", "source",
                                                   "source_version", "basis",        "semantics"};

// The members of `record` among `fields` that it holds.
template <std::size_t N>
json project_present(const json& record, const char* const (&fields)[N]) {
    json out = json::object();
    if (!record.is_object()) return out;
    for (const char* key : fields) {
        if (record.contains(key)) out[key] = record[key];
    }
    return out;
}

// Every one of `fields`, absent ones null.
template <std::size_t N>
json project_all(const json& record, const char* const (&fields)[N]) {
    json out = json::object();
    for (const char* key : fields) out[key] = value_of(record, key);
    return out;
}

}  // namespace

json request_identity(const json& request) {
    if (!request.is_object()) throw std::invalid_argument(std::string(MSG_REQUEST_BINDING_REQUIRED));
    if (is_blank(value_of(request, "transaction_id")) || is_blank(value_of(request, "transaction")) ||
        is_blank(value_of(request, "before_scope")) || value_of(request, "current_dialogue_input_owned") != true ||
        value_of(request, "quest_effect_owner_verified") != false) {
        throw std::invalid_argument(std::string(MSG_REQUEST_OWNERSHIP_INCOMPLETE));
    }
    for (const char* key : IDENTITY_FIELDS) {
        if (value_of(request, key).is_null()) throw std::invalid_argument(std::string(MSG_REQUEST_IDENTITY_INCOMPLETE));
    }
    json identity = project_all(request, IDENTITY_FIELDS);
    identity["before_scope"] = project_present(request["before_scope"], BEFORE_SCOPE_FIELDS);
    const json& transaction = request["transaction"];
    json projected = project_all(transaction, TRANSACTION_FIELDS);
    projected["action_structure"] = project_all(value_of(transaction, "action_structure"), ACTION_STRUCTURE_FIELDS);
    identity["transaction"] = std::move(projected);
    const json& before_objective = value_of(request, "before_objective");
    if (!before_objective.is_null()) identity["before_objective"] = project_all(before_objective, BEFORE_OBJECTIVE_FIELDS);
    return identity;
}

}  // namespace torvek2
