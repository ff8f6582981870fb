#pragma once
// The proofs a pointer click and an owned Escape need before they may go out.
// A pointer click is split across ticks: a probe that only moves the cursor,
// an observation of the game's own pointer ray test at the cursor, then the
// click or one wheel notch at the unchanged position. The Escape that closes
// a material detail view goes out only while its exact receiver is confirmed
// in the current scene. The input adapter runs these checks once during
// validation and again inside every dispatch check; the scene readers are
// passed with the command.
//
// Records (JSON objects, keys as the journal writes them):
// - probe context (`probe_context` of a pointer command): `input_epoch`,
//   `target_ui_pointer`, `control_pointer`, `root_object_pointer`,
//   `window_id`, `target_index`, `model_event_id`, `scene_signature`,
//   `source_hashes`, `frame_id`, `window_signature`, `before_results_hash`,
//   `point`, `point_screen`, `before_position`, `pointer_action`,
//   `scroll_delta`;
// - pointer proof (`pointer_verified`): `confirmed`, `source_refs`,
//   `input_epoch`, `probe_context`, `probe_operation_id`, `observed_at`;
// - scene observation (a pointer reader's answer, a SceneObservation):
//   `confirmed`, `input_epoch`, `scene_signature`, `source_refs`,
//   `observed_at` and, for a click or scroll, `pointer_verified`;
// - Escape binding (`escape_binding`) and receiver observation: `target_id`,
//   `source_guard_kind`, `input_epoch`, the receiver identities, `source_revision`,
//   `scene_signature`, `frame_id`, `window_signature`, `source_refs`, `observed_at`.
//
// Every failure raises std::runtime_error with its snake_case reason.
// Threads: the sending thread, under the adapter's locks.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/io/live_io.hpp"
#include "torvek2/records/scene_observation.hpp"

namespace torvek2 {

class InputLedger;
class Transport;

// Reads the current scene for a command on the current window record.
using SceneReader = std::function<SceneObservation(const InputCommand& command, const WindowSnapshot& window)>;
// The scene check of a plain click on the current window record: raises its
// refusal when the game would not give the click to what it was aimed at.
using ClickGuard = std::function<void(const InputCommand& command, const WindowSnapshot& window)>;

// What the checks need of the adapter.
struct ProofContext {
    std::string current_epoch;
    std::string last_input_operation_id;
    const InputLedger* ledger = nullptr;
    Transport* transport = nullptr;
    base::Clock* clock = nullptr;
};

// The pointer target check of "pointer_probe", "pointer_click" and
// "pointer_scroll".
void pointer_guard(const InputCommand& command, const WindowSnapshot& window, const SceneReader& reader,
                   const ProofContext& context);
// The owned Escape receiver check.
void escape_guard(const InputCommand& command, const WindowSnapshot& window, const SceneReader& reader,
                  const ProofContext& context);
// A zoned ISO time within 0.5 s ahead to 5 s behind `now`; raises
// "pointer_current_observation_time_required" for a missing or unreadable
// text and "pointer_current_observation_stale" for one without a zone or
// outside the window.
base::WallTime pointer_observed_time(const nlohmann::json& value, base::WallTime now);

}  // namespace torvek2
