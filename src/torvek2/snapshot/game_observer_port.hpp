// Private header: only source files include it (it answers whole JSON records by value).
#pragma once
// The snapshot assembly as the graph executor's observer: each tick's read
// and the last read's frame and input context, unchanged.
//
// Threads: those of the observer it wraps.

// The executor's observer answers records by value, so this small port
// needs the whole JSON type; only the session level includes it.
#include <nlohmann/json.hpp>

#include "torvek2/run/graph_executor.hpp"
#include "torvek2/snapshot/game_observer.hpp"

namespace torvek2 {

class GameObserverPort : public Observer {
public:
    explicit GameObserverPort(GameObserver& observer) : observer_(observer) {}
    nlohmann::json read(const nlohmann::json& node) override { return observer_.read(node); }
    nlohmann::json last_frame() const override { return observer_.last_frame(); }
    nlohmann::json last_input_context() const override { return observer_.last_input_context(); }

private:
    GameObserver& observer_;
};

}  // namespace torvek2
