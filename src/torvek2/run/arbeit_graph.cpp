#include "torvek2/run/arbeit_graph.hpp"

#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr std::string_view EXECUTION_POLICY =
    "Guarded operation selection by current objective program; never infer array-order game branches.";
constexpr std::string_view AUDIT_MEANING =
    "Representation and fail-closed integration audit, not proof that all game routes are executable.";
constexpr std::string_view STRUCTURAL_ASSET = "QDBL/QDBLPreloadData.sjon.bin";
constexpr std::string_view STRUCTURAL_NOTE = "catalog structural path; exact source pointer retained when available";

// A value of the catalog as it appears inside a node id.
std::string id_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

json member_or_null(const json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? json() : *it;
}

json list_or_empty(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_array() ? *it : json::array();
}

// The runtime action type an objective's typed descriptor names, or null.
json runtime_action_type(const json& objective) {
    const auto descriptor = objective.find("typed_descriptor");
    if (descriptor == objective.end() || !descriptor->is_object()) return json();
    return member_or_null(*descriptor, "runtime_action_type");
}

bool has_runtime_action_type(const json& objective) {
    const json type = runtime_action_type(objective);
    return !type.is_null() && !(type.is_string() && type.get_ref<const std::string&>().empty()) &&
           !(type.is_structured() && type.empty()) && !(type.is_boolean() && !type.get<bool>());
}


}  // namespace

std::string hint_operation(std::string_view kind) {
    static const std::map<std::string, std::string, std::less<>> operations = {
        {"hold", "inventory.hold"},
        {"deliver", "objective.deliver"},
        {"talk", "dialogue.talk"},
        {"report_to_npc", "dialogue.report"},
        {"move", "objective.move"},
        {"inspect", "objective.inspect"},
        {"inspect_or_interact", "objective.inspect"},
        {"craft", "life.craft"},
        {"alter", "life.alter"},
        {"dungeon_clear", "objective.dungeon_clear"},
        {"read_story", "objective.read_story"},
        {"gather", "life.gather"},
        {"unclassified", "objective.unresolved"},
    };
    const auto it = operations.find(kind);
    return it == operations.end() ? "objective.unresolved" : it->second;
}

json load_catalog(const std::filesystem::path& root) { return base::read_json_file_strict(root / CATALOG_FILE); }

std::string digest(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(value, style));
}

json compile_quest(const json& quest) {
    const json quest_id = member_or_null(quest, "id");
    const json title = member_or_null(quest, "title");
    const json sources = list_or_empty(quest, "sources");
    const std::string prefix = "q" + id_text(quest_id) + "/";
    json nodes = json::array();
    const auto add = [&](const std::string& local_id, const std::string& op, json params, json requires_,
                         json step_id = json(), json objective_index = json(), json own_refs = json::array()) {
        nodes.push_back({{"id", prefix + local_id},
                         {"op", op},
                         {"quest_id", quest_id},
                         {"quest_title", title},
                         {"step_id", std::move(step_id)},
                         {"objective_index", std::move(objective_index)},
                         {"params", std::move(params)},
                         {"source_refs", own_refs.empty() ? sources : own_refs},
                         {"requires", std::move(requires_)},
                         {"transition", "current_effect_required"}});
        return prefix + local_id;
    };

    add("context", "context.identify", {{"requires_field_hud", true}}, json::array());
    add("offer", "quest.offer",
        {{"name", member_or_null(quest, "name")},
         {"title", title},
         {"static_acceptance_candidate", member_or_null(quest, "acceptance_npc")},
         {"conditions", member_or_null(quest, "availability")}},
        {"current_offer_exact_identity", "current_eligibility", "current_giver"});
    add("giver", "move.target", {{"target_binding", "current_offer.giver"}, {"role", "acceptance"}},
        {"current_offer.giver", "current_map_transform"});
    add("accept", "dialogue.accept", {{"target_id", "dialogue.accept"}, {"binding", "current_offer"}},
        {"current_owned_npc", "exact_offered_quest", "current_condition_branch", "source_ui_parent"});
    add("accepted", "quest.accepted", json::object(), {"current_accepted_quest_proof"});

    json step_groups = json::array();
    std::int64_t objective_count = 0;
    bool complete_program = true;
    for (const json& step : list_or_empty(quest, "steps")) {
        const json step_id = member_or_null(step, "id");
        json members = json::array();
        const json objectives = list_or_empty(step, "objectives");
        for (std::size_t index = 0; index < objectives.size(); ++index) {
            const json& objective = objectives[index];
            const json kind_value = member_or_null(objective, "kind");
            const json hint = kind_value.is_null() ? json("unclassified") : kind_value;
            const std::string op = hint.is_string() ? hint_operation(hint.get<std::string>()) : "objective.unresolved";
            json source_ref = member_or_null(objective, "source_ref");
            if (source_ref.is_null()) {
                source_ref = {{"asset", STRUCTURAL_ASSET},
                              {"quest_id", quest_id},
                              {"step_id", step_id},
                              {"objective_index", index},
                              {"note", STRUCTURAL_NOTE}};
            }
            if (!has_runtime_action_type(objective)) complete_program = false;
            ++objective_count;
            members.push_back(add("step" + id_text(step_id) + "/objective" + std::to_string(index), op,
                                  {{"objective", objective},
                                   {"targets", list_or_empty(objective, "targets")},
                                   {"display_hint", hint},
                                   {"objective_counter_goal", member_or_null(objective, "goal")},
                                   {"runtime_semantics", runtime_action_type(objective)},
                                   {"semantic_status", "needs_current_typed_or_exact_objective_binding"}},
                                  {"current_active_objective", "exact_source_target_binding", "current_action_semantics"},
                                  step_id, index, json::array({source_ref})));
        }
        const std::string gate = add("step" + id_text(step_id) + "/effect", "quest.step_complete",
                                     {{"members", members}}, {"current_step_completion_or_transition"}, step_id);
        step_groups.push_back({{"step_id", step_id},
                               {"display_index", member_or_null(step, "index")},
                               {"members", members},
                               {"gate", gate},
                               {"precedence", "runtime_program_not_in_preload"},
                               {"branch_rule", nullptr}});
    }
    add("reward", "reward.claim", {{"target_id", "reward.confirm"}, {"reward_group", member_or_null(quest, "reward_group")}},
        {"exact_quest_reward_panel", "current_reward_branch", "source_ui_parent"});
    add("completion", "quest.completed", json::object(), {"owned_quest_completion_proof", "reward_receipt"});

    return {{"schema", GRAPH_SCHEMA},
            {"quest_id", quest_id},
            {"title", title},
            {"static_name", member_or_null(quest, "name")},
            {"source_fingerprint", digest(quest)},
            {"nodes", std::move(nodes)},
            {"step_groups", std::move(step_groups)},
            {"objective_count", objective_count},
            {"execution_policy", EXECUTION_POLICY},
            {"static_program_complete", complete_program},
            {"game_tested", false}};
}

