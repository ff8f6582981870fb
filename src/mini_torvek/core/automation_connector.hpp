#pragma once
// What a job's automation service needs of the game's command-line tool:
// connecting, the activity record, and the per-thread bindings that make the
// tool's reads stop with the job and its acting commands ask the job's
// ownership check first. The tool's connector implements it; tests may
// script it.
//
// Threads: the bindings apply to the calling thread only (the job's worker).

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationConnector {
public:
    using Check = std::function<void()>;
    using Status = std::function<void(const std::string&)>;

    virtual ~AutomationConnector() = default;

    // Reads the tool's status and its command list; MiniError with the
    // connector's message when the pipe is not connected or the list cannot
    // be read. Returns the sorted command names.
    virtual std::vector<std::string> connect() = 0;
    // For the calling thread: reads call `check` between their retries and
    // report through `status` (an empty check unbinds).
    virtual AutomationConnector& bind_observation(Check check, Status status = {}) = 0;
    // For the calling thread: acting commands call `guard` first (empty:
    // unbind). Reads never do.
    virtual AutomationConnector& bind_input_guard(Check guard) = 0;
    // The tool's activity record (the answer of "get_activity").
    virtual nlohmann::json read_activity() = 0;
};

}  // namespace mini_torvek
