#pragma once
// One wait's diagnostics, shared by the idle wait and the window's
// foreground wait: counts of what the samples saw, reported when the wait
// starts, at most every 5 s while it lasts, and when it ends. Internal to
// the window area.

#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::detail {

class WaitTrace {
public:
    WaitTrace(std::string gate, const StatusSink& sink, base::Clock& clock);
    ~WaitTrace();
    WaitTrace(const WaitTrace&) = delete;
    WaitTrace& operator=(const WaitTrace&) = delete;

    void record(const IdleObservation& observation, const nlohmann::json& context);
    // Reports nothing when the wait was ready at once.
    void finish(const std::string& phase, const IdleObservation* observation, const nlohmann::json& context);
    void finish(const std::string& phase, const IdleObservation* observation);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The name of an error's kind, as the wait traces record it.
std::string error_kind(const std::exception& e);
// Rounded to three decimals, as the traces and samples report seconds.
base::Seconds round_millis(base::Seconds time);

}  // namespace mini_torvek::detail
