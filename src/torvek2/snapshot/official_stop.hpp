#pragma once
// `GuardedOfficialStop`: the one game-changing command the quest engine
// sends to the game's command-line tool, "stop_action", which ends the
// character's current automatic activity. It runs at most once per
// operation id: under the input adapter's lock, inside the same armed input
// lease as ordinary input, with its intent recorded in the same input ledger
// before the tool starts, and with an outcome that is never replayed when
// the tool's answer is missing or unclear. A dry-run adapter never starts
// the tool, and no other tool action can be run through it.
//
// Threads: `send` runs on the thread that ticks the run; a stop of the
// adapter from any thread is seen before the tool process is created.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

class WindowsInputAdapter;
class CliReadOnlyClient;
struct InputContext;

inline constexpr std::string_view STOP_METHOD = "stop_action";
inline constexpr std::string_view STOP_ROLE = "gather.owned.stop";

// One started tool process as the stop waits on it.
class StopProcess {
public:
    virtual ~StopProcess() = default;
    // Whether it ended within `timeout`.
    virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
    virtual void kill() = 0;
    // Standard output once it ended (standard error is not kept).
    virtual std::string output() = 0;
    virtual std::optional<int> exit_code() = 0;
};

// Starts the tool with these arguments (no shell, standard input from the
// null device, output captured, no console window); raises when it cannot.
using StopLauncher = std::function<std::unique_ptr<StopProcess>(const std::vector<std::string>& arguments)>;

// The launcher over platform::ChildProcess.
StopLauncher child_process_stop_launcher();

// The gathering rules the stop asks: whether an activity envelope shows a
// stoppable state, and the refusal (empty when it passes) of the
// termination gate of a cleanup or step-termination stop.
struct StopGates {
    std::function<bool(const nlohmann::json& activity)> activity_stoppable;
    std::function<std::string(const nlohmann::json& command, const InputContext& context)> validate_gather_termination_stop;
};

struct StopTimeouts {
    std::chrono::milliseconds answer{30'000};  // the tool's time to answer
    std::chrono::milliseconds after_kill{5'000};
};

class GuardedOfficialStop {
public:
    GuardedOfficialStop(WindowsInputAdapter& adapter, CliReadOnlyClient& client, StopGates gates, StopLauncher launcher = {},
                        StopTimeouts timeouts = {});

    // The stop receipt; never raises for refusals.
    nlohmann::json send(const nlohmann::json& command, const std::string& operation_id, const InputContext& input_context);

private:
    WindowsInputAdapter& adapter_;
    CliReadOnlyClient& client_;
    StopGates gates_;
    StopLauncher launcher_;
    StopTimeouts timeouts_;
};

}  // namespace torvek2
