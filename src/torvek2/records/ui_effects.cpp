#include "torvek2/records/ui_effects.hpp"

#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr const char* SCOPE_KEYS[] = {"phase", "instance_id", "accept_time", "step_id", "objective_index", "source_revision"};

std::optional<base::WallTime> time_of(const json& record) {
    const auto text = text_field(record, "observed_at");
    if (!text) return std::nullopt;
    try {
        return evidence::stamp(*text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

bool proves(const json& proof_fields, const json& fields, const json& changed) {
    if (!proof_fields.is_object()) return false;
    for (const auto& [key, value] : fields.items()) {
        const auto it = proof_fields.find(key);
        if (it == proof_fields.end() || *it != value) return false;
    }
    for (const auto& [key, value] : changed.items()) {
        const auto it = proof_fields.find(key);
        if (it == proof_fields.end() || it->is_null() || *it == value) return false;
    }
    return true;
}

}  // namespace

json current_ui_effect(const json& node, const json& snapshot, const json& receipt, base::Clock& clock) {
    if (!receipt.is_object()) return json();
    const json* expected = object_field(receipt, "expected_effect");
    if (!expected || !text_is(*expected, "kind", "ui_state")) return json();
    const json* fields = object_field(*expected, "fields");
    const json* changed = object_field(*expected, "changed_fields");
    if (!fields || !changed || (fields->empty() && changed->empty())) return json();
    const auto receipt_time = time_of(receipt);
    if (!receipt_time || !snapshot.is_object()) return json();
    const auto proofs = snapshot.find("ui_effect_proofs");
    if (proofs == snapshot.end() || !proofs->is_array()) return json();
    for (const json& proof : *proofs) {
        if (!proof.is_object() || !evidence::fresh(proof, snapshot, clock)) continue;
        if (!text_is(proof, "kind", "ui_state")) continue;
        if (proof.value("node_id", json()) != node.value("id", json()) ||
            proof.value("quest_id", json()) != node.value("quest_id", json())) {
            continue;
        }
        bool in_scope = true;
        for (const char* key : SCOPE_KEYS) {
            const auto want = expected->find(key);
            if (want == expected->end() || want->is_null()) continue;
            if (proof.value(key, json()) != *want) in_scope = false;
        }
        if (!in_scope) continue;
        const auto at = time_of(proof);
        if (!at || *at <= *receipt_time) continue;
        if (proves(proof.value("fields", json()), *fields, *changed)) return proof;
    }
    return json();
}

}  // namespace torvek2
