#pragma once
// `LatestFrame`: the observer's latest UI frame as a guard takes it just
// before an input (a private copy): what the guard compares with the binding
// and the input context (the window signature, the frame id, the input
// owner's epoch, the process and its start), and the frame whole for the
// scene readers. Identities are the observer's and the game's values and
// stay as written.
//
// Threads: values; any thread.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct LatestFrame {
    // Each as written; null when absent.
    EvidenceValue window_signature;
    EvidenceValue frame_id;
    EvidenceValue input_epoch;  // the input owner's
    EvidenceValue pid;          // the frame's own
    EvidenceValue window_pid;   // the frame window's
    EvidenceValue process_started_at;
    EvidenceValue record;

    // The frame an observer wrote as `frame`; none unless it is a record
    // (an observer that has seen no frame yet holds none).
    static std::optional<LatestFrame> of(nlohmann::json frame);
};

}  // namespace torvek2
