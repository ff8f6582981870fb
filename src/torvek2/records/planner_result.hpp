#pragma once
// `PlannerResult`: what a node's planner decided, as the graph executor
// acts on it. The planner's record stays whole beside it (the run's event
// keeps it as written); the executor reads its status as an enum and the
// members it acts on once.
//
// Threads: values; any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

// The planner statuses the executor acts on; any other (or none) is a wait.
enum class PlanStatus { action, complete, transition, restore_pending, supply_retry, recovered, waiting };
// The status a written form names; `waiting` for any other text (or none).
PlanStatus plan_status(std::string_view text);

struct PlannerResult {
    PlanStatus status = PlanStatus::waiting;
    // The status as written ("" when absent or not a text).
    std::string status_text;
    // `reason` ("" when absent or empty).
    std::string reason;
    bool prior_effect_confirmed = false;
    // The evidence the result proves with: `effect_evidence`, else
    // `evidence`; null when neither holds anything.
    EvidenceValue evidence;
    // The planner's record as it gave it.
    EvidenceValue record;

    // `reason`, else `fallback`.
    std::string reason_or(std::string_view fallback) const { return reason.empty() ? std::string(fallback) : reason; }
    // A member of the record (null when absent).
    const nlohmann::json& member(std::string_view key) const;
    static PlannerResult from_json(nlohmann::json record);
};

// The direct dialogue request reconciler's answer: whether the request's
// effect was observed, and the evidence it was observed on.
struct DialogueRequestAnswer {
    bool effect_observed = false;
    EvidenceValue effect_evidence;
};

// The evidence row that proves a node's objective reached, as the snapshot
// holds it.
struct ObjectiveEffect {
    EvidenceValue row;

    // The effect a query found: none for a null row.
    static std::optional<ObjectiveEffect> found(nlohmann::json row);
};

// The direct dialogue request reconciler's verdict on the pending request,
// as the operation planner acts on it: its status ("effect_observed",
// "probe_only", "pending", ...; "" when not a text), its reason when a
// text, the effect evidence it observed (null when none), and the verdict
// whole as the planner's result records it.
struct DialogueReconciliation {
    std::string status;
    std::optional<std::string> reason;
    EvidenceValue effect_evidence;
    EvidenceValue record;

    static DialogueReconciliation of(nlohmann::json record);
};

// The game's own story step adopting a proposal's input as its intent, as
// the story handoff proves it: an intermediate effect only, never the
// objective's or the quest's completion.
struct StoryAdoption {
    EvidenceValue proof;
};

// What the engine supports of a node's operation (its planner, adapters,
// evidence and what its definition still misses), the diagnostic a wait
// for unavailable evidence carries as it is.
struct OperationSupport {
    EvidenceValue record;
};

// The acceptance effect of a pending acceptance input: the game's accepted
// state proof, as the snapshot holds it.
struct AcceptanceProof {
    EvidenceValue state_proof;
};

}  // namespace torvek2
