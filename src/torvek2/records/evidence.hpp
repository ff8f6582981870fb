#pragma once
// The time and freshness rules every quest observation is judged by, in one
// place: observers, the snapshot assembly, the executor's helpers and the
// planners all ask these two functions, so a record counts as current in
// one way everywhere.
//
// Threads: pure functions (the clock is read, never changed).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2::evidence {

inline constexpr std::string_view TIMEZONE_REQUIRED = "timezone_required";

// The freshness window: an observation may be this old, or this far ahead of
// the reader's clock, and still count as current.
inline constexpr std::chrono::milliseconds MAX_AGE{5000};
inline constexpr std::chrono::milliseconds MAX_AHEAD{500};

// A zone-aware instant of an ISO 8601 text ("Z" reads as "+00:00").
// std::invalid_argument TIMEZONE_REQUIRED for a time without a zone,
// std::invalid_argument "invalid_timestamp" for one that does not parse.
base::WallTime stamp(std::string_view text);

// Whether `record` is current, owned evidence: a record, not marked stale
// (`fresh` false) or doubtful (`certainty` unknown, uncertain, conflicting),
// with a source, observed (`observed_at`, else `captured_at`) within the
// window of `now` (the snapshot's `now` when present, else the clock), and
// carrying the snapshot's non-empty `session_id` and `character_id`.
bool fresh(const nlohmann::json& record, const nlohmann::json& snapshot, base::Clock& clock = base::system_clock());

// The earlier of two zoned ISO times, as written (the first of equal
// instants); the refusals of stamp for a text that is not one.
std::string earlier_time(const nlohmann::json& a, const nlohmann::json& b);

// now - observed within [-MAX_AHEAD, MAX_AGE], both ends included.
bool within_window(base::WallTime now, base::WallTime observed);

// Whether evidence is in scope of the node's quest, its step (when the node
// has one) and, with `objective`, its objective index; values compare as
// texts, so 7 and "7" agree.
bool scope(const nlohmann::json& evidence, const nlohmann::json& node, bool objective = false);

}  // namespace torvek2::evidence
