#include "torvek2/planners/operation_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"

namespace torvek2::operation_binding {

using nlohmann::json;

namespace {

constexpr std::string_view GOAL_SEMANTICS = "current_typed_objective; neither inventory delta nor catalog text";
constexpr std::string_view NATIVE_EFFECT_SEMANTICS = "current_quest_objective_native_IsAchieved";
constexpr std::string_view CRAFT_PHASES[] = {"craft.open",           "craft.category", "craft.recipe",     "craft.supply_cleanup",
                                             "craft.submit",         "craft.result.probe", "craft.result.ack"};
constexpr std::string_view LIFE_SCOPE[] = {"quest_id", "instance_id", "accept_time", "process_started_at"};

json result(std::string_view status, const json& node, const json& binding, const json& missing) {
    return {{"status", status}, {"node", node}, {"binding", binding}, {"missing", missing}};
}

bool same_text(const json& a, const json& b, std::string_view key) {
    return is_present(a, key) && value_text(value_of(a, key)) == value_text(value_of(b, key));
}

bool same_node_objective(const json& record, const json& node) {
    return same_text(record, node, "quest_id") && same_text(record, node, "step_id") && same_text(record, node, "objective_index");
}

bool dedicated(std::string_view operation) { return std::find(std::begin(DEDICATED), std::end(DEDICATED), operation) != std::end(DEDICATED); }

json reconciled(const json& node, const json& previous, std::string_view status, bool processing) {
    json out = node;
    out["op"] = value_of(previous, "dispatch_op");
    out["definition_op"] = value_of(previous, "definition_op");
    out["runtime_operation_binding"] = previous;
    if (processing) out["operation_reconciliation"] = "owned_processing_termination";
    return result(status, out, previous, json::array());
}

// The stored binding still names this node's occurrence of this session.
bool stored_owner(const std::filesystem::path& data_root, const json& previous, const json& node, const json& snapshot) {
    return flag_is_true(previous, "confirmed") && same_node_objective(previous, node) && same_text(previous, snapshot, "session_id") &&
           same_text(previous, snapshot, "character_id") &&
           objective_binding::current_source_version(data_root, value_of(previous, "source_version"));
}

std::optional<json> life_reconciliation(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                        const json& previous, const ReconciliationHooks& hooks, base::Clock& clock) {
    const json& read = value_of(snapshot, "quest_state_read");
    if (value_of(read, "ok") == json(false)) return std::nullopt;
    const json& current = is_present(read, "current_quest") ? value_of(read, "current_quest") : value_of(snapshot, "current_quest");
    if (!flag_is_true(current, "confirmed") || !text_is(current, "source", objective_binding::CURRENT_QUEST_SOURCE) ||
        !evidence::fresh(current, snapshot, clock)) {
        return std::nullopt;
    }
    if (!stored_owner(data_root, previous, node, snapshot)) return std::nullopt;
    for (const std::string_view key : LIFE_SCOPE) {
        if (!is_set(previous, key) || value_text(value_of(previous, key)) != value_text(value_of(current, key))) return std::nullopt;
    }
    const std::string dispatch = text_field(previous, "dispatch_op").value_or("");
    const std::string phase = text_field(receipt, "phase").value_or("");
    const json& child = value_of(receipt, "child_receipt");
    std::optional<json> answer;
    if ((dispatch == "life.alter" || dispatch == "inventory.hold") && hooks.processing_termination) {
        const json& owning = phase == "alter.pointer_probe" && text_is(child, "processing_stage", "collect")
                                 ? value_of(value_of(child, "before_probe_pending"), "planner_receipt")
                                 : receipt;
        if (hooks.processing_termination(node, snapshot, owning)) answer = reconciled(node, previous, "reconciling_processing_termination", true);
    }
    if (phase == "alter.cleanup" && (dispatch == "life.alter" || dispatch == "inventory.hold") && flag_is_true(child, "goal_native")) {
        const json& effect = value_of(child, "goal_effect");
        bool same = flag_is_true(effect, "confirmed") && flag_is_true(effect, "complete") && text_is(effect, "semantics", NATIVE_EFFECT_SEMANTICS);
        for (const std::string_view key : OWNER) same = same && value_of(effect, key) == value_of(previous, key);
        if (same) answer = reconciled(node, previous, "reconciling_processing_cleanup", false);
    }
    if ((phase == "gather.native_activity" || phase == "gather.stop") && (dispatch == "life.gather" || dispatch == "inventory.hold") &&
        hooks.step_termination) {
        json scoped = child;
        for (const char* key : {"quest_id", "instance_id", "accept_time", "process_started_at", "step_id"}) scoped["goal_scope"][key] = value_of(previous, key);
        if (hooks.step_termination(node, snapshot, scoped)) answer = reconciled(node, previous, "reconciling_terminated_gather", false);
    }
    return answer;
}

std::optional<json> craft_reconciliation(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt,
                                         const json& previous, const ReconciliationHooks& hooks) {
    const std::string phase = text_field(receipt, "phase").value_or("");
    if (std::find(std::begin(CRAFT_PHASES), std::end(CRAFT_PHASES), phase) == std::end(CRAFT_PHASES) || !hooks.step_termination) return std::nullopt;
    const json& original = value_of(value_of(value_of(value_of(receipt, "child_receipt"), "supply_cleanup"), "original_pending"), "planner_receipt");
    const json& owning = original.is_object() ? original : receipt;
    const json& owning_child = value_of(owning, "child_receipt");
    const json& scope = is_present(owning_child, "goal_scope") ? value_of(owning_child, "goal_scope") : value_of(owning, "goal_scope");
    const std::string dispatch = text_field(previous, "dispatch_op").value_or("");
    if (dispatch != "life.craft" && dispatch != "inventory.hold") return std::nullopt;
    if (!stored_owner(data_root, previous, node, snapshot)) return std::nullopt;
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"}) {
        if (!is_set(scope, key) || value_text(value_of(scope, key)) != value_text(value_of(previous, key))) return std::nullopt;
    }
    json child = owning_child;
    child["goal_scope"] = scope;
    if (!hooks.step_termination(node, snapshot, child)) return std::nullopt;
    return reconciled(node, previous, "reconciling_terminated_craft", false);
}

}  // namespace

