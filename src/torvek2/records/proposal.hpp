#pragma once
// `Proposal`: one input a planner proposes for its node, as the action port
// prepares it. The port decides from the typed members: the status, what the
// proposal is bound to (the window signature, session and frame it was made
// on, the owner its receipt names), the evidence it rests on, when that was
// observed, and its input rows. The planner's record stays whole beside
// them: the run keeps it in its pending input as written, and the prepared
// input's evidence reference is a digest of it.
//
// Threads: values; any thread.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct Proposal {
    // `status` ("" when absent or not a text); "ready" or "action" may be sent.
    std::string status;
    // What the proposal was made on, as texts; nothing when it names none.
    std::optional<std::string> window_signature;
    std::optional<std::string> session_id;
    std::optional<std::string> frame_id;
    // `next_receipt.owner` (null when it names none): [pid, process start,
    // character, session].
    EvidenceValue owner;
    // `source_refs`, else `evidence`.
    EvidenceValue source_refs;
    // `observed_at`, else `next_receipt.captured_at`, as a text ("" for none).
    std::string observed_at;
    // The input rows: `actions`, else its single `action`, else one row of
    // its flat fields (`input_kind`, `target_id`, `point_client`, `key`).
    EvidenceValue rows;
    // The planner's record as it gave it.
    EvidenceValue record;

    bool ready() const { return status == "ready" || status == "action"; }
    // Reads any record; what it lacks stays empty, for the port to refuse.
    static Proposal from_json(nlohmann::json record);
};

}  // namespace torvek2
