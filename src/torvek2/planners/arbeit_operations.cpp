#include "torvek2/planners/arbeit_operations.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/ui_effects.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

bool empty_value(const json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_structured() && v.empty()) ||
           (v.is_boolean() && !v.get<bool>());
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

json names(std::initializer_list<std::string_view> list) {
    json out = json::array();
    for (const auto name : list) out.push_back(name);
    return out;
}

json required_names(std::string_view op) {
    json out = json::array();
    if (const OperationRow* row = operation_row(op)) {
        for (const auto name : row->required) out.push_back(name);
    }
    return out;
}

// Non-finite numbers as their text, so any value can be digested.
json finite_copy(const json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return value;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) out.push_back(finite_copy(item));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) out[key] = finite_copy(item);
        return out;
    }
    return value;
}

// SHA-256 of the compact form with non-ASCII escaped (the receipt
// fingerprint a probe wait record carries).
std::string compact_digest(const json& value) { return base::sha256_hex(base::dump_canonical(value)); }

struct Dispatch {
    const json& node;
    const json& snapshot;
    // The snapshot's sections as the executor read them (null for none).
    const SnapshotSections* sections;
    const json& receipt;
    const PlannerHooks& hooks;
    base::Clock& clock;
    std::string key;
    std::string op;
    std::string phase;
    json effect;

    json wait(std::string_view reason, const json& missing, const json& extra = json::object()) const {
        return waiting_result(node, reason, missing, receipt, extra);
    }
    bool fresh(const json& record) const { return evidence::fresh(record, snapshot, clock); }
    bool acceptance_move() const { return op == "move.target" && value_of(value_of(node, "params"), "role") == "acceptance"; }
    std::optional<PlannerResult> answer(int step) const {
        const auto it = hooks.steps.find(step);
        if (it == hooks.steps.end() || !it->second) return std::nullopt;
        return it->second(node, PlanSnapshot(snapshot, sections), receipt, effect);
    }
    // The step's record as the dispatch answers it.
    std::optional<json> hook(int step) const { return record_of(answer(step)); }
    std::optional<json> route(std::string_view name, const json& given_effect) const {
        const auto it = hooks.routes.find(name);
        if (it == hooks.routes.end() || !it->second) return std::nullopt;
        return record_of(it->second(node, PlanSnapshot(snapshot, sections), receipt, given_effect));
    }
    std::vector<json> idle() const { return hooks.gather_idle ? hooks.gather_idle(snapshot, receipt) : std::vector<json>(); }
    static std::optional<json> record_of(std::optional<PlannerResult> result) {
        if (!result) return std::nullopt;
        return std::move(result->record);
    }
};

using Step = std::optional<json> (*)(Dispatch&);

bool alter_phase(std::string_view phase) { return starts_with(phase, "alter."); }

std::optional<json> route_hold(Dispatch& d, json result);

