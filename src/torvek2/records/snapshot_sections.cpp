#include "torvek2/records/snapshot_sections.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;

StateProof state_proof(const json& proof) {
    StateProof p;
    p.quest_id = value_of(proof, "quest_id");
    p.step_id = value_of(proof, "step_id");
    p.instance_id = value_of(proof, "instance_id");
    p.accept_time = value_of(proof, "accept_time");
    p.state = text_field(proof, "state");
    p.observed_at = text_field(proof, "observed_at");
    p.confirmed = flag_is_true(proof, "confirmed");
    p.record = proof;
    return p;
}

// The members `evidence::fresh` reads of a record, in a record of their
// own; null for a value that is no record.
EvidenceValue freshness_of(const json& record) {
    if (!record.is_object()) return nullptr;
    json kept = json::object();
    for (const char* key : {"fresh", "certainty", "source", "observation_source", "observed_at", "captured_at", "session_id", "character_id"}) {
        if (const auto it = record.find(key); it != record.end()) kept.emplace(key, *it);
    }
    return kept;
}

InventoryRead inventory_read(const json& inventory) {
    InventoryRead read;
    read.complete = flag_is_true(inventory, "complete");
    read.observed_at = text_field(inventory, "observed_at");
    read.scope = text_field(inventory, "scope");
    read.source = value_of(inventory, "source");
    read.response_sha256 = value_of(inventory, "response_sha256");
    read.freshness = freshness_of(inventory);
    const json& items = value_of(inventory, "items");
    if (!items.is_array()) return read;
    std::vector<InventoryRow>& rows = read.items.emplace();
    rows.reserve(items.size());
    for (const json& item : items) {
        const json& quantity = value_of(item, "quantity");
        rows.push_back({value_of(item, "scope"), value_of(item, "name"),
                        quantity.is_number_integer() ? std::optional<std::int64_t>(quantity.get<std::int64_t>()) : std::nullopt,
                        value_of(item, "item_id"), value_of(item, "category"), value_of(item, "locked_quantity"),
                        value_of(item, "reserved_quantity"), item});
    }
    return read;
}

}  // namespace

InventoryRead inventory_of(const json& snapshot) { return inventory_read(value_of(snapshot, "inventory")); }

CurrentQuest current_quest_of(const json& snapshot) {
    const json* quest = &value_of(snapshot, "current_quest");
    if (quest->is_null()) quest = &value_of(value_of(snapshot, "quest_state_read"), "current_quest");
    CurrentQuest q;
    if (!quest->is_object()) return q;
    q.present = true;
    q.quest_id = value_of(*quest, "quest_id");
    q.instance_id = value_of(*quest, "instance_id");
    q.accept_time = value_of(*quest, "accept_time");
    q.step_id = value_of(*quest, "step_id");
    q.step_index = value_of(*quest, "step_index");
    q.process_started_at = value_of(*quest, "process_started_at");
    q.source = value_of(*quest, "source");
    q.observed_at = value_of(*quest, "observed_at");
    q.confirmed = flag_is_true(*quest, "confirmed");
    q.freshness = freshness_of(*quest);
    return q;
}

std::vector<StateProof> state_proofs_of(const json& snapshot) {
    std::vector<StateProof> proofs;
    for (const json& proof : value_of(snapshot, "state_proofs")) proofs.push_back(state_proof(proof));
    return proofs;
}

SnapshotSections SnapshotSections::from_json(const json& snapshot) {
    SnapshotSections s;
    // Iterated as JSON iterates a value, so that a section of another shape
    // reads as the executor always read it.
    s.state_proofs = state_proofs_of(snapshot);
    for (const json& active : value_of(snapshot, "active_objectives")) {
        s.active_objectives.push_back({value_of(active, "quest_id"), value_of(active, "step_id"), value_of(active, "objective_index")});
    }
    for (const json& effect : value_of(snapshot, "step_effects")) {
        s.step_effects.push_back({value_of(effect, "quest_id"), value_of(effect, "step_id"), flag_is_true(effect, "complete"), has_text(effect, "source")});
    }
    for (const json& row : value_of(snapshot, "goal_reservations")) s.goal_reservations.push_back(row);
    for (const json& gap : value_of(snapshot, "goal_reservation_gaps")) s.goal_reservation_gaps.push_back(gap);
    s.inventory = inventory_of(snapshot);
    s.current_quest = current_quest_of(snapshot);
    s.process_started_at = value_of(value_of(snapshot, "identity"), "process_started_at");
    s.bag_blocked = flag_is_true(snapshot, "bag_blocked");
    const json& state_read = value_of(snapshot, "quest_state_read");
    s.quest_state_read_failed = !state_read.is_null() && !flag_is_true(state_read, "ok");
    return s;
}

}  // namespace torvek2
