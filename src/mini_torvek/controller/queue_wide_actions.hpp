#pragma once
// The page's stop, reset and page state as the engine controller answers
// them, taking in every queue, as one object: the stop tells every queue
// and a running quest session to stop before the job; a confirmed reset
// tells the quest session first, as the stop does; the page state carries
// the operating and the assistant's queues beside the page controller's own.
//
// Threads: any request thread. It keeps no state of its own; the stop holds
// the controller's lock around the queues' and the job's stop.

#include <functional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class ControllerGate;
class OndriActions;
class OperationActions;

class QueueWideActions {
public:
    using Row = std::function<nlohmann::json(const nlohmann::json& payload)>;

    // What the rows read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        OperationActions& operations;
        OndriActions& ondri;
        // Under the gate's lock: tells every queue and a running quest
        // session to stop.
        std::function<void()> stop_queues;
        // Tells a running quest session to stop (empty: none is wired).
        std::function<void()> stop_quest_session;
        // The page controller's own stop, reset, page state and first
        // state, and whether a job or a blocking read runs.
        Row stop;
        Row reset_task;
        Row snapshot;
        Row bootstrap;
        std::function<bool()> busy;
    };

    explicit QueueWideActions(Links links) : links_(std::move(links)) {}

    // The rows of the stop, the reset and the page state.
    static const ActionTableOf<QueueWideActions>& table();

private:
    nlohmann::json stop(const nlohmann::json& payload);
    nlohmann::json reset_task(const nlohmann::json& payload);
    nlohmann::json snapshot(const nlohmann::json& payload);
    nlohmann::json bootstrap(const nlohmann::json& payload);

    Links links_;
};

}  // namespace mini_torvek