// A table: the dispatch's steps in their order, a row each (its number and
// its check; nothing lets the next row decide).
const std::vector<std::pair<int, Step>>& dispatch_steps() {
    static const std::vector<std::pair<int, Step>> steps = {
        {1, [](Dispatch& d) -> std::optional<json> {
             if (operation_row(d.op)) return std::nullopt;
             return d.wait("unknown_operation", names({"registered_operation"}));
         }},
        {2, [](Dispatch& d) -> std::optional<json> {
             for (const json& listed : proofs(d.snapshot, "conflicting_action_nodes")) {
                 if (listed.is_string() && listed.get<std::string>() == d.key) {
                     return d.wait("conflicting_current_source_proposals", names({"unique_current_action_for_same_goal"}));
                 }
             }
             return std::nullopt;
         }},
        {3, [](Dispatch& d) -> std::optional<json> {
             if (d.receipt.is_null()) return std::nullopt;
             if (value_of(d.receipt, "node_id") != d.key || value_of(d.receipt, "session_id") != value_of(d.snapshot, "session_id") ||
                 value_of(d.receipt, "character_id") != value_of(d.snapshot, "character_id")) {
                 return d.wait("pending_receipt_owner_changed", names({"original_receipt_owner_reconciliation"}));
             }
             return std::nullopt;
         }},
        {4, [](Dispatch& d) -> std::optional<json> {
             if (!d.acceptance_move() || d.receipt.is_null()) return std::nullopt;
             if (starts_with(d.phase, "map_quest_card.") || starts_with(d.phase, "acceptance_movement.") ||
                 d.phase == "quest_autoplay.quest_map_open_sent") {
                 return d.hook(4);
             }
             return std::nullopt;
         }},
        {5, [](Dispatch& d) -> std::optional<json> {
             if (d.op == "dialogue.accept" && starts_with(d.phase, "map_quest_card.")) return d.hook(5);
             return std::nullopt;
         }},
        {6, [](Dispatch& d) -> std::optional<json> {
             if (!text_is(d.node, "operation_reconciliation", "owned_processing_termination")) return std::nullopt;
             if (auto result = d.hook(6)) return result;
             return d.wait("terminated_processing_owned_work_cleanup_pending", names({"owned_completed_work_before_collection"}));
         }},
        {7, [](Dispatch& d) -> std::optional<json> {
             if (flag_is_true(value_of(d.snapshot, "native_life"), "cleanup_only")) return d.hook(7);
             return std::nullopt;
         }},
        {8, [](Dispatch& d) -> std::optional<json> {
             std::optional<ObjectiveEffect> found = d.hooks.objective_effect ? d.hooks.objective_effect(d.node, d.snapshot, d.receipt) : std::nullopt;
             d.effect = found ? std::move(*found->row) : state_effect(d.node, d.snapshot, d.clock);
             return std::nullopt;
         }},
        {9, [](Dispatch& d) -> std::optional<json> {
             if ((d.op == "inventory.hold" || d.op == "life.craft") && starts_with(d.phase, "craft.")) return d.hook(9);
             return std::nullopt;
         }},
        {10, [](Dispatch& d) -> std::optional<json> {
             if (d.phase == "alter.pointer_probe") return d.hook(10);
             return std::nullopt;
         }},
        {11, [](Dispatch& d) -> std::optional<json> {
             if (d.phase == "alter.collect" || d.phase == "alter.cleanup" ||
                 (!d.effect.is_null() && d.phase == "alter.collection_received")) {
                 return d.hook(11);
             }
             return std::nullopt;
         }},
        {12, [](Dispatch& d) -> std::optional<json> {
             if (!d.effect.is_null() && d.phase == "alter.recipe_detail") return d.hook(12);
             return std::nullopt;
         }},
        {13, [](Dispatch& d) -> std::optional<json> {
             if (!d.effect.is_null() && alter_phase(d.phase)) return d.hook(13);
             return std::nullopt;
         }},
        {14, [](Dispatch& d) -> std::optional<json> {
             if (d.effect.is_null() || (d.phase != "gather.native_activity" && d.phase != "gather.stop")) return std::nullopt;
             // Two idle observations of the owned gathering end it: the
             // effect then completes the node (step 15).
             if (!d.idle().empty()) return std::nullopt;
             if (auto result = d.answer(14); result && result->status == PlanStatus::action) return std::move(result->record);
             return d.wait("gather_goal_reached_owned_activity_not_ended",
                           names({"owned_native_stop_or_two_distinct_idle_observations"}));
         }},
        {15, [](Dispatch& d) -> std::optional<json> {
             if (d.effect.is_null()) return std::nullopt;
             if (starts_with(d.phase, "craft.")) return d.route("craft_boundary", d.effect);
             return complete_result(d.node, d.effect, d.receipt);
         }},
        {16, [](Dispatch& d) -> std::optional<json> {
             if (!d.acceptance_move()) return std::nullopt;
             const json& requested = value_of(value_of(d.receipt, "child_receipt"), "requested_objective");
             std::vector<json> rows;
             for (const json& row : proofs(d.snapshot, "interaction_ready")) {
                 if (!d.fresh(row) || !scope(row, d.node) || value_of(row, "node_id") != value_of(d.node, "id") ||
                     !text_is(row, "kind", "owned_accept_dialogue") || !flag_is_true(row, "confirmed") ||
                     value_of(row, "instance_id").is_null() || value_of(row, "npc_id").is_null()) {
                     continue;
                 }
                 if (!requested.is_null() && value_of(row, "instance_id") != value_of(requested, "instance_id")) continue;
                 rows.push_back(row);
             }
             if (rows.size() != 1) return std::nullopt;
             json result = complete_result(d.node, rows.front(), d.receipt);
             result["reason"] = "acceptance_dialogue_opened_not_quest_accepted";
             return result;
         }},
        {17, [](Dispatch& d) -> std::optional<json> {
             if (d.op != "context.identify") return std::nullopt;
             const json& identity = value_of(d.snapshot, "identity");
             const json& hud = value_of(d.snapshot, "field_hud");
             if (d.fresh(identity) && d.fresh(hud) && flag_is_true(identity, "confirmed") && flag_is_true(hud, "confirmed")) {
                 return complete_result(d.node, json{{"identity", identity}, {"field_hud", hud}}, d.receipt);
             }
             return d.wait("current_character_or_hud_unconfirmed", required_names(d.op));
         }},
        {18, [](Dispatch& d) -> std::optional<json> {
             if (d.op != "quest.offer") return std::nullopt;
             std::vector<json> offers;
             for (const json& offer : proofs(d.snapshot, "offers")) {
                 if (d.fresh(offer) && scope(offer, d.node) && flag_is_true(offer, "available_candidate") &&
                     flag_is_true(offer, "eligibility_verified") && flag_is_true(offer, "conditions_met") &&
                     has_text(offer, "giver_source") && value_of(offer, "giver").is_object() &&
                     !value_of(value_of(offer, "giver"), "npc_id").is_null()) {
                     offers.push_back(offer);
                 }
             }
             if (offers.size() != 1) return std::nullopt;
             return complete_result(d.node, offers.front(), d.receipt);
         }},
        {19, [](Dispatch& d) -> std::optional<json> {
             if (d.op != "inventory.hold" || !d.hooks.hold_planner) return std::nullopt;
             return route_hold(d, d.hooks.hold_planner(d.node, d.snapshot, d.receipt).record);
         }},
        {20, [](Dispatch& d) -> std::optional<json> {
             const json& life = value_of(d.snapshot, "native_life");
             if (d.op == "life.gather" && flag_is_true(life, "confirmed") &&
                 flag_is_true(value_of(life, "objective_binding"), "ready") &&
                 (d.receipt.is_null() || starts_with(d.phase, "gather."))) {
                 return d.hook(20);
             }
             return std::nullopt;
         }},
        {21, [](Dispatch& d) -> std::optional<json> {
             if (!value_of(value_of(d.snapshot, "action_proposals"), d.key).is_null()) return std::nullopt;
             if (d.acceptance_move()) return d.hook(21);
             if (!value_of(d.node, "objective_index").is_null() && d.op != "life.alter" && d.op != "life.craft") return d.hook(21);
             return std::nullopt;
         }},
        {22, [](Dispatch& d) -> std::optional<json> {
             if ((d.op == "move.target" || d.op == "objective.move") && is_present(d.snapshot, "map")) return d.hook(22);
             return std::nullopt;
         }},
        {23, [](Dispatch& d) -> std::optional<json> {
             if (d.op == "life.gather" && is_present(d.snapshot, "native_life")) return d.hook(23);
             return std::nullopt;
         }},
        {24, [](Dispatch& d) -> std::optional<json> {
             if (d.op == "life.alter" && is_present(d.snapshot, "native_processing")) return d.hook(24);
             return std::nullopt;
         }},
        {25, [](Dispatch& d) -> std::optional<json> {
             if (d.op == "life.craft" && is_present(d.snapshot, "crafting")) return d.hook(25);
             return std::nullopt;
         }},
        {26, [](Dispatch& d) -> std::optional<json> {
             if (d.op == "dialogue.accept") return d.hook(26);
             return std::nullopt;
         }},
        {27, [](Dispatch& d) -> std::optional<json> { return d.hook(27); }},
        {28, [](Dispatch& d) -> std::optional<json> { return bridge_proposal(d.node, d.snapshot, d.receipt, d.hooks, d.clock); }},
        {29, [](Dispatch& d) -> std::optional<json> {
             if (d.receipt.is_null() || text_is(d.receipt, "dispatch_state", "not_sent")) return std::nullopt;
             return d.wait("pending_input_effect_unconfirmed", names({"fresh_effect_or_explicit_not_sent"}));
         }},
        {30, [](Dispatch& d) -> std::optional<json> {
             json missing = required_names(d.op);
             const json requirements = objective_requirements(d.node);
             for (const json& name : value_of(requirements, "missing_definition")) missing.push_back(name);
             json descriptors = json::array();
             for (const json& row : proofs(d.snapshot, "runtime_descriptors")) {
                 if (d.fresh(row) && scope(row, d.node, true)) descriptors.push_back(row);
             }
             const bool any = !descriptors.empty();
             return d.wait("current_operation_evidence_unavailable", missing,
                           {{"support", d.hooks.support ? *d.hooks.support(d.node).record : json()},
                            {"current_runtime_descriptors", std::move(descriptors)},
                            {"descriptor_dispatch_implemented", any ? json(false) : json()}});
         }},
    };
    return steps;
}

