#pragma once
// What the gathering planners lay out for the gathering observer and the
// official stop's gate: a route's selection tape and the travel-link click
// of a settled detail. Their input rows stay as the proposal carries them.
//
// Threads: values; any thread.

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

// A route's selection tape: its input rows (`actions`) and where the detail
// card's regions lie once it is laid (`detail_geometry`).
struct GatherTape {
    EvidenceValue actions;
    EvidenceValue detail_geometry;

    // The tape builder's record; a member it lacks stays null.
    static GatherTape of(const nlohmann::json& record);
};

// The official tool's get_activity answer the gathering observer follows,
// its envelope as the tool gave it.
struct ActivityRead {
    EvidenceValue envelope;
};

// The travel-link click of a settled, owned detail: one input row.
struct GatherLink {
    EvidenceValue action;
};

}  // namespace torvek2
