#pragma once
// `SnapshotEnvelope`: what the graph executor reads of an observation
// snapshot before a planner sees it: the mode it was taken in, whether the
// read reached its end (its reason and `missing` list when not), and its
// provenance (who it belongs to, which read it was and when it was taken).
// The snapshot itself stays whole beside it for the planners, whose family
// sections are still JSON.
//
// Threads: values; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvek2/records/run_state.hpp"

namespace torvek2 {

struct SnapshotEnvelope {
    // `mode` when it is a text.
    std::optional<std::string> mode;
    // True only for the boolean true.
    bool ok = false;
    // `reason` when it is a text that is not empty.
    std::optional<std::string> reason;
    // `missing` as the read gave it (an empty list when absent or null).
    nlohmann::json missing = nlohmann::json::array();
    // The provenance; each is set only when every member of it is: the
    // owner's ids (a text or a whole number each), `observation_source`
    // present, `sequence` a whole number and `observed_at` a text.
    std::optional<CharacterId> character_id;
    std::optional<SessionId> session_id;
    std::optional<std::int64_t> sequence;
    std::optional<std::string> observed_at;

    bool provenance_complete() const { return character_id && session_id && sequence && observed_at; }
    // Reads any snapshot; what it lacks stays empty.
    static SnapshotEnvelope from_json(const nlohmann::json& snapshot);
};

}  // namespace torvek2