// Step 19: the hold planner's answer routed on.
std::optional<json> route_hold(Dispatch& d, json result) {
    const std::string status = required_text(result, "status");
    const std::string reason = required_text(result, "reason");
    if (status == "complete") {
        const json& evidence = value_of(result, "effect_evidence");
        const json first = evidence.is_array() && !evidence.empty() ? evidence[0] : json();
        if (d.phase == "alter.collect" || d.phase == "alter.cleanup" || d.phase == "alter.collection_received") {
            return d.route("hold.alter_collect", first);
        }
        if (d.phase == "alter.recipe_detail") return d.route("hold.alter_detail", first);
        if (alter_phase(d.phase)) return d.route("hold.alter_navigation", first);
        if (starts_with(d.phase, "craft.")) return d.route("hold.craft", first);
        if (d.phase == "gather.native_activity" || d.phase == "gather.stop") {
            if (std::vector<json> idle = d.idle(); !idle.empty()) {
                for (json& row : idle) result["effect_evidence"].push_back(std::move(row));
                return result;
            }
            if (auto stop = d.route("hold.gather_stop", first)) return stop;
            return d.wait("gather_inventory_reached_owned_activity_not_ended",
                          names({"owned_native_stop_or_two_distinct_idle_observations"}));
        }
        return result;
    }
    if (reason != "inventory_shortage") return result;
    if (auto bridged = bridge_proposal(d.node, d.snapshot, d.receipt, d.hooks, d.clock);
        bridged && text_is(*bridged, "status", "action")) {
        (*bridged)["supply"] = {{"shortage", value_of(result, "shortage")},
                                {"item", value_of(result, "item")},
                                {"supply_candidates", value_of(result, "supply_candidates")}};
        return bridged;
    }
    if (flag_is_true(value_of(d.snapshot, "native_processing"), "confirmed") && (d.receipt.is_null() || alter_phase(d.phase))) {
        if (auto r = d.route("hold.processing", result)) return r;
    } else if (flag_is_true(value_of(d.snapshot, "crafting"), "confirmed") &&
               (d.receipt.is_null() || starts_with(d.phase, "craft."))) {
        if (auto r = d.route("hold.crafting", result)) return r;
    } else if (is_present(d.snapshot, "native_life")) {
        if (auto r = d.route("hold.gather", result)) return r;
    }
    return result;
}

