#pragma once
// `SnapshotSections`: the quest sections of an observation snapshot the
// graph executor decides on itself, read once when it accepts the snapshot:
// the typed quest state proofs, the objectives the game names active, the
// steps' effects, the bag read, whether the bag is full, and the goal
// reservation rows the observers found. A row's ids stay as written, since
// the executor compares them with the graph's own and the requests' scopes
// as written; a proof keeps its record beside them, as the run record and
// the freshness check take it. The planners get them beside the snapshot
// whole (`PlanSnapshot`); their own families' sections are still JSON.
//
// Threads: values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"
#include "torvek2/records/snapshot_envelope.hpp"

namespace torvek2 {

// One typed proof of where a quest stands.
struct StateProof {
    // As written (null when absent).
    EvidenceValue quest_id;
    EvidenceValue step_id;
    EvidenceValue instance_id;
    EvidenceValue accept_time;
    // When a text.
    std::optional<std::string> state;
    std::optional<std::string> observed_at;
    // True only for the boolean true.
    bool confirmed = false;
    EvidenceValue record;
};

// An objective the game names active.
struct ActiveObjective {
    EvidenceValue quest_id;
    EvidenceValue step_id;
    EvidenceValue objective_index;
};

// What the game shows of a step's effect.
struct StepEffect {
    EvidenceValue quest_id;
    EvidenceValue step_id;
    // True only for the boolean true.
    bool complete = false;
    // A source text that is not empty.
    bool sourced = false;
};

// One row of the bag read.
struct InventoryRow {
    EvidenceValue scope;
    EvidenceValue name;
    // When a whole number as written (not a float).
    std::optional<std::int64_t> quantity;
    // As written (null when absent).
    EvidenceValue item_id;
    EvidenceValue category;
    EvidenceValue locked_quantity;
    EvidenceValue reserved_quantity;
    // The row whole, as a proof of what the bag held quotes it.
    EvidenceValue record;
};

// The bag read.
struct InventoryRead {
    // True only for the boolean true.
    bool complete = false;
    // When a text.
    std::optional<std::string> observed_at;
    std::optional<std::string> scope;
    // As written (null when absent).
    EvidenceValue source;
    EvidenceValue response_sha256;
    // When the read lists its items.
    std::optional<std::vector<InventoryRow>> items;
    // The members the freshness rule reads, when the read is a record (null
    // otherwise): `evidence::fresh` answers on it as on the read whole.
    EvidenceValue freshness;
};

// The current quest the quest state read names: the snapshot's
// `current_quest`, else the one its `quest_state_read` holds.
struct CurrentQuest {
    // Whether there is one and it is a record.
    bool present = false;
    // As written (null when absent).
    EvidenceValue quest_id;
    EvidenceValue instance_id;
    EvidenceValue accept_time;
    EvidenceValue step_id;
    EvidenceValue step_index;
    EvidenceValue process_started_at;
    EvidenceValue source;
    EvidenceValue observed_at;
    // True only for the boolean true.
    bool confirmed = false;
    // The members the freshness rule reads (null when there is none).
    EvidenceValue freshness;
};

struct SnapshotSections {
    // Each section's entries in the order the snapshot lists them (the
    // values of a record, none for null, the value itself for any other).
    std::vector<StateProof> state_proofs;
    std::vector<ActiveObjective> active_objectives;
    std::vector<StepEffect> step_effects;
    std::vector<EvidenceValue> goal_reservations;
    std::vector<EvidenceValue> goal_reservation_gaps;
    InventoryRead inventory;
    CurrentQuest current_quest;
    // The snapshot identity's `process_started_at` as written (null when absent).
    EvidenceValue process_started_at;
    // True only for the boolean true.
    bool bag_blocked = false;
    // A `quest_state_read` that is there and not ok.
    bool quest_state_read_failed = false;

    // Reads any snapshot; what it lacks stays empty.
    static SnapshotSections from_json(const nlohmann::json& snapshot);
};

// One observation a tick accepted: the snapshot whole, as the planners read
// it, beside its envelope and sections, each read once on acceptance.
struct AcceptedSnapshot {
    EvidenceValue snapshot;
    SnapshotEnvelope envelope;
    SnapshotSections sections;
};

// What a planner plans on: the snapshot whole and, when the executor
// accepted it, the sections it read once on acceptance (null otherwise: a
// reader then reads the JSON itself). It stands wherever the snapshot's JSON
// is asked for, so a planner that reads only the JSON takes it as it is.
struct PlanSnapshot {
    PlanSnapshot(const nlohmann::json& whole, const SnapshotSections* sections = nullptr) : whole(whole), sections(sections) {}
    operator const nlohmann::json&() const { return whole; }
    const nlohmann::json& whole;
    const SnapshotSections* sections;
};

// The snapshot's state proofs, bag read and current quest alone, each read
// as `SnapshotSections` reads it.
std::vector<StateProof> state_proofs_of(const nlohmann::json& snapshot);
InventoryRead inventory_of(const nlohmann::json& snapshot);
CurrentQuest current_quest_of(const nlohmann::json& snapshot);

}  // namespace torvek2