json compile_all(const json& catalog) {
    const json quests = list_or_empty(catalog, "quests");
    std::set<std::string> ids;
    for (const json& quest : quests) {
        if (!ids.insert(member_or_null(quest, "id").dump()).second) {
            throw ValueRefusal(std::string(MSG_DUPLICATE_QUEST_IDS));
        }
    }
    json graphs = json::array();
    std::int64_t objectives = 0;
    for (const json& quest : quests) {
        graphs.push_back(compile_quest(quest));
        objectives += graphs.back()["objective_count"].get<std::int64_t>();
    }
    return {{"schema", GRAPHS_SCHEMA},
            {"source_fingerprint", digest(catalog)},
            {"denominator",
             {{"observed_definitions", graphs.size()},
              {"observed_objectives", objectives},
              {"fixed_total_assumption", false},
              {"unknown_server_program_branches", nullptr}}},
            {"graphs", std::move(graphs)}};
}

json audit(const json& bundle, const NodePlanner& planner) {
    json rows = json::array();
    json gaps = json::array();
    std::map<std::string, std::int64_t> op_counts;
    for (const json& graph : bundle.at("graphs")) {
        std::set<std::string> ids;
        std::int64_t objective_nodes = 0;
        for (const json& node : graph.at("nodes")) {
            if (!ids.insert(node.at("id").get<std::string>()).second) {
                throw ValueRefusal(std::string(MSG_DUPLICATE_NODE_ID));
            }
            if (!node.at("objective_index").is_null()) ++objective_nodes;
        }
        if (objective_nodes != graph.at("objective_count").get<std::int64_t>()) {
            throw ValueRefusal(std::string(MSG_OBJECTIVE_OMITTED));
        }
        for (const json& node : graph.at("nodes")) {
            if (node.at("source_refs").empty()) throw ValueRefusal(std::string(MSG_SOURCE_FREE_NODE));
        }
        for (const json& node : graph.at("nodes")) {
            const std::string op = node.at("op").get<std::string>();
            ++op_counts[op];
            json status;
            json reason;
            try {
                const json empty = json::object();
                const PlannerResult result = planner({node, empty, nullptr});
                status = member_or_null(result.record, "status");
                reason = member_or_null(result.record, "reason");
                if (reason.is_null()) reason = member_or_null(result.record, "wait_reason");
            } catch (const std::exception& e) {
                status = "integration_error";
                reason = exception_kind(e) + ": " + e.what();
            }
            json row = {{"quest_id", graph.at("quest_id")},
                        {"node_id", node.at("id")},
                        {"op", op},
                        {"empty_observation_result", status},
                        {"reason", reason},
                        {"source_refs_present", !node.at("source_refs").empty()},
                        {"game_verified", false}};
            if (status == "action" || status == "complete" || status == "integration_error") gaps.push_back(row);
            rows.push_back(std::move(row));
        }
    }
    return {{"denominator", bundle.at("denominator")},
            {"compiled_graphs", bundle.at("graphs").size()},
            {"operator_node_counts", op_counts},
            {"nodes", std::move(rows)},
            {"unsafe_or_unhandled_empty_frame_results", gaps},
            {"all_definition_representation_passed", gaps.empty()},
            {"live_test_ready", false},
            {"meaning", AUDIT_MEANING}};
}

}  // namespace torvek2