// The probe progress record of a direct request is the one the receipt's
// pending probe left behind, unchanged.
bool probe_progress_valid(const json& progress, const json& snapshot, const json& receipt, base::Clock& clock) {
    try {
        if (!text_is(progress, "kind", "direct_dialogue_probe_cache_pending") || !flag_is_true(progress, "confirmed")) return false;
        if (!evidence::fresh(progress, snapshot, clock)) return false;
        if (progress.at("input_effect_confirmed") != false || progress.at("quest_effect_owner_verified") != false) return false;
        const json& binding = receipt.at("request_binding");
        if (progress.at("request_identity") != request_identity(binding)) return false;
        if (progress.at("source_revision") != binding.at("source_revision")) return false;
        const json& pending = snapshot.at("pending_input");
        if (progress.at("receipt_fingerprint") != compact_digest(pending.at("planner_receipt"))) return false;
        if (progress.at("operation_id") != pending.at("operation_id")) return false;
        const json& rows = pending.at("input_receipt").at("receipts");
        if (!rows.is_array() || rows.size() != 1) return false;
        if (progress.at("probe_operation_id") != rows[0].at("operation_id")) return false;
        if (progress.at("input_epoch") != snapshot.at("input_owner").at("epoch")) return false;
        for (const char* key : {"node_id", "quest_id", "session_id", "character_id"}) {
            if (progress.at(key) != receipt.at(key)) return false;
        }
        return progress.at("process_started_at") == snapshot.at("process_started_at");
    } catch (const std::exception&) {
        return false;
    }
}

// The entry for a receipt of a direct dialogue request.
json plan_direct_request(const json& node, const json& snapshot, const json& receipt, const PlannerHooks& hooks,
                         base::Clock& clock) {
    const std::string key = node_key(node);
    const json& pending = value_of(snapshot, "pending_input");
    const json pending_binding = pending.is_object() ? value_of(required_object(pending, "planner_receipt"), "request_binding") : json();
    if (value_of(receipt, "session_id") != value_of(snapshot, "session_id") ||
        value_of(receipt, "character_id") != value_of(snapshot, "character_id") || value_of(receipt, "node_id") != key ||
        pending_binding != value_of(receipt, "request_binding")) {
        return waiting_result(node, "direct_dialogue_pending_receipt_owner_changed", names({"original_owned_request_receipt"}),
                              receipt, json::object());
    }
    const DialogueReconciliation reconciliation =
        hooks.reconcile_direct_dialogue_request
            ? hooks.reconcile_direct_dialogue_request(node, snapshot, receipt)
            : DialogueReconciliation::of({{"status", "pending"}, {"reason", "direct_dialogue_request_reconciliation_unavailable"}});
    const std::string& status = reconciliation.status;
    if (status == "effect_observed") {
        const json& effect = reconciliation.effect_evidence;
        json result = complete_result(node, effect, receipt);
        result["direct_request_reconciliation"] = reconciliation.record;
        if (text_is(effect, "state", "step_complete")) {
            result["individual_objective_success_verified"] = false;
            result["not_objective_success"] = true;
            result["completion_basis"] = "original native quest step terminated after direct request";
        }
        return result;
    }
    if (status == "probe_only") {
        if (auto bridged = bridge_proposal(node, snapshot, receipt, hooks, clock)) return *bridged;
        json progress = value_of(snapshot, "direct_dialogue_probe_progress");
        if (progress.is_null()) progress = value_of(value_of(snapshot, "current_ui"), "direct_dialogue_probe_progress");
        if (probe_progress_valid(progress, snapshot, receipt, clock)) {
            return waiting_result(node, "direct_dialogue_owned_probe_cache_pending", names({"later_owned_pointer_cache"}), receipt,
                                  {{"wait_contract", effect_wait_contract(receipt, "direct_dialogue_request")},
                                   {"intermediate_observation", progress}});
        }
    }
    const std::string reason = reconciliation.reason.value_or("direct_dialogue_request_unreconciled");
    json extra = {{"direct_request_reconciliation", reconciliation.record}};
    if (status == "pending" && reason == "direct_dialogue_request_awaiting_exact_typed_goal_effect") {
        extra["wait_contract"] = effect_wait_contract(receipt, "direct_dialogue_request");
    }
    return waiting_result(node, reason, names({"later_exact_typed_goal_effect"}), receipt, extra);
}

// The goal scope of the current confirmed quest in scope of the node.
json current_goal_scope(const json& node, const json& snapshot, base::Clock& clock) {
    json quest = value_of(snapshot, "current_quest");
    if (quest.is_null()) quest = value_of(value_of(snapshot, "quest_state_read"), "current_quest");
    if (!evidence::fresh(quest, snapshot, clock) || !flag_is_true(quest, "confirmed") || !scope(quest, node)) return json();
    json out = json::object();
    for (const char* k : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "process_started_at"}) {
        out[k] = value_of(quest, k);
    }
    return out;
}

}  // namespace

