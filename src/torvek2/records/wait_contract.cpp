#include "torvek2/records/wait_contract.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
    for (const auto item : set) {
        if (item == value) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 5> VIEW_PHASES = {"pan_sent", "open_sent", "zoom_sent", "world_sent", "region_sent"};
constexpr std::array<std::string_view, 4> POINT_PHASES = {"pan_sent", "move_sent", "zoom_sent", "select_sent"};
constexpr std::array<std::string_view, 9> CARD_STAGES = {"open_sent",         "scroll_sent",       "unfold_sent",
                                                         "autoplay_sent",     "category_sent",     "scroll_probe_sent",
                                                         "unfold_probe_sent", "autoplay_probe_sent", "category_probe_sent"};
constexpr std::array<std::string_view, 4> OWNER_KEYS = {"node_id", "quest_id", "session_id", "character_id"};

bool same_member(const json& a, const json& b, std::string_view key) { return value_of(a, key) == value_of(b, key); }

bool group_npc_owned(const json& receipt, const json& child, std::string_view phase) {
    if (!is_present(child, "group_npc_owner") || !is_present(child, "group_npc_key")) return false;
    const auto stage = text_field(child, "group_npc_stage");
    const auto child_phase = text_field(child, "phase");
    if (!stage || !child_phase) return false;
    const bool staged = (*stage == "view" && view_phase(*child_phase)) || (*stage == "point" && point_phase(*child_phase));
    (void)receipt;
    return staged && phase == "movement." + *child_phase;
}

bool quest_item_owned(const json& receipt, const json& child, std::string_view phase) {
    if (phase != "quest_item.acquire") return false;
    if (!is_present(child, "acquisition_binding")) return false;
    const json& identity = value_of(child, "material_identity");
    if (!identity.is_object() || !same_member(identity, receipt, "node_id")) return false;
    const json& inner = value_of(child, "inner_receipt");
    const auto inner_phase = text_field(inner, "phase");
    if (!inner_phase || *inner_phase == "quest_item.acquire") return false;
    return same_member(inner, receipt, "node_id") && same_member(inner, receipt, "session_id") &&
           same_member(inner, receipt, "character_id");
}

bool direct_request_owned(const json& receipt, std::string_view phase) {
    if (phase != "direct_dialogue.request_sent" && phase != "direct_dialogue.request_probe") return false;
    const json& binding = value_of(receipt, "request_binding");
    if (!binding.is_object()) return false;
    if (!flag_is_true(binding, "current_dialogue_input_owned")) return false;
    const json& verified = value_of(binding, "quest_effect_owner_verified");
    if (!verified.is_boolean() || verified.get<bool>()) return false;
    if (!has_text(binding, "transaction_id") || !has_text(binding, "process_started_at") ||
        !has_text(binding, "source_revision") || !binding.contains("before_scope")) {
        return false;
    }
    const json& scope = value_of(binding, "before_scope");
    if (scope.is_null() || (scope.is_structured() && scope.empty()) || (scope.is_string() && scope.get<std::string>().empty())) {
        return false;
    }
    for (const auto key : OWNER_KEYS) {
        if (!same_member(binding, receipt, key)) return false;
    }
    return true;
}

bool map_card_owned(const json& receipt, const json& child, std::string_view phase) {
    if (!text_is(child, "flow", "map_quest_card.native_autoplay")) return false;
    const auto stage = text_field(child, "stage");
    if (!stage || !one_of(*stage, CARD_STAGES) || phase != "map_quest_card." + *stage) return false;
    const json& scope = value_of(child, "offer_scope");
    const auto instance = integer_field(scope, "instance_id");
    if (!scope.is_object() || !instance || *instance <= 0 || value_of(scope, "instance_id").is_boolean()) return false;
    if (!has_text(scope, "process_started_at")) return false;
    return same_member(scope, receipt, "quest_id") && same_member(scope, receipt, "session_id") &&
           same_member(scope, receipt, "character_id");
}

// SHA-256 of the receipt without its dispatch fields: sorted keys, compact,
// non-ASCII kept; a non-finite number raises.
std::string receipt_sha256(const json& receipt) {
    json copy = receipt;
    copy.erase("dispatch_state");
    copy.erase("input_receipt");
    base::CanonicalStyle style;
    style.compact = true;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(copy, style));
}

}  // namespace

bool view_phase(std::string_view phase) { return one_of(phase, VIEW_PHASES); }
bool point_phase(std::string_view phase) { return one_of(phase, POINT_PHASES); }

bool receipt_owned_for_family(const json& receipt, std::string_view family) {
    if (!receipt.is_object()) return false;
    for (const auto key : {"node_id", "quest_id", "session_id", "character_id", "phase"}) {
        if (!is_present(receipt, key)) return false;
    }
    if (!has_text(receipt, "observed_at")) return false;
    const auto phase = text_field(receipt, "phase");
    if (!phase) return false;
    const json& child = value_of(receipt, "child_receipt");
    if (family == "group_npc_navigation") return group_npc_owned(receipt, child, *phase);
    if (family == "quest_item_acquisition") return quest_item_owned(receipt, child, *phase);
    if (family == "direct_dialogue_request") return direct_request_owned(receipt, *phase);
    if (family == "map_quest_card") return map_card_owned(receipt, child, *phase);
    return false;
}

json effect_wait_contract(const json& receipt, std::string_view family) {
    if (!receipt_owned_for_family(receipt, family)) return json();
    json owner = json::object();
    for (const auto key : {"node_id", "quest_id", "session_id", "character_id", "phase"}) owner[key] = receipt.at(key);
    return {{"schema", WAIT_SCHEMA},
            {"kind", WAIT_KIND},
            {"family", family},
            {"owner", std::move(owner)},
            {"receipt_sha256", receipt_sha256(receipt)}};
}

bool can_observe_owned_effect(const json& contract, const json& pending) {
    try {
        if (!contract.is_object() || !pending.is_object()) return false;
        if (!text_is(contract, "schema", WAIT_SCHEMA) ||
            !text_is(contract, "kind", WAIT_KIND)) {
            return false;
        }
        if (!is_present(pending, "operation_id")) return false;
        const auto status = text_field(pending, "status").value_or("");
        if (status != "sent_unconfirmed" && status != "unknown" && status != "intent_persisted") return false;
        const json& input = value_of(pending, "input_receipt");
        if (input.is_object()) {
            const auto input_status = text_field(input, "status").value_or("");
            if (input_status == "dry_run" || input_status == "not_sent") return false;
            const json& attempted = value_of(input, "attempted");
            if (attempted.is_boolean() && !attempted.get<bool>()) return false;
        }
        const json& receipt = value_of(pending, "planner_receipt");
        if (!receipt.is_object()) return false;
        if (text_is(receipt, "dispatch_state", "not_sent")) return false;
        if (!same_member(receipt, pending, "node_id") || !is_present(receipt, "node_id")) return false;
        const auto family = text_field(contract, "family");
        if (!family) return false;
        return effect_wait_contract(receipt, *family) == contract;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace torvek2
