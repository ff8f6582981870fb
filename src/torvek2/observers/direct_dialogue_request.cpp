#include "torvek2/observers/direct_dialogue_request.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/dialogue_ownership.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::direct_dialogue_request {

using nlohmann::json;

namespace {

constexpr std::size_t STRUCTURE_ROW_LIMIT = 128;
constexpr std::size_t STRUCTURE_DEPTH_LIMIT = 16;
constexpr std::string_view ACTION_NAMESPACE = "MM.QDBL.CodeGenerated";
constexpr std::string_view TYPED = "current-root-typed-quest-collections";
constexpr std::string_view OBJECTIVE_SEMANTICS = "current_quest_objective_native_IsAchieved";
constexpr std::string_view ACCEPT_BASIS = "native_IsAccepted_with_current_owned_ActiveQuest_and_verified_waiting_sentinel";
constexpr std::string_view STEP_BASES[] = {"native_IsQuestStepCompletedBefore_with_current_runtime_StepIds",
                                           "native_IsAllStepsCompleted_and_current_runtime_StepIds"};
constexpr const char* SCOPE_KEYS[] = {"quest_id", "node_id",  "waiting_instance_id", "accepted_occurrence", "instance_id",
                                      "accept_time", "step_id", "step_index",         "objective_index",     "process_started_at"};
constexpr const char* SAME_PENDING_KEYS[] = {"node_id",         "quest_id",   "transaction", "before_scope",
                                             "source_revision", "session_id", "character_id", "process_started_at"};

json contract_version(const json& contract) {
    return {{"game_assembly_sha256", value_of(contract, "game_assembly_sha256")}, {"metadata_sha256", value_of(contract, "metadata_sha256")}};
}

json build_result(json binding, const json& target_id, const json& selection, std::vector<std::string> missing) {
    return {{"request_binding", std::move(binding)}, {"target_id", target_id}, {"selection", selection}, {"missing", std::move(missing)}};
}

json refused(std::vector<std::string> missing) { return build_result(nullptr, nullptr, nullptr, std::move(missing)); }
json refused(std::string_view reason) { return refused(std::vector<std::string>{std::string(reason)}); }

bool structure_sound(const json& structure, const json& contract, const json& action_type) {
    return flag_is_true(structure, "stable") && text_is(structure, "source", OPERANDS_SOURCE) &&
           value_of(structure, "source_version") == contract_version(contract) && !action_type.is_null() &&
           value_of(structure, "type") == action_type && flag_is_true(structure, "root_quest_target_operand_absent") &&
           !structure.contains("root_effect_target") && has_text(structure, "structure_revision");
}

// The pending record's input rows.
const json& input_rows(const json& pending) { return array_or_empty(value_of(value_of(pending, "input_receipt"), "receipts")); }

bool command_is(const json& row, std::string_view kind) { return text_is(value_of(row, "command"), "kind", kind); }

bool all_probes(const json& rows) {
    if (rows.empty()) return false;
    for (const json& row : rows) {
        if (!command_is(row, "pointer_probe")) return false;
    }
    return true;
}

const json& planner_receipt_of(const json& receipt) {
    return receipt.is_object() && receipt.contains("planner_receipt") ? receipt.at("planner_receipt") : receipt;
}

// A frame-like owner for the freshness rule at `now`.
json owner_at(const std::string& now, const json& snapshot) {
    return {{"now", now}, {"session_id", value_of(snapshot, "session_id")}, {"character_id", value_of(snapshot, "character_id")}};
}

}  // namespace

const json& request_source(const std::filesystem::path& data_root) { return *root_document(data_root, SOURCE_REF).document; }