const std::vector<OperationRow>& operation_table() {
    static const std::vector<OperationRow> rows = {
        {"context.identify", "identity", {"current_character_identity", "current_field_hud"}},
        {"quest.offer", "offer", {"current_exact_offer", "current_acceptance_conditions"}},
        {"move.target", "movement", {"current_map_target", "current_map_pose", "arrival_evidence"}},
        {"dialogue.accept", "dialogue", {"current_quest_npc", "current_accept_form", "accept_effect"}},
        {"quest.accepted", "state", {"current_accepted_quest"}},
        {"inventory.hold", "inventory", {"fresh_exact_bag_item", "locked_and_reserved_quantity"}},
        {"objective.deliver", "delivery", {"current_npc", "current_submission_form", "exact_item_quantity", "objective_effect"}},
        {"dialogue.talk", "dialogue", {"current_npc", "current_dialogue_branch", "objective_effect"}},
        {"dialogue.report", "dialogue", {"current_npc", "current_report_branch", "objective_effect"}},
        {"objective.move", "movement", {"current_map_target", "current_map_pose", "objective_effect"}},
        {"objective.inspect", "interaction", {"typed_interaction_target", "current_interaction_branch", "objective_effect"}},
        {"life.craft", "craft", {"exact_current_recipe", "current_materials", "current_craft_form", "objective_effect"}},
        {"life.alter",
         "alter",
         {"exact_current_recipe", "current_facility_slots", "current_materials", "owned_work_receipt", "objective_effect"}},
        {"objective.dungeon_clear",
         "dungeon",
         {"typed_dungeon_identity", "current_entry_conditions", "same_instance_clear", "objective_effect"}},
        {"objective.read_story", "story", {"typed_story_identity", "current_story_form", "objective_effect"}},
        {"objective.use_quest_item",
         "quest_item",
         {"typed_quest_fake_item_identity", "current_exact_item_card", "objective_effect"}},
        {"life.gather",
         "gather",
         {"typed_gatherable_identity", "current_unlock_conditions", "current_native_life_state", "objective_effect"}},
        {"objective.unresolved", "unresolved", {"typed_objective_program", "current_objective_branch", "objective_effect"}},
        {"quest.step_complete", "state", {"current_exact_step_completion"}},
        {"reward.claim", "reward", {"current_exact_quest_reward", "current_reward_form", "completion_effect"}},
        {"quest.completed", "state", {"current_exact_quest_completion"}},
    };
    return rows;
}

const OperationRow* operation_row(std::string_view op) {
    for (const OperationRow& row : operation_table()) {
        if (row.op == op) return &row;
    }
    return nullptr;
}

std::string node_key(const json& node) {
    if (has_text(node, "id")) return node["id"].get<std::string>();
    std::string key;
    for (const char* k : {"quest_id", "step_id", "objective_index", "op"}) {
        if (!key.empty() || k != std::string_view("quest_id")) key += ":";
        const json& v = value_of(node, k);
        if (!v.is_null()) key += value_text(v);
    }
    return key;
}

json proofs(const json& snapshot, std::string_view key) {
    const json& value = value_of(snapshot, key);
    if (value.is_array()) return value;
    json out = json::array();
    if (value.is_object()) {
        for (const auto& [name, item] : value.items()) out.push_back(item);
    }
    return out;
}

json waiting_result(const json& node, std::string_view reason, const json& missing, const json& receipt, const json& extra) {
    json result = {{"status", "waiting"},
                   {"reason", reason},
                   {"wait_reason", reason},
                   {"missing", missing.is_array() ? missing : json::array()},
                   {"action", nullptr},
                   {"proposal", nullptr},
                   {"effect_evidence", json::array()},
                   {"next_receipt", receipt},
                   {"operation", node_key(node)},
                   {"sent_to_game", false}};
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) {
            if (!result.contains(key)) result[key] = value;
        }
    }
    return result;
}

json complete_result(const json& node, const json& evidence, const json& receipt) {
    return {{"status", "complete"},
            {"reason", "current_scoped_effect_confirmed"},
            {"missing", json::array()},
            {"action", nullptr},
            {"proposal", nullptr},
            {"effect_evidence", json::array({evidence})},
            {"next_receipt", receipt},
            {"operation", node_key(node)},
            {"sent_to_game", false}};
}

json state_effect(const json& node, const json& snapshot, base::Clock& clock) {
    const std::string op = text_field(node, "op").value_or("");
    std::string_view expected;
    if (op == "quest.accepted" || op == "dialogue.accept") expected = "accepted";
    else if (op == "quest.step_complete") expected = "step_complete";
    else if (op == "reward.claim" || op == "quest.completed") expected = "completed";
    else return json();
    std::vector<json> found;
    for (const json& proof : proofs(snapshot, "state_proofs")) {
        if (!evidence::fresh(proof, snapshot, clock) || !scope(proof, node) || !text_is(proof, "state", expected) ||
            !flag_is_true(proof, "confirmed")) {
            continue;
        }
        const std::string basis = text_field(proof, "basis").value_or("");
        if (basis == "absence" || basis == "button_click" || basis == "inventory_delta" || basis == "synthetic") continue;
        found.push_back(proof);
    }
    return found.size() == 1 ? found.front() : json();
}

