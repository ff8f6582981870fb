#pragma once
// `InputContext`: what an observation read its inputs against (the
// snapshot's `input_context`), as the action port checks every row before
// it is sent: the window it read, whose character and session, the window's
// signature, the process start the character read saw, the graph's source
// revision, when the read began and, once a frame and a UI are in view, the
// frame and the UI's safe rectangle. Members keep the snapshot's key names;
// the values the character read and the graph wrote stay as written.
//
// Threads: values; any thread.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"
#include "torvek2/records/window_snapshot.hpp"

namespace torvek2 {

struct InputContext {
    WindowSnapshot window;
    std::string character_id;
    std::string session_id;
    std::string window_signature;
    // As the character read wrote it (null when it saw none); absent only in
    // a record written without it.
    std::optional<EvidenceValue> observed_process_started_at;
    EvidenceValue source_revision;  // the graph's `source_fingerprint`
    std::string observed_at;
    EvidenceValue frame_id;   // null: no frame in view (then not written)
    EvidenceValue safe_rect;  // null: no UI rectangle (then not written)

    // The record as the snapshot holds it: the window with its `identity`.
    nlohmann::json to_json() const;
    // The record `to_json` writes; raises the JSON library's error for a
    // window or a member of the wrong kind.
    static InputContext from_json(const nlohmann::json& record);
    // The snapshot's `input_context` as `from_json` reads it; a snapshot
    // without one gives the empty context (no window, owner or revision),
    // which an action port refuses.
    static InputContext of_snapshot(const nlohmann::json& snapshot);
};

}  // namespace torvek2