json observe_direct_request_component(dialogue_binding::DialogueBindingSession& session, const mini_torvek::CharacterContext& context) {
    const json& contract = request_source(session.sources().data_root);
    const json version = contract_version(contract);
    if (value_of(version, "game_assembly_sha256") != value_of(session.plan(), "game_assembly_sha256") ||
        value_of(version, "metadata_sha256") != value_of(session.plan(), "metadata_sha256")) {
        throw MemoryRefusal(std::string(COMPONENT_SOURCE_CHANGED));
    }
    const auto shape = [&contract](std::string_view name) -> const json& {
        for (const json& row : array_or_empty(value_of(contract, "classes"))) {
            if (text_is(row, "name", name)) return row;
        }
        throw MemoryRefusal(std::string(COMPONENT_ROOT_CHANGED));
    };
    const std::uint64_t entity = context.chain[3];
    const json& entity_shape = shape("SingularEntity");
    // Each class against its shape once per session (the shapes are the
    // contract document's, kept for the process).
    session.validate_apart_once(session.reader().u64(entity), entity_shape);
    static const json none;
    const json& declared = value_of(entity_shape, "fields");
    const json& first = declared.is_array() && !declared.empty() ? declared.front() : none;
    if (!text_is(first, "name", "DialogueActionComponent") || value_of(value_of(first, "type"), "definition_index") != ACTION_COMPONENT_TYPE) {
        throw MemoryRefusal(std::string(COMPONENT_ROOT_CHANGED));
    }
    const std::uint64_t component = mini_torvek::little_endian(session.watch(entity + value_of(first, "offset").get<std::uint64_t>(), 8), 0, 8);
    json out = {{"source", COMPONENT_SOURCE},
                {"source_version", version},
                {"source_revision", value_of(contract, "source_revision")},
                {"observed_at", base::iso_utc(session.sources().time().utc_now())},
                {"present", component != 0},
                {"caller_final_stability_check_required", true},
                {"game_reads_opened", 0},
                {"game_inputs", 0}};
    if (component == 0) return out;
    const json& component_shape = shape("DialogueActionComponent");
    const mini_torvek::FieldOffsets& offsets = session.validated_apart(session.reader().u64(component), component_shape);
    const auto at = offsets.find("<ActionRequestedIndex>k__BackingField");
    if (at == offsets.end()) throw MemoryRefusal(std::string(COMPONENT_ROOT_CHANGED));
    const std::string bytes = session.watch(component + static_cast<std::uint64_t>(at->second), 4);
    out["action_requested_index"] = static_cast<std::int32_t>(mini_torvek::little_endian(bytes, 0, 4));
    return out;
}

bool complete_action_structure(const json& structure) {
    std::vector<std::pair<const json*, std::size_t>> stack = {{&structure, 0}};
    std::size_t counted = 0;
    while (!stack.empty()) {
        const auto [row, depth] = stack.back();
        stack.pop_back();
        if (++counted > STRUCTURE_ROW_LIMIT || depth > STRUCTURE_DEPTH_LIMIT || !row->is_object()) return false;
        const json& unread = value_of(*row, "unread_fields");
        if (!flag_is_true(*row, "decoded") || !is_blank(value_of(*row, "missing")) || !unread.is_array() || !unread.empty() ||
            !value_of(*row, "explicit_operands").is_object() || !has_text(*row, "type") || !text_is(*row, "namespace", ACTION_NAMESPACE) ||
            !value_of(*row, "branches").is_array()) {
            return false;
        }
        for (const json& branch : value_of(*row, "branches")) {
            if (!branch.is_object() || !value_of(branch, "field").is_string() || !value_of(branch, "present").is_boolean()) return false;
            if (branch.at("present").get<bool>()) {
                stack.emplace_back(&branch, depth + 1);
                continue;
            }
            for (const auto& [key, value] : branch.items()) {
                if (key != "field" && key != "index" && key != "present") return false;
            }
        }
    }
    return true;
}