json objective_requirements(const json& node) {
    const std::string op = text_field(node, "op").value_or("");
    const json& params = value_of(node, "params");
    json targets = value_of(params, "targets");
    if (targets.is_null()) targets = value_of(value_of(params, "objective"), "targets");
    const auto has_kind = [&](std::string_view kind) {
        if (!targets.is_array()) return false;
        return std::any_of(targets.begin(), targets.end(), [&](const json& t) { return text_is(t, "kind", kind); });
    };
    const auto record = [](std::string_view family, json missing) {
        return json{{"family_hint", family}, {"missing_definition", std::move(missing)}, {"executes_from_hint", false}};
    };
    if (op == "objective.unresolved") {
        json r;
        if (has_kind("npc")) {
            r = record("npc_exchange_or_dialogue", names({"quest_dialogue_branch_id", "quest_exchange_payload", "current_npc_binding"}));
        } else if (has_kind("gatherable")) {
            r = record("quest_gatherable_interaction",
                       names({"typed_gatherable_sheet_id", "quest_action_counter_semantics", "current_interaction_target"}));
        } else if (has_kind("fakeitem")) {
            r = record("quest_local_item_or_story",
                       names({"quest_local_item_definition", "typed_use_or_story_action", "current_action_target"}));
        } else if (has_kind("item")) {
            r = record("item_acquisition_or_transform",
                       names({"typed_acquire_vs_transform_predicate", "current_recipe_or_interaction_target",
                              "required_action_count_semantics"}));
        } else {
            r = record("world_object_interaction",
                       names({"quest_actor_or_interaction_object_id", "objective_location_and_activation_predicate",
                              "native_interaction_action"}));
        }
        const json& text = value_of(value_of(params, "objective"), "text");
        r["text"] = text.is_null() ? json("") : text;
        return r;
    }
    if (op == "life.craft") {
        json r = record(has_kind("equipment") ? "equipment_craft" : "consumable_craft", json::array());
        r["source_definition"] = "data/arbeit-craft/objective-bindings.json; recipes.json";
        r["current_evidence_required"] =
            names({"exact_current_recipe", "current_recipe_materials_and_output", "current_form_and_owned_effect"});
        return r;
    }
    if (op == "objective.dungeon_clear") {
        return record("quest_dungeon_clear", names({"quest_battlefield_or_dungeon_id", "entry_branch_and_instance_binding"}));
    }
    if (op == "objective.inspect") {
        return record("quest_interaction", names({"typed_interaction_object_or_dialogue_branch", "current_interaction_ui_form"}));
    }
    if (op == "objective.read_story") {
        return record("quest_story", names({"quest_local_item_story_id", "story_open_and_read_completion_predicate"}));
    }
    return json::object();
}

std::string loose_digest(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(finite_copy(value), style));
}

json authored_action(const json& node, const json& snapshot, json actions, json evidence, std::string_view phase, const json& receipt,
                     json child, bool prior_effect, const json& observed_at, base::Clock& clock) {
    const json at = observed_at.is_null() ? value_of(snapshot, "observed_at") : observed_at;
    json child_receipt = std::move(child);
    const json& ownership = value_of(value_of(snapshot, "native_life"), "life_ownership");
    if (starts_with(phase, "gather.") && !empty_value(ownership)) {
        if (!child_receipt.is_object()) child_receipt = json::object();
        child_receipt["life_ownership"] = ownership;
    }
    const std::string key = node_key(node);
    json context = json::object();
    const json& input_context = value_of(snapshot, "input_context");
    for (const char* k : {"source_revision", "source", "observed_at", "session_id", "character_id"}) {
        if (input_context.is_object() && input_context.contains(k)) context[k] = input_context[k];
    }
    context["observed_at"] = at;
    json proposal = {{"status", "ready"},
                     {"actions", std::move(actions)},
                     {"source_refs", std::move(evidence)},
                     {"observed_at", at},
                     {"session_id", value_of(snapshot, "session_id")},
                     {"current_binding", {{"node_id", key}, {"phase", phase}}},
                     {"expected_effect", phase},
                     {"context", std::move(context)}};
    if (child_receipt.is_object() && !empty_value(value_of(child_receipt, "owner"))) proposal["next_receipt"] = child_receipt;
    json planner_receipt = {{"node_id", key},
                            {"quest_id", value_of(node, "quest_id")},
                            {"session_id", value_of(snapshot, "session_id")},
                            {"character_id", value_of(snapshot, "character_id")},
                            {"observed_at", at},
                            {"dispatch_state", "prepared"},
                            {"phase", phase},
                            {"child_receipt", std::move(child_receipt)}};
    json goal_scope = value_of(receipt, "goal_scope");
    if (goal_scope.is_null()) goal_scope = current_goal_scope(node, snapshot, clock);
    if (!goal_scope.is_null()) planner_receipt["goal_scope"] = goal_scope;
    return {{"status", "action"},
            {"proposal", std::move(proposal)},
            {"action", nullptr},
            {"reason", "source_planner_input"},
            {"next_receipt", std::move(planner_receipt)},
            {"effect_evidence", json::array()},
            {"missing", json::array()},
            {"sent_to_game", false},
            {"prior_effect_confirmed", prior_effect}};
}

