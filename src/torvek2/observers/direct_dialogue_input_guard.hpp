#pragma once
// The guard of a direct dialogue request: a dialogue choice the engine
// selects with a pointer input while the quest effect's owner is not yet
// proven. `request_identity` names one selection transaction: two request
// bindings are the same request exactly when their identities are equal.
// No observation time enters the identity. The identity is bound into the
// layout's pointer semantics before a probe is prepared, so the probe's
// scene signature digests the exact request; and a probe sent for the
// request whose pointer cache has not moved yet gives a wait record that
// only permits observing on (it proves no effect and allows no resend).
//
// Threads: pure functions.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view MSG_REQUEST_BINDING_REQUIRED = "current direct dialogue request binding required";
inline constexpr std::string_view MSG_REQUEST_OWNERSHIP_INCOMPLETE =
    "direct dialogue transaction/source ownership incomplete";
inline constexpr std::string_view MSG_REQUEST_IDENTITY_INCOMPLETE = "direct dialogue request identity incomplete";

// The identity of a request binding; std::invalid_argument with one of the
// three messages above for a binding that is not a record, not input-owned
// or incomplete.
nlohmann::json request_identity(const nlohmann::json& request);

inline constexpr std::string_view DIRECT_DIALOGUE_GUARD_KIND = "direct-dialogue-request";
inline constexpr std::string_view PROBE_WAIT_KIND = "direct_dialogue_probe_cache_pending";
inline constexpr std::string_view PROBE_WAIT_SOURCE = "current rooted dialogue transaction and unchanged owned pointer cache";
inline constexpr std::string_view PROBE_PHASE = "direct_dialogue.request_probe";

// Replaces the layout snapshot's `pointer_semantics` with a copy of them
// (else of its `details`, else empty) holding the request's identity as
// `direct_dialogue_request`, and returns the snapshot; fails as
// request_identity does, leaving the snapshot unchanged.
nlohmann::json& bind_direct_request_semantics(nlohmann::json& snapshot, const nlohmann::json& request);

// The wait record for the one sent, input-owned probe of exactly this
// request while the game's pointer cache is still the one from before the
// probe; null for anything else (never throws). `candidate` is the dialogue
// target's binding, `snapshot` the layout snapshot, `request` the request
// rebuilt from the current reads, `pending` the executor's pending input.
nlohmann::json direct_dialogue_probe_wait(const nlohmann::json& candidate, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                          const nlohmann::json& node, const nlohmann::json& request, const nlohmann::json& pending);

}  // namespace torvek2
