#pragma once
// The page's stop and reset as the engine controller answers them, taking
// in every queue, as one object: the stop tells every queue and a running
// quest session to stop before the job; a confirmed reset tells the quest
// session first, as the stop does.
// The engine's hooks take them in the same way: the update's stop stops every
// queue first, its reset is not ready while the operating or the assistant's
// queue runs, and the close waits for those queues' dispatchers after the
// job's worker.
//
// Threads: any request thread, and the engine child's hook calls. It keeps
// no state of its own; the stop holds the controller's lock around the
// queues' and the job's stop.

#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class ControllerGate;
class OndriActions;
class OperationActions;
class OperationQueue;

class QueueWideActions {
public:
    using Row = std::function<nlohmann::json(const nlohmann::json& payload)>;

    // What the rows read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        OperationActions& operations;
        OndriActions& ondri;
        // Every queue, in the order they are told to stop (null: not open,
        // or ended).
        std::function<std::vector<OperationQueue*>()> queues;
        // Tells a running quest session to stop (empty: none is wired).
        std::function<void()> stop_quest_session;
        // The page controller's own stop and reset.
        Row stop;
        Row reset_task;
        // The page controller's own engine hooks, and whether the calling
        // thread is the job's worker.
        std::function<nlohmann::json()> stop_reset;
        std::function<nlohmann::json()> reset_status;
        std::function<nlohmann::json(base::Seconds timeout)> close;
        std::function<bool()> on_worker_thread;
    };

    explicit QueueWideActions(Links links) : links_(std::move(links)) {}

    // The rows of the stop and the reset.
    static const ActionTableOf<QueueWideActions>& table();

    // Tells every queue and a running quest session to stop.
    void stop_queues();

    // ---- the engine's hooks ----
    nlohmann::json engine_stop_reset();
    nlohmann::json engine_reset_status();
    // Closes the assistant, stops every queue and closes the page
    // controller, then waits up to `timeout` for the operating and the
    // assistant's dispatchers (never the caller's own).
    nlohmann::json close(base::Seconds timeout);

private:
    nlohmann::json stop(const nlohmann::json& payload);
    nlohmann::json reset_task(const nlohmann::json& payload);

    Links links_;
};

}  // namespace mini_torvek
