#include "torvek2/observers/direct_dialogue_entry.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/dialogue_ownership.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::direct_dialogue_entry {

using nlohmann::json;

namespace {

constexpr std::string_view NPC_ID_TYPE = "Shared.Symbols.NPCSheetId";
constexpr std::string_view GROUP_ROW_SOURCE = "current_owned_group_NPC_entity";

[[noreturn]] void observe_again(std::string_view reason) { throw mini_torvek::MapReadPending(std::string(reason)); }

bool all_true(const json& record, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (!flag_is_true(record, key)) return false;
    }
    return true;
}

// The offer's sender, when it is the one current eligible offer of the
// client build the direct dialogue document is pinned to.
bool eligible_sender(const std::filesystem::path& data_root, const json& offer, const json& frame) {
    const json& direct = dialogue_binding::direct_dialogue_source(data_root);
    const json& version = value_of(offer, "source_version");
    const json& accepted = value_of(offer, "accept_time");
    const json& giver = value_of(offer, "giver_definition");
    return text_is(offer, "source", objective_occurrence::CURRENT_QUEST_SOURCE) && dialogue_ownership::fresh_at_capture(offer, frame) &&
           !is_blank(value_of(frame, "process_started_at")) && value_of(offer, "process_started_at") == value_of(frame, "process_started_at") &&
           all_true(offer, {"confirmed", "eligible", "conditions_met", "eligibility_verified", "available_candidate"}) &&
           !is_blank(value_of(direct, "game_assembly_sha256")) && value_of(version, "game_assembly_sha256") == value_of(direct, "game_assembly_sha256") &&
           !is_blank(value_of(direct, "metadata_sha256")) && value_of(version, "metadata_sha256") == value_of(direct, "metadata_sha256") &&
           (accepted.is_null() || (accepted.is_number_integer() && accepted.get<std::int64_t>() == 0)) &&
           !is_blank(value_of(offer, "instance_id")) && text_is(giver, "kind", "npc") && text_is(giver, "declared_type", NPC_ID_TYPE) &&
           value_of(giver, "npc_id").is_number_integer();
}

// The one offer of the node's quest on the frame, from an eligible sender.
const json& accepted_offer(const std::filesystem::path& data_root, const json& node, const json& frame) {
    const json* offer = nullptr;
    int count = 0;
    for (const json& row : array_or_empty(value_of(frame, "offers"))) {
        if (value_of(row, "quest_id") != value_of(node, "quest_id")) continue;
        offer = &row;
        ++count;
    }
    if (count != 1) observe_again(MSG_UNIQUE_OFFER);
    if (!eligible_sender(data_root, *offer, frame)) observe_again(MSG_OFFER_SENDER);
    return *offer;
}

constexpr std::string_view WAITING_SCOPE = "waiting_instance_menu_only";

json acceptance_request(const std::filesystem::path& data_root, const json& node, const json& frame) {
    const json& offer = accepted_offer(data_root, node, frame);
    return {{"quest_id", value_of(node, "quest_id")},
            {"instance_id", offer["instance_id"]},
            {"node_id", value_of(node, "id")},
            {"waiting_instance_id", offer["instance_id"]},
            {"npc_ids", json::array({offer["giver_definition"]["npc_id"]})},
            {"ownership_scope", WAITING_SCOPE},
            {"accepted_occurrence", false},
            {"source_evidence", offer}};
}

