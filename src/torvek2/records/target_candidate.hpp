#pragma once
// `TargetCandidate`: the input target the planner's target builder makes of
// a bound UI read: whether it is ready (the builder found a point the input
// may use), what is missing when it is not, and the candidate whole as the
// observation records it (its point, its rectangle and its proofs stay as
// the builder wrote them; the observation writes them out as they are).
//
// Threads: values; any thread.

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct TargetCandidate {
    // The candidate's `status` is "ready".
    bool ready = false;
    // The candidate's `missing` as written (null when it names none).
    EvidenceValue missing;
    EvidenceValue record;

    // The candidate a builder wrote as `record`.
    static TargetCandidate of(nlohmann::json record);
};

}  // namespace torvek2
