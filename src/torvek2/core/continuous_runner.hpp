#pragma once
// The continuous runner's progress policy: whether a driver that just got a
// run's report keeps observing (true) or stops and hands the run to the user
// (false). Most waits are judged by their reason; a wait that carries a wait
// contract is judged by the contract alone.
//
// Threads: pure function.

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// `report` is a session report (with `execution`) or an executor report.
bool observation_can_progress(const nlohmann::json& report);

}  // namespace torvek2