// Whether acceptance_request(data_root, node, frame) would equal `request`, member by
// member in place: the offer is compared where it lies rather than copied
// into a request that is dropped again.
bool acceptance_request_is(const std::filesystem::path& data_root, const json& request, const json& node, const json& frame) {
    const json& offer = accepted_offer(data_root, node, frame);
    const json& instance = offer["instance_id"];
    const json& npc = offer["giver_definition"]["npc_id"];
    if (!request.is_object() || request.size() != 8) return false;
    const auto member = [&request](const char* key) -> const json* {
        const auto found = request.find(key);
        return found == request.end() ? nullptr : &*found;
    };
    const auto is = [&member](const char* key, const json& value) {
        const json* kept = member(key);
        return kept != nullptr && *kept == value;
    };
    const json* npc_ids = member("npc_ids");
    const json* scope = member("ownership_scope");
    const json* accepted = member("accepted_occurrence");
    return is("quest_id", value_of(node, "quest_id")) && is("instance_id", instance) && is("node_id", value_of(node, "id")) &&
           is("waiting_instance_id", instance) && npc_ids != nullptr && npc_ids->is_array() && npc_ids->size() == 1 && (*npc_ids)[0] == npc &&
           scope != nullptr && scope->is_string() && scope->get_ref<const std::string&>() == WAITING_SCOPE && accepted != nullptr &&
           accepted->is_boolean() && !accepted->get<bool>() && is("source_evidence", offer);
}

// The NPC the program names by its typed, interpreted `NpcName`; null when
// it names none that way.
json named_npc(const json& program) {
    const json& data = value_of(program, "data");
    const json& name = value_of(value_of(data, "values"), "NpcName");
    if (!flag_is_true(data, "available") || !flag_is_true(value_of(data, "discriminant"), "verified") ||
        !text_is(name, "declared_type", NPC_ID_TYPE) || !text_is(name, "member", "Id") || !flag_is_true(name, "domain_mapping_verified") ||
        !flag_is_true(name, "interpreted") || !value_of(name, "value").is_number_integer()) {
        return nullptr;
    }
    return name["value"];
}

json occurrence_request(const std::filesystem::path& data_root, const json& node, const json& frame) {
    const json* program = nullptr;
    int count = 0;
    for (const json& row : array_or_empty(value_of(frame, "objective_programs"))) {
        if (!all_true(row, {"confirmed", "owner_verified"}) || !dialogue_ownership::fresh_at_capture(row, frame) ||
            !objective_occurrence::current_objective_occurrence(row, frame, node, nullptr)) {
            continue;
        }
        program = &row;
        ++count;
    }
    if (count != 1) observe_again(MSG_OCCURRENCE);

    json npc_ids = json::array();
    json group_targets = json::array();
    if (json named = named_npc(*program); !named.is_null()) {
        npc_ids.push_back(std::move(named));
    } else {
        const json owned = group_npcs::owned_group_program(data_root, node, frame);
        const json& tag = value_of(value_of(owned["operands"], "operands"), "npc_group_tag");
        const json source_hash = value_of(group_npcs::source_pins(data_root), "source_hash");
        std::set<std::int64_t> found;
        for (const json& row : array_or_empty(value_of(frame, "current_group_npc_targets"))) {
            const json& target = value_of(row, "target");
            if (!all_true(row, {"confirmed", "owner_verified"}) || !dialogue_ownership::fresh_at_capture(row, frame) ||
                !objective_occurrence::current_objective_occurrence(row, frame, node, nullptr) || !text_is(row, "source", GROUP_ROW_SOURCE) ||
                is_blank(source_hash) || value_of(row, "source_hash") != source_hash || value_of(row, "group_tag") != tag ||
                value_of(value_of(row, "membership"), "group_name") != value_of(tag, "value") || !text_is(target, "domain", "NPC") ||
                !value_of(target, "definition_id").is_number_integer()) {
                continue;
            }
            found.insert(target["definition_id"].get<std::int64_t>());
            group_targets.push_back(row);
        }
        for (const std::int64_t id : found) npc_ids.push_back(id);
    }
    if (npc_ids.empty()) observe_again(MSG_NPC_REQUIRED);

    json request = json::object();
    for (const std::string_view key : SCOPE_KEYS) {
        const json& value = value_of(*program, key);
        if (!program->contains(std::string(key))) throw std::out_of_range(std::string(key));
        request[std::string(key)] = value;
    }
    request.update(json{{"node_id", value_of(node, "id")},
                        {"npc_ids", std::move(npc_ids)},
                        {"ownership_scope", "accepted_occurrence_menu_only"},
                        {"accepted_occurrence", true},
                        {"source_evidence", *program},
                        {"group_targets", std::move(group_targets)}});
    return request;
}

