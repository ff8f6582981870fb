#pragma once
// Whether an intermediate on-screen effect a planner receipt promised
// (`expected_effect` of kind "ui_state") has really appeared in fresh, owned
// evidence observed after the receipt.
//
// Threads: pure function (reads the clock).

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2 {

// A copy of the snapshot's first `ui_effect_proofs` entry that proves the
// receipt's expected effect for the node, or null.
nlohmann::json current_ui_effect(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                 base::Clock& clock = base::system_clock());

}  // namespace torvek2