// What a delivery's submit hands over and what the bag held of it just
// before: the executor closes the objective on its own effect only when the
// bag shows the items gone once the game has ended the step.
json delivery_bag(const std::string& key, const json& snapshot) {
    const json& inventory = value_of(snapshot, "inventory");
    if (!flag_is_true(inventory, "complete")) return json();
    const json* fields = nullptr;
    for (const json& proof : array_or_empty(value_of(snapshot, "ui_effect_proofs"))) {
        if (value_of(proof, "node_id") == key && text_is(proof, "phase", "delivery") &&
            value_of(value_of(proof, "fields"), "selected_by_item").is_object()) {
            fields = &proof["fields"];
        }
    }
    // One item, named by the window, so the bag's rows of it can be counted.
    if (fields == nullptr || value_of(*fields, "selected_by_item") != value_of(*fields, "required_by_item") ||
        fields->at("selected_by_item").size() != 1) {
        return json();
    }
    const json& name = value_of(value_of(*fields, "item_names"), fields->at("selected_by_item").begin().key());
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) return json();
    const json item = {{"name", name}};
    std::int64_t delivered = 0;
    for (const auto& [sheet, amount] : fields->at("selected_by_item").items()) {
        if (!amount.is_number_integer() || amount.get<std::int64_t>() <= 0) return json();
        delivered += amount.get<std::int64_t>();
    }
    std::int64_t held = 0;
    for (const json& row : array_or_empty(value_of(inventory, "items"))) {
        if (!text_is(row, "scope", "bag") || value_of(row, "name") != item["name"]) continue;
        if (!value_of(row, "quantity").is_number_integer()) return json();
        held += row["quantity"].get<std::int64_t>();
    }
    if (delivered <= 0 || held < delivered) return json();
    return {{"item", item["name"]},
            {"delivered", delivered},
            {"bag_before", held},
            {"inventory_observed_at", value_of(inventory, "observed_at")}};
}

void write_pointer_binding(json& action, json& receipt, const json& binding) {
    action["probe_context"] = binding.at("probe_context");
    action["pointer_binding"] = binding;
    receipt["pointer_binding"] = binding;
}

void BoundStep::write_into(json& action, json& receipt) const {
    if (binding) write_pointer_binding(action, receipt, *binding);
    if (scroll_observation != nullptr) receipt["scroll_observation"] = *scroll_observation;
}

json BoundStep::written() && {
    json out = std::move(record);
    if (binding || scroll_observation != nullptr) write_into(out.at("action"), out.at("next_receipt"));
    return out;
}

std::optional<json> bridge_proposal(const json& node, const json& snapshot, const json& receipt, const PlannerHooks& hooks,
                                    base::Clock& clock) {
    const std::string key = node_key(node);
    const json& proposal = value_of(value_of(snapshot, "action_proposals"), key);
    if (!proposal.is_object() || !(text_is(proposal, "status", "ready") || text_is(proposal, "status", "action"))) {
        return std::nullopt;
    }
    const auto wait = [&](std::string_view reason, const json& missing) {
        return waiting_result(node, reason, missing, receipt, json::object());
    };
    json context = value_of(proposal, "context");
    if (!context.is_object()) context = json::object();
    json evidence_row = context;
    if (has_text(proposal, "observation_source")) evidence_row["source"] = proposal["observation_source"];
    else if (!has_text(context, "source")) evidence_row["source"] = value_of(context, "source_revision");
    const json& refs = proposal.contains("source_refs") ? proposal["source_refs"] : value_of(proposal, "evidence");
    if (!evidence::fresh(evidence_row, snapshot, clock) || empty_value(refs)) {
        return wait("action_proposal_evidence_unavailable", names({"fresh_source_bound_action_proposal"}));
    }
    const json& binding = value_of(proposal, "current_binding");
    const json& expected = value_of(proposal, "expected_effect");
    if (empty_value(binding) || empty_value(expected)) {
        return wait("action_proposal_binding_unavailable", names({"current_binding", "expected_effect"}));
    }
    if (binding.is_object()) {
        const json& bound = value_of(binding, "node_id");
        if ((bound.is_null() ? json(key) : bound) != key) {
            return wait("action_proposal_node_mismatch", names({"exact_node_binding"}));
        }
    }
    if (empty_value(value_of(proposal, "action")) && empty_value(value_of(proposal, "actions")) &&
        empty_value(value_of(proposal, "target_id"))) {
        return wait("action_proposal_has_no_input", names({"source_derived_input"}));
    }
    json intermediate;
    const std::string state = text_field(receipt, "dispatch_state").value_or("");
    if (!receipt.is_null() && state != "not_sent" && state != "effect_confirmed") {
        const json& child = value_of(receipt, "child_receipt");
        if (text_is(child, "action_scope", "quest_instance")) {
            const json& requested = value_of(child, "requested_objective");
            std::optional<base::WallTime> after;
            try {
                if (const auto t = text_field(receipt, "observed_at")) after = evidence::stamp(*t);
            } catch (const std::invalid_argument&) {
            }
            std::vector<json> rows;
            for (const json& row : proofs(snapshot, "interaction_ready")) {
                if (!evidence::fresh(row, snapshot, clock) || !scope(row, node, true) || value_of(row, "node_id") != key ||
                    !text_is(row, "kind", "owned_objective_interaction") || !flag_is_true(row, "confirmed") ||
                    value_of(row, "instance_id") != value_of(requested, "instance_id") ||
                    value_of(row, "accept_time") != value_of(requested, "accept_time")) {
                    continue;
                }
                try {
                    const auto t = text_field(row, "observed_at");
                    if (!after || !t || !(evidence::stamp(*t) > *after)) continue;
                } catch (const std::invalid_argument&) {
                    continue;
                }
                rows.push_back(row);
            }
            if (rows.size() == 1) intermediate = rows.front();
            if (intermediate.is_null() && hooks.story_adoption) {
                if (std::optional<StoryAdoption> adopted = hooks.story_adoption(node, snapshot, receipt, proposal)) intermediate = std::move(adopted->proof);
            }
        }
        if (intermediate.is_null()) intermediate = current_ui_effect(node, snapshot, receipt, clock);
        if (intermediate.is_null()) {
            return wait("pending_input_effect_unconfirmed", names({"fresh_owned_intermediate_UI_effect"}));
        }
    }
    const std::string fingerprint = loose_digest({{"action", value_of(proposal, "action")},
                                                  {"actions", value_of(proposal, "actions")},
                                                  {"target_id", value_of(proposal, "target_id")},
                                                  {"current_binding", binding}});
    if (!intermediate.is_null() && value_of(receipt, "action_fingerprint") == fingerprint) {
        return wait("observed_effect_has_no_successor_action", names({"distinct_current_successor_binding"}));
    }
    std::string phase;
    if (has_text(binding, "phase")) phase = binding["phase"].get<std::string>();
    else if (has_text(expected, "phase")) phase = expected["phase"].get<std::string>();
    else phase = "ui." + (has_text(proposal, "target_id") ? proposal["target_id"].get<std::string>()
                                                          : text_field(node, "op").value_or(""));
    json planner_receipt = {{"node_id", key},
                            {"quest_id", value_of(node, "quest_id")},
                            {"session_id", value_of(snapshot, "session_id")},
                            {"character_id", value_of(snapshot, "character_id")},
                            {"proposal_digest", loose_digest(proposal)},
                            {"observed_at", value_of(context, "observed_at")},
                            {"expected_effect", expected},
                            {"dispatch_state", "prepared"},
                            {"action_fingerprint", fingerprint},
                            {"phase", phase}};
    if (proposal.contains("request_binding")) planner_receipt["request_binding"] = proposal["request_binding"];
    const json goal_scope = current_goal_scope(node, snapshot, clock);
    if (!goal_scope.is_null()) planner_receipt["goal_scope"] = goal_scope;
    if (phase == "delivery.submit") {
        json bag = delivery_bag(key, snapshot);
        if (!bag.is_null()) planner_receipt["delivery_bag"] = std::move(bag);
    }
    return json{{"status", "action"},
                {"action", value_of(proposal, "action")},
                {"proposal", proposal},
                {"reason", "source_bound_input_proposed"},
                {"missing", json::array()},
                {"effect_evidence", json::array()},
                {"next_receipt", std::move(planner_receipt)},
                {"operation", key},
                {"sent_to_game", false},
                {"prior_effect_confirmed", !intermediate.is_null() || state == "effect_confirmed"},
                {"intermediate_effect_evidence", intermediate.is_null() ? json::array() : json::array({intermediate})}};
}