bool acceptance(const json& node) {
    return text_is(node, "op", "dialogue.accept") ||
           (text_is(node, "op", "move.target") && text_is(value_of(node, "params"), "role", "acceptance"));
}

}  // namespace

bool entry_node(const json& node) {
    return acceptance(node) || text_is(node, "op", "dialogue.talk") || text_is(node, "op", "dialogue.report") ||
           text_is(node, "op", "objective.deliver");
}

json entry_request(const std::filesystem::path& data_root, const json& node, const json& frame) {
    if (acceptance(node)) return acceptance_request(data_root, node, frame);
    if (!text_is(node, "op", "dialogue.talk") && !text_is(node, "op", "dialogue.report") && !text_is(node, "op", "objective.deliver")) {
        throw MemoryRefusal(std::string(MSG_OPERATION));
    }
    return occurrence_request(data_root, node, frame);
}

bool entry_request_is(const std::filesystem::path& data_root, const json& request, const json& node, const json& frame) {
    if (acceptance(node)) return acceptance_request_is(data_root, request, node, frame);
    return entry_request(data_root, node, frame) == request;
}

namespace {

json menu_proof(const std::filesystem::path& data_root, const json& dialogue, const json& frame, const json& node, const json& receipt) {
    const json& planner = value_of(receipt, "planner_receipt").is_object() ? value_of(receipt, "planner_receipt") : receipt;
    const json& expected = value_of(planner, "expected_effect");
    if (!text_is(expected, "phase", MENU_OPENED_PHASE) || is_blank(value_of(node, "id")) || value_of(expected, "node_id") != value_of(node, "id") ||
        value_of(expected, "quest_id") != value_of(node, "quest_id")) {
        return nullptr;
    }
    if (!dialogue_binding::validate_current_dialogue(dialogue, frame).empty()) return nullptr;
    json request;
    try {
        request = entry_request(data_root, node, frame);
    } catch (const std::exception&) {
        return nullptr;
    }
    for (const std::string_view key : SCOPE_KEYS) {
        const json& value = value_of(expected, key);
        if (!value.is_null() && value != value_of(request, key)) return nullptr;
    }

    const json& fields = value_of(expected, "fields");
    const json& player = value_of(dialogue, "player");
    const json& replicated = value_of(dialogue, "replicated");
    const auto opened = world_objects::key_identity(value_of(player, "target_entity_key"));
    const auto wanted = world_objects::key_identity(value_of(fields, "dialogue_entity_key"));
    if (!opened || !wanted || *opened != *wanted || is_blank(value_of(fields, "dialogue_npc_id")) ||
        value_of(player, "current_npc_id") != value_of(fields, "dialogue_npc_id") || is_blank(value_of(player, "target_object_id")) ||
        value_of(player, "target_object_id") != value_of(replicated, "target_object_id")) {
        return nullptr;
    }
    for (const char* key : {"session_id", "character_id"}) {
        const json& own = value_of(planner, key).is_null() ? value_of(receipt, key) : value_of(planner, key);
        if (is_blank(own) || own != value_of(frame, key)) return nullptr;
    }
    if (is_blank(value_of(expected, "process_started_at")) || value_of(expected, "process_started_at") != value_of(frame, "process_started_at")) {
        return nullptr;
    }

    json proof = expected;
    proof.erase("fields");
    proof.update(json{{"fields", fields},
                      {"confirmed", true},
                      {"owner_verified", true},
                      {"source", MENU_OPENED_SOURCE},
                      {"observed_at", value_of(dialogue, "observed_at")},
                      {"session_id", value_of(frame, "session_id")},
                      {"character_id", value_of(frame, "character_id")},
                      {"quest_completion_inferred", false},
                      {"quest_accepted_inferred", false},
                      {"action_owner_verified", false}});
    return proof;
}

}  // namespace

