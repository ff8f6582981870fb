#pragma once
// When an owned gathering activity is idle, when it may be stopped, and when
// the quest step it served has ended, decided from evidence alone.
//
// `activity_idle` and `activity_stoppable` decode the envelope the game's
// official command-line tool answers to "get_activity" (`ok`, `method`,
// `body`, `observed_at`, `response_sha256`). A flag is the top-level value
// of its name when that key is present, else the value in its group
// (`combatState`, `autoPlay`, `autoTravel`, `dialogue`) when the group is a
// record; absence never counts as false.
//
// `gather_termination_evidence` recognises that the typed quest step of an
// owned gathering activity completed while the activity ran; the observer
// then only cleans up, and its stop carries that evidence.
// `validate_gather_termination_stop` is the official stop's extra gate for
// such a stop: it recomputes the evidence at dispatch from the context the
// command saved.
//
// Nothing here reads process memory, sends input or runs the tool.
//
// Threads: pure functions apart from reading the data files (the stop
// sources afresh at each call, the schema and bindings once per root).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/gather_records.hpp"

namespace torvek2 {

struct InputContext;  // records/input_context.hpp

inline constexpr std::string_view LIFE_SOURCE_MAP_FILE = "data/r3-life/source-map.json";
inline constexpr std::string_view TERMINATION_SEMANTICS = "owned_native_step_termination";
inline constexpr std::string_view TERMINATION_STOP_REFUSED = "owned_native_step_termination_stop_context_changed";

// The gathering selection tape of a route for a viewport width and height,
// a UI percent and a safe rectangle (left, top, width, height, or null).
// The planners' tape builder in production; the evidence recomputes an
// owned tape with it.
using GatherTapeBuilder = std::function<GatherTape(const std::string& route_id, const nlohmann::json& width, const nlohmann::json& height,
                                                   double ui_percent, const nlohmann::json& safe_rect)>;

// True idle, false busy, nothing when the envelope cannot decide.
std::optional<bool> activity_idle(const nlohmann::json& envelope);
// Whether the envelope shows the "Stop" state with nothing else in the way.
bool activity_stoppable(const nlohmann::json& envelope);

// The `source_refs` of the life source map below `data_root`, read at every
// call.
// std::invalid_argument "life_source_map_invalid" when the file is not JSON
// or has no such list; the file read's own errors pass through.
nlohmann::json stop_sources(const std::filesystem::path& data_root);

// The step termination evidence of an owned gathering activity, or null.
// Never raises: any mismatch or malformed input gives null. Freshness is
// judged at the snapshot's `now`, else at the clock.
nlohmann::json gather_termination_evidence(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                           const nlohmann::json& receipt, const GatherTapeBuilder& tape, base::Clock& clock = base::system_clock());

// Nothing when the stop may go on; std::invalid_argument
// TERMINATION_STOP_REFUSED otherwise. A stop that is neither cleanup-only
// nor carries termination evidence passes untouched. `context` is the
// current input context (`window.process_started_at`, `session_id`,
// `character_id`); `now` the dispatch time.
void validate_gather_termination_stop(const std::filesystem::path& data_root, const nlohmann::json& command, const InputContext& context,
                                      base::WallTime now, const GatherTapeBuilder& tape);

}  // namespace torvek2
