#pragma once
// The guard of a direct dialogue request: a dialogue choice the engine
// selects with a pointer input while the quest effect's owner is not yet
// proven. `request_identity` names one selection transaction: two request
// bindings are the same request exactly when their identities are equal.
// No observation time enters the identity.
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

}  // namespace torvek2
