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

#include <nlohmann/json.hpp>

namespace torvek2 {

struct LatestFrame {
    // Each as written; null when absent.
    nlohmann::json window_signature;
    nlohmann::json frame_id;
    nlohmann::json input_epoch;  // the input owner's
    nlohmann::json pid;          // the frame's own
    nlohmann::json window_pid;   // the frame window's
    nlohmann::json process_started_at;
    nlohmann::json record;

    // The frame an observer wrote as `frame`; none unless it is a record
    // (an observer that has seen no frame yet holds none).
    static std::optional<LatestFrame> of(nlohmann::json frame);
};

}  // namespace torvek2