json build_direct_dialogue_request(const std::filesystem::path& data_root, const json& dialogue, const json& frame, const json& node,
                                   const json& current_ui, const json& pending) {
    const json context = dialogue_ownership::observe_definition_context(data_root, dialogue, frame, node, nullptr);
    const json& candidate = value_of(context, "candidate");
    std::vector<std::string> context_missing = array_or_empty(value_of(context, "missing")).get<std::vector<std::string>>();
    if (candidate.is_null() || context_missing != std::vector<std::string>{std::string(dialogue_ownership::SOURCE_GAP)}) {
        return refused(std::move(context_missing));
    }

    const json& contract = request_source(data_root);
    // The component is read within the dialogue read and names no owner of
    // its own: it is the character's whom the dialogue snapshot identifies,
    // owned by this frame exactly when that character is the frame's.
    json component = value_of(dialogue, "request_component");
    const json& reader_character = value_of(value_of(dialogue, "identity"), "character_id");
    if (component.is_object() && !component.contains("session_id") && !component.contains("character_id") && !is_blank(reader_character) &&
        value_text(reader_character) == value_text(value_of(frame, "character_id"))) {
        component["session_id"] = value_of(frame, "session_id");
        component["character_id"] = value_of(frame, "character_id");
    }
    if (!text_is(component, "source", COMPONENT_SOURCE) || !flag_is_true(component, "present") ||
        value_of(component, "source_version") != contract_version(contract) ||
        value_of(component, "source_revision") != value_of(contract, "source_revision") || !dialogue_ownership::fresh_at_capture(component, frame)) {
        return refused(COMPONENT_REQUIRED);
    }
    const json& requested = value_of(component, "action_requested_index");
    if (!requested.is_number_integer() || requested.get<std::int64_t>() >= 0) return refused(IN_FLIGHT);

    const json& player = value_of(dialogue, "player");
    const json& replicated = value_of(dialogue, "replicated");
    const json& replicated_play = value_of(replicated, "play_data");
    const json& action_type = value_of(value_of(replicated_play, "action"), "type");
    const json* sides[] = {&value_of(value_of(player, "play_data"), "direct_action_structure"),
                           &value_of(replicated_play, "direct_action_structure")};
    for (const json* structure : sides) {
        if (!structure_sound(*structure, contract, action_type)) return refused(STRUCTURE_REQUIRED);
        if (!complete_action_structure(*structure)) return refused(STRUCTURE_INCOMPLETE);
    }
    for (const char* key : {"type", "namespace", "source_version", "structure_revision"}) {
        if (value_of(*sides[0], key) != value_of(*sides[1], key)) return refused(STRUCTURE_CHANGED);
    }

    // The one affirmative button: a dialogue target whose caption is the
    // UI map's label of the node's target.
    const auto target = ui_layout_observer::TARGET_FOR_OP.find(value_text(value_of(node, "op")));
    const json label = target == ui_layout_observer::TARGET_FOR_OP.end()
                           ? json()
                           : value_of(value_of(value_of(*current_ui_map(data_root), "targets"), target->second), "label");
    const json* descriptor = nullptr;
    std::string target_id;
    int matches = 0;
    const json& bindings = value_of(current_ui, "bindings");
    if (bindings.is_object() && label.is_string()) {
        for (const auto& [id, binding] : bindings.items()) {
            const json& candidate_descriptor = value_of(binding, "descriptor");
            if (!id.starts_with("dialogue.") || value_of(candidate_descriptor, "displayName") != label) continue;
            descriptor = &candidate_descriptor;
            target_id = id;
            ++matches;
        }
    }
    if (matches != 1) return refused(DESCRIPTOR_REQUIRED);
    auto [selection, reasons] = dialogue_binding::bind_current_selection(dialogue, current_ui, *descriptor);
    if (!reasons.empty()) return refused(std::move(reasons));
    const json& event = value_of(value_of(*descriptor, "onClickEvent"), "event_id");
    if (!event.is_number_integer() || event != value_of(selection, "selection_index")) return refused(EVENT_MISMATCH);

    json scope = json::object();
    for (const char* key : SCOPE_KEYS) {
        if (candidate.contains(key)) scope[key] = candidate.at(key);
    }
    if (value_of(scope, "accepted_occurrence") == false && !value_of(scope, "waiting_instance_id").is_number_integer()) {
        return refused(WAITING_INSTANCE_REQUIRED);
    }

    json chosen = json::object();
    for (const char* key : {"selection_index", "type", "keyword_name", "dialogue_id", "enabled", "keyword_id"}) chosen[key] = value_of(selection, key);
    json action_structure = json::object();
    for (const char* key : {"type", "namespace", "source_version", "structure_revision"}) action_structure[key] = value_of(*sides[0], key);
    const json transaction = {{"dialogue_id", value_of(replicated_play, "dialogue_id")},
                              {"dialogue_index", value_of(replicated, "dialogue_index")},
                              {"prompt_index", value_of(replicated, "prompt_index")},
                              {"prompt_type", value_of(replicated, "prompt_type")},
                              {"npc_id", value_of(player, "current_npc_id")},
                              {"target_object_id", value_of(player, "target_object_id")},
                              {"target_entity_key", value_of(player, "target_entity_key")},
                              {"selection", std::move(chosen)},
                              {"action_structure", std::move(action_structure)},
                              {"program_structure", dialogue_binding::dialogue_program_structure(replicated_play)}};
    const std::string transaction_id = dialogue_binding::record_digest(transaction);
    const bool report = text_is(node, "op", "dialogue.report");
    json binding = {{"current_dialogue_input_owned", true},
                    {"quest_effect_owner_verified", false},
                    {"transaction", transaction},
                    {"transaction_id", transaction_id},
                    {"before_scope", scope},
                    {"source", REQUEST_SOURCE},
                    {"source_revision", value_of(contract, "source_revision")},
                    {"client_source_version", contract_version(contract)},
                    {"observed_at", evidence::earlier_time(evidence::earlier_time(value_of(dialogue, "observed_at"), value_of(candidate, "observed_at")),
                                                           value_of(component, "observed_at"))},
                    {"node_id", value_of(node, "id")},
                    {"quest_id", value_of(node, "quest_id")},
                    {"operation", value_of(node, "op")},
                    {"target_id", target_id},
                    {"session_id", value_of(frame, "session_id")},
                    {"character_id", value_of(frame, "character_id")},
                    {"process_started_at", value_of(frame, "process_started_at")},
                    {"expected_effect",
                     {{"kind", "typed_quest_state"},
                      {"transition", report ? "reported_objective_or_previous_step_terminated" : "accepted"},
                      {"scope", scope}}},
                    {"selection_policy", {{"definition_constraint", value_of(candidate, "definition_constraint")}, {"effect_owner_inferred", false}}},
                    {"payload_is_identity_projection", true},
                    {"duplicate_request_allowed", false}};
    if (report) {
        const json* baseline = nullptr;
        int rows = 0;
        for (const json& row : array_or_empty(value_of(frame, "objective_evidence"))) {
            if (value_of(row, "complete") != false || !flag_is_true(row, "confirmed") || !dialogue_ownership::fresh_at_capture(row, frame) ||
                !text_is(row, "source", TYPED) || !text_is(row, "basis", NATIVE_EFFECT_BASIS) || !text_is(row, "semantics", OBJECTIVE_SEMANTICS) ||
                value_of(row, "source_version") != binding["client_source_version"]) {
                continue;
            }
            bool same_scope = true;
            for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "objective_index", "process_started_at"}) {
                if (value_of(row, key).is_null() || value_of(row, key) != value_of(scope, key)) same_scope = false;
            }
            if (!same_scope) continue;
            baseline = &row;
            ++rows;
        }
        if (rows == 1) binding["before_objective"] = *baseline;
    }

    if (!is_blank(pending)) {
        if (!all_probes(input_rows(pending))) return refused(NO_DUPLICATE);
        const json& earlier = value_of(planner_receipt_of(pending), "request_binding");
        if (!earlier.is_object()) return refused(PROBE_SCOPE_CHANGED);
        for (const char* key : SAME_PENDING_KEYS) {
            if (value_of(earlier, key) != binding[key]) return refused(PROBE_SCOPE_CHANGED);
        }
    }
    return build_result(std::move(binding), target_id, selection, {});
}