json menu_effect(const std::filesystem::path& data_root, const json& dialogue, const json& frame, const json& node, const json& receipt) {
    // Any key, type or value fault means no proof: the planner waits on.
    try {
        return menu_proof(data_root, dialogue, frame, node, receipt);
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

[[noreturn]] void entry_refuse(std::string_view reason) { throw MemoryRefusal(std::string(reason)); }

DirectEntryRead& entry_read_of(quest_ui_actions::PointerSceneSession& session) {
    auto* read = dynamic_cast<DirectEntryRead*>(&session);
    if (read == nullptr) entry_refuse(MSG_SESSION_KIND);
    return *read;
}

// The expectation a pending input waits on: its planner receipt's, else its own.
const json& pending_expectation(const json& receipt) {
    const json& planner = value_of(receipt, "planner_receipt");
    return value_of(planner.is_object() ? planner : receipt, "expected_effect");
}

}  // namespace

json build_entry_proposal(const std::filesystem::path& data_root, const json& typed, const json& frame, const json& node) {
    if (!text_is(typed, "stage", "hud")) entry_refuse(MSG_TALK_HUD);
    const json request = entry_request(data_root, node, frame);
    if (request != value_of(typed, "entry_request")) entry_refuse(MSG_REQUEST_CHANGED);
    const json& proof = value_of(typed, "npc_target_proof");
    const json& target = value_of(proof, "target");
    const json& npc_id = value_of(target, "definition_id");
    const auto hud = world_objects::key_identity(value_of(value_of(typed, "pointer_semantics"), "entity_key"));
    const auto npc = world_objects::key_identity(value_of(target, "entity_key"));
    const json& npc_ids = value_of(request, "npc_ids");
    if (!flag_is_true(proof, "confirmed") || !text_is(target, "domain", "NPC") || !npc_id.is_number_integer() || !npc_ids.is_array() ||
        std::find(npc_ids.begin(), npc_ids.end(), npc_id) == npc_ids.end() || !hud || !npc || *hud != *npc) {
        entry_refuse(MSG_NPC_PROOF);
    }

    json binding = json::object();
    for (const std::string_view key : SCOPE_KEYS) binding[std::string(key)] = value_of(request, key);
    binding.update(json{{"node_id", value_of(node, "id")},
                        {"npc_id", npc_id},
                        {"entity_key", target["entity_key"]},
                        {"ownership_verified", true},
                        {"entry_only", true},
                        {"action_owner_verified", false},
                        {"ownership_scope", value_of(request, "ownership_scope")}});

    const json made = world_object_interaction::detail::hud_pointer_action(
        data_root, typed, frame, TARGET_ID,
        {{"source_guard_kind", GUARD_KIND}, {"target_id", TARGET_ID}, {"node_id", value_of(node, "id")}, {"direct_dialogue_entry_request", {{"node", node}}}},
        MSG_SAFE_RECT);
    const json& pointer = made["pointer"];
    const json contract = quest_ui_actions::pointer_effect_contract(pointer, binding, node, frame, value_of(typed, "observed_at"));
    json expected = value_of(contract, "expected_effect");
    if (text_is(pointer, "input_kind", "pointer_click")) {
        expected = json::object();
        for (const std::string_view key : SCOPE_KEYS) expected[std::string(key)] = binding[std::string(key)];
        expected.update(json{{"node_id", value_of(node, "id")},
                             {"kind", "ui_state"},
                             {"phase", MENU_OPENED_PHASE},
                             {"process_started_at", value_of(frame, "process_started_at")},
                             {"source_revision", value_of(typed, "source_hash")},
                             {"fields", {{"dialogue_menu_open", true}, {"dialogue_npc_id", npc_id}, {"dialogue_entity_key", target["entity_key"]}}}});
    }

    json proposal = world_object_interaction::detail::hud_proposal(typed, frame, made["action"], std::move(binding), std::move(expected));
    proposal["context"]["source"] = value_of(typed, "source");
    return {{"action_proposals", {{value_text(value_of(node, "id")), std::move(proposal)}}},
            {"ui_effect_proofs", array_or_empty(value_of(contract, "effect_proofs"))},
            {"missing", json::array()},
            {"entry_observation", typed}};
}

json DirectEntryRead::current_direct_entry(const json& frame, const json& node) {
    json copy = frame.is_object() ? frame : json::object();
    copy["direct_dialogue_entry_node"] = node;
    return current_direct_entry(copy);
}

json DirectEntryRead::current_direct_entry_scene(const json& frame, const json& node) { return current_direct_entry(frame, node); }

PointerScene direct_dialogue_entry_scene(quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
    if (!text_is(binding, "source_guard_kind", GUARD_KIND)) entry_refuse(MSG_WRONG_GUARD);
    const json& node = value_of(value_of(binding, "direct_dialogue_entry_request"), "node");
    if (!node.is_object() || !is_present(node, "id") || !is_present(binding, "node_id") || node["id"] != binding["node_id"]) {
        entry_refuse(MSG_NODE_CHANGED);
    }
    static const json no_frame = json::object();
    json observation = entry_read_of(session).current_direct_entry_scene(frame.is_object() ? frame : no_frame, node);
    if (!text_is(observation, "stage", "hud")) observe_again(MSG_DIALOGUE_OPENED);
    return world_object_interaction::detail::scene_of(std::move(observation));
}

DirectDialogueEntryProvider::DirectDialogueEntryProvider(bool enabled, SessionFactory session_factory)
    : enabled_(enabled), session_factory_(std::move(session_factory)) {}

json DirectDialogueEntryProvider::operator()(const json& window, const json& node, const json& snapshot, const json& frame) const {
    json result = {{"action_proposals", json::object()}, {"ui_effect_proofs", json::array()}, {"missing", json::array()}, {"game_inputs", 0}};
    if (!entry_node(node)) return result;
    if (!enabled_) {
        result["missing"].push_back(MSG_DISABLED);
        return result;
    }
    const json& pending = is_present(snapshot, "pending_input") ? snapshot["pending_input"] : value_of(frame, "pending_input");
    const json receipt = pending.is_object() ? pending : json::object();
    const bool proposed = is_present(value_of(snapshot, "action_proposals"), value_text(value_of(node, "id")));
    if (proposed && !text_is(pending_expectation(receipt), "phase", MENU_OPENED_PHASE)) return result;
    try {
        const std::uint32_t pid = world_targets::bound_pid(window, frame, MSG_PID);
        json copy = frame.is_object() ? frame : json::object();
        for (const char* key :
             {"offers", "objective_programs", "current_quest", "quest_state_read", "current_group_npc_targets", "input_owner", "pending_input"}) {
            if (is_present(snapshot, key)) copy[key] = snapshot[key];
        }
        copy["direct_dialogue_entry_node"] = node;

        json typed;
        std::filesystem::path data_root;  // the one the session read below
        {
            if (!session_factory_) entry_refuse(MSG_SESSION_KIND);
            const std::unique_ptr<quest_ui_actions::PointerSceneSession> session = session_factory_(pid);
            if (!session) entry_refuse(MSG_SESSION_KIND);
            world_object_interaction::detail::require_process(*session, pid, copy, MSG_LIFETIME);
            DirectEntryRead& read = entry_read_of(*session);
            typed = read.current_direct_entry(copy);
            data_root = read.data_root();
        }
        result["entry_observation"] = typed;
        if (text_is(typed, "stage", "dialogue")) {
            if (json proof = menu_effect(data_root, value_of(typed, "dialogue_snapshot"), copy, node, receipt); !proof.is_null()) {
                result["ui_effect_proofs"].push_back(std::move(proof));
            }
            return result;
        }
        if (proposed) return result;
        const json built = build_entry_proposal(data_root, typed, copy, node);
        result["action_proposals"] = built["action_proposals"];
        result["ui_effect_proofs"] = built["ui_effect_proofs"];
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const std::exception& e) {
        result["missing"].push_back(e.what());
    }
    return result;
}

}  // namespace torvek2::direct_dialogue_entry