json bind_operation(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const ReconciliationHooks& hooks,
                    base::Clock& clock) {
    if (!is_present(node, "objective_index") || is_present(value_of(node, "params"), "material_requirement")) {
        return result("not_applicable", node, nullptr, json::array());
    }
    std::vector<const json*> candidates;
    for (const json& row : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (same_node_objective(row, node)) candidates.push_back(&row);
    }
    if (candidates.empty()) {
        const json& stored = receipt.is_object() ? receipt : value_of(value_of(snapshot, "pending_input"), "planner_receipt");
        const json& previous = value_of(stored, "operation_binding");
        if (previous.is_object()) {
            if (auto life = life_reconciliation(data_root, node, snapshot, stored, previous, hooks, clock)) return *life;
            if (auto craft = craft_reconciliation(data_root, node, snapshot, stored, previous, hooks)) return *craft;
        }
        return result("unavailable", node, nullptr, {"current_typed_operation_not_observed"});
    }
    if (candidates.size() > 1) return result("invalid", node, nullptr, {"current_typed_operation_ambiguous"});
    const json& program = *candidates.front();
    if (!flag_is_true(program, "owner_verified") || !objective_binding::current_objective_occurrence(program, snapshot, node, nullptr, clock) ||
        !objective_binding::current_source_version(data_root, value_of(program, "source_version"))) {
        return result("invalid", node, nullptr, {"current_typed_operation_occurrence_or_source"});
    }
    const json& data = value_of(program, "data");
    const auto schema = quest_program::load_schema(data_root);
    const json& type = value_of(data, "type");
    const json* klass = type.is_string() ? schema->class_named(type.get_ref<const std::string&>()) : nullptr;
    const std::string short_name = klass != nullptr ? text_field(*klass, "name").value_or("") : std::string();
    if (klass == nullptr || !short_name.ends_with("QuestObjectiveData") || quest_program::SourceSchema::type_getter(*klass) == nullptr ||
        !flag_is_true(data, "available") || !quest_program::discriminant_matches(data, *klass)) {
        return result("invalid", node, nullptr, {"current_typed_operation_discriminant"});
    }
    const std::string operation(quest_program::operation_of(short_name));
    const bool routed = dedicated(operation);
    const json expected = {{"quest_id", value_of(node, "quest_id")}, {"step_id", value_of(node, "step_id")}, {"objective_index", value_of(node, "objective_index")}};
    const json normalised = normalize_objective_operands(data_root, program, expected);

    json binding = json::object();
    for (const std::string_view key : OWNER) binding[std::string(key)] = value_of(program, key);
    binding.update(json{{"confirmed", true},
                        {"source", value_of(program, "source")},
                        {"observed_at", value_of(program, "observed_at")},
                        {"source_version", value_of(program, "source_version")},
                        {"data_type", type},
                        {"discriminant", value_of(data, "discriminant")},
                        {"operands", value_of(data, "values")},
                        {"operand_missing", value_of(data, "missing")},
                        {"definition_op", is_present(node, "definition_op") ? value_of(node, "definition_op") : value_of(node, "op")},
                        {"operation", operation},
                        {"dispatch_op", routed ? operation : "objective.unresolved"},
                        {"route_kind", routed ? "dedicated_provider" : "native_program_only"},
                        {"goal_semantics", GOAL_SEMANTICS},
                        {"native_autoplay_readiness_inferred", false},
                        {"normalized_operands", normalised}});

    json rewritten = node;
    rewritten["op"] = binding["dispatch_op"];
    rewritten["definition_op"] = binding["definition_op"];
    rewritten["runtime_operation_binding"] = binding;
    json& params = rewritten["params"];
    if (!params.is_object()) params = json::object();
    params["typed_operands"] = normalised;
    const std::string status = text_field(normalised, "status").value_or("");
    if (status == "supported" || status == "partial") {
        json compiled = json::array();
        if (value_of(params, "targets").is_array()) {
            compiled = params["targets"];
        } else if (value_of(value_of(params, "objective"), "targets").is_array()) {
            compiled = params["objective"]["targets"];
        }
        params["definition_targets"] = compiled;
        params["targets"] = json::array();
        const json& npc = value_of(value_of(normalised, "operands"), "npc");
        const auto id = base::integer_value(value_of(npc, "id"));
        if (flag_is_true(normalised, "ready") && text_is(npc, "table_domain", "NPCSheet") && id) {
            json scope = json::object();
            for (const std::string_view key : OWNER) scope[std::string(key)] = value_of(program, key);
            params["targets"] = json::array({{{"kind", "npc"},
                                              // An NPC sheet id is unsigned 32-bit; a wider read keeps its low bits.
                                              {"table_data", {{"raw_id", static_cast<std::uint32_t>(static_cast<std::uint64_t>(*id))}}},
                                              {"identity_resolution",
                                               {{"source_ref",
                                                 {{"source", value_of(program, "source")},
                                                  {"source_version", value_of(program, "source_version")},
                                                  {"observed_at", value_of(program, "observed_at")},
                                                  {"operand", npc},
                                                  {"scope", scope}}}}},
                                              {"target_evidence_kind", "current_owned_typed_NPC_operand_not_display_text"}}});
        }
    }
    return result("bound", rewritten, binding, json::array());
}

bool same_operation(const json& previous, const json& current) {
    const std::optional<ObjectiveBinding> a = ObjectiveBinding::from_json(previous);
    const std::optional<ObjectiveBinding> b = ObjectiveBinding::from_json(current);
    return a && b && a->same_operation(*b);
}

void install(PlannerHooks& hooks, const std::filesystem::path& data_root, const ReconciliationHooks& reconciliation, base::Clock& clock) {
    hooks.bind_operation = [data_root, reconciliation, &clock](const json& node, const json& snapshot, const json& receipt) {
        return OperationBinding::from_json(bind_operation(data_root, node, snapshot, receipt, reconciliation, clock));
    };
    hooks.same_operation = [](const ObjectiveBinding& current, const json& stored) {
        const std::optional<ObjectiveBinding> previous = ObjectiveBinding::from_json(stored);
        return previous && previous->same_operation(current);
    };
}

}  // namespace torvek2::operation_binding