json reconcile_direct_dialogue_request(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt) {
    const json& binding = value_of(planner_receipt_of(receipt), "request_binding");
    if (!binding.is_object()) return {{"status", "none"}, {"retry_allowed", false}};
    json result = {{"status", "pending"}, {"retry_allowed", false}, {"quest_effect_verified", false}, {"reason", AWAITING_EFFECT}};
    const auto settle = [&result](std::string_view status, std::string_view reason) {
        result["status"] = status;
        result["reason"] = reason;
        return result;
    };
    const auto same = [](const json& a, const json& b) { return !a.is_null() && a == b; };
    if (!same(value_of(binding, "node_id"), value_of(node, "id")) || !same(value_of(binding, "quest_id"), value_of(node, "quest_id")) ||
        !same(value_of(binding, "operation"), value_of(node, "op")) || !same(value_of(binding, "session_id"), value_of(snapshot, "session_id")) ||
        !same(value_of(binding, "character_id"), value_of(snapshot, "character_id")) ||
        !same(value_of(binding, "process_started_at"), value_of(snapshot, "process_started_at")) ||
        !same(value_of(binding, "source_revision"), value_of(request_source(data_root), "source_revision")) ||
        value_of(binding, "current_dialogue_input_owned") != true || value_of(binding, "quest_effect_owner_verified") != false) {
        return settle("blocked", SCOPE_CHANGED);
    }
    const json& rows = input_rows(receipt);
    if (all_probes(rows)) return settle("probe_only", PROBE_ONLY);
    std::vector<const json*> clicks;
    for (const json& row : rows) {
        if (command_is(row, "pointer_click")) clicks.push_back(&row);
    }
    if (clicks.empty()) return settle("blocked", DISPATCH_MISSING);
    for (const json* row : clicks) {
        if (value_of(value_of(*row, "command"), "target_id") != value_of(binding, "target_id")) return settle("blocked", DISPATCH_TARGET_CHANGED);
    }
    std::optional<base::WallTime> after;
    bool attempted = false;
    for (const json* row : clicks) {
        if (!flag_is_true(*row, "attempted") || !(text_is(*row, "status", "sent_unconfirmed") || text_is(*row, "status", "unknown"))) continue;
        attempted = true;
        const auto finished = parse_zoned_time(text_field(*row, "dispatch_finished_at").value_or(""));
        if (!finished) return settle("blocked", DISPATCH_TIME_MISSING);
        if (!after || *finished > *after) after = finished;
    }
    if (!attempted) return settle("blocked", NOT_ATTEMPTED);

    std::optional<std::string> now;
    for (const char* key : {"now", "observed_at", "captured_at"}) {
        if (snapshot.is_object() && snapshot.contains(key)) {
            now = text_field(snapshot, key);
            break;
        }
    }
    if (!now || !parse_zoned_time(*now)) return settle("pending", OBSERVATION_TIME_INVALID);
    const json& read = value_of(snapshot, "quest_state_read");
    if (!read.is_null() && !flag_is_true(read, "ok")) return settle("pending", QUEST_READ_FAILED);

    const bool report = text_is(node, "op", "dialogue.report");
    std::vector<const json*> proofs;
    for (const json* list : {&value_of(snapshot, "state_proofs"), &value_of(read, "state_proofs")}) {
        for (const json& proof : array_or_empty(*list)) proofs.push_back(&proof);
    }
    if (report) {
        for (const json& proof : array_or_empty(value_of(snapshot, "objective_evidence"))) proofs.push_back(&proof);
    }
    const json owner = owner_at(*now, snapshot);
    const json& scope = value_of(binding, "before_scope");
    const json& baseline = value_of(binding, "before_objective");
    for (const json* proof : proofs) {
        const auto observed = parse_zoned_time(text_field(*proof, "observed_at").value_or(""));
        if (!flag_is_true(*proof, "confirmed") || !evidence::fresh(*proof, owner) || !same(value_of(*proof, "quest_id"), value_of(binding, "quest_id")) ||
            !same(value_of(*proof, "process_started_at"), value_of(binding, "process_started_at")) ||
            !same(value_of(*proof, "source_version"), value_of(binding, "client_source_version")) || !observed || *observed <= *after) {
            continue;
        }
        bool success = false;
        if (!report) {
            const json& accepted = value_of(*proof, "accept_time");
            success = text_is(*proof, "state", "accepted") && text_is(*proof, "source", TYPED) && text_is(*proof, "basis", ACCEPT_BASIS) &&
                      same(value_of(*proof, "instance_id"), value_of(scope, "waiting_instance_id")) && accepted.is_number_integer() &&
                      accepted.get<std::int64_t>() > 0;
        } else if (same(value_of(*proof, "instance_id"), value_of(scope, "instance_id")) &&
                   same(value_of(*proof, "accept_time"), value_of(scope, "accept_time")) && same(value_of(*proof, "step_id"), value_of(scope, "step_id"))) {
            const bool step_ended = text_is(*proof, "state", "step_complete") && text_is(*proof, "source", TYPED) &&
                                    (text_is(*proof, "basis", STEP_BASES[0]) || text_is(*proof, "basis", STEP_BASES[1]));
            const bool achieved = baseline.is_object() && value_of(baseline, "complete") == false && value_of(*proof, "complete") == true &&
                                  same(value_of(*proof, "source"), value_of(baseline, "source")) && text_is(*proof, "semantics", OBJECTIVE_SEMANTICS) &&
                                  text_is(*proof, "basis", NATIVE_EFFECT_BASIS) && same(value_of(*proof, "objective_index"), value_of(scope, "objective_index"));
            success = step_ended || achieved;
        }
        if (!success) continue;
        result["status"] = "effect_observed";
        result.erase("reason");
        result["quest_effect_verified"] = true;
        result["effect_evidence"] = *proof;
        result["causal_server_mapping_inferred"] = false;
        return result;
    }
    return result;
}

}  // namespace torvek2::direct_dialogue_request
