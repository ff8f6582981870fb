#include "mini_torvek/controller/queue_wide_actions.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/operation_actions.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {
using nlohmann::json;

const ActionTableOf<QueueWideActions>& QueueWideActions::table() {
    static const ActionTableOf<QueueWideActions> rows = {
        {"stop", &QueueWideActions::stop},
        {"reset_task", &QueueWideActions::reset_task},
    };
    return rows;
}

json QueueWideActions::stop(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    stop_queues();
    return links_.stop(p);
}

json QueueWideActions::reset_task(const json& p) {
    // A confirmed reset first tells a running quest session to stop, as stop does.
    if (p.is_object() && p.value("confirm", json()) == true) {
        std::lock_guard lock(links_.gate.lock());
        if (links_.stop_quest_session) links_.stop_quest_session();
    }
    return links_.reset_task(p);
}

void QueueWideActions::stop_queues() {
    for (OperationQueue* queue : links_.queues()) {
        if (queue) queue->stop();
    }
    if (links_.stop_quest_session) links_.stop_quest_session();
}

// ---- the engine's hooks ----

json QueueWideActions::engine_stop_reset() {
    {
        std::lock_guard lock(links_.gate.lock());
        stop_queues();
        links_.stop(json::object());
    }
    return links_.stop_reset();
}

json QueueWideActions::engine_reset_status() {
    json answer = links_.reset_status();
    if (answer.value("ready", false) && (links_.operations.queue().active() || links_.ondri.queue().active())) {
        return {{"ready", false}, {"message", std::string(MSG_WAITING_FOR_JOB_END)}};
    }
    return answer;
}

json QueueWideActions::close(base::Seconds timeout) {
    links_.ondri.close();
    stop_queues();
    json answer = links_.close(timeout);
    // A dispatcher ends after the job's worker: neither waits for itself.
    for (OperationQueue* queue : {&links_.operations.queue(), static_cast<OperationQueue*>(&links_.ondri.queue())}) {
        if (std::this_thread::get_id() != queue->dispatch_thread() && !links_.on_worker_thread()) {
            queue->wait_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(timeout, base::Seconds{0.0})));
        }
        if (queue->active()) answer["worker_stopped"] = false;
    }
    return answer;
}

}  // namespace mini_torvek