std::optional<PlannerResult> step_result(std::optional<json> record) {
    if (!record) return std::nullopt;
    return PlannerResult::from_json(std::move(*record));
}

json plan_operation(const json& node, const PlanSnapshot& planned, const json& receipt, const PlannerHooks& hooks, base::Clock& clock) {
    const json& snapshot = planned.whole;
    if (receipt.is_object() && !empty_value(value_of(receipt, "request_binding"))) {
        return plan_direct_request(node, snapshot, receipt, hooks, clock);
    }
    // Prelude: the typed operation binding.
    json planned_node = node;
    std::optional<ObjectiveBinding> binding;
    if (hooks.bind_operation) {
        OperationBinding bound = hooks.bind_operation(node, snapshot, receipt);
        const std::string& status = bound.status;
        if (bound.invalid()) {
            return waiting_result(node, "current_typed_operation_binding_invalid", bound.missing, receipt, json::object());
        }
        if (!bound.node->is_null()) planned_node = bound.node;
        binding = std::move(bound.binding);
        if (is_present(receipt, "operation_binding")) {
            static const char* const kept[] = {"bound", "reconciling_terminated_craft", "reconciling_processing_cleanup",
                                               "reconciling_processing_termination", "reconciling_terminated_gather"};
            const bool same = binding && hooks.same_operation && hooks.same_operation(*binding, receipt["operation_binding"]);
            if (!same || std::find(std::begin(kept), std::end(kept), status) == std::end(kept)) {
                return waiting_result(node, "pending_typed_operation_changed_or_unobserved",
                                      names({"same_current_type_operands_and_occurrence"}), receipt, json::object());
            }
        }
    } else if (is_present(receipt, "operation_binding")) {
        // Nothing can show the typed operation is still the same one.
        return waiting_result(node, "pending_typed_operation_changed_or_unobserved",
                              names({"same_current_type_operands_and_occurrence"}), receipt, json::object());
    }
    Dispatch d{planned_node, snapshot, planned.sections, receipt, hooks, clock, node_key(planned_node), text_field(planned_node, "op").value_or(""),
               text_field(receipt, "phase").value_or(""), json()};
    json result;
    for (const auto& [number, step] : dispatch_steps()) {
        if (auto answer = step(d)) {
            result = std::move(*answer);
            break;
        }
    }
    if (binding) {
        if (text_is(result, "status", "action") && result.contains("next_receipt") && result["next_receipt"].is_object()) {
            result["next_receipt"]["operation_binding"] = binding->record;
        }
        result["operation_binding"] = std::move(binding->record);
    }
    return result;
}

}  // namespace torvek2
