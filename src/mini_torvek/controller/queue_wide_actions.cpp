#include "mini_torvek/controller/queue_wide_actions.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/operation_actions.hpp"
#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {
using nlohmann::json;

const ActionTableOf<QueueWideActions>& QueueWideActions::table() {
    static const ActionTableOf<QueueWideActions> rows = {
        {"stop", &QueueWideActions::stop},
        {"reset_task", &QueueWideActions::reset_task},
        {"snapshot", &QueueWideActions::snapshot},
        {"bootstrap", &QueueWideActions::bootstrap},
    };
    return rows;
}

json QueueWideActions::stop(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.stop_queues();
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

json QueueWideActions::snapshot(const json& p) {
    json answer = links_.snapshot(p);
    const bool base_busy = links_.busy();
    answer["busy"] = base_busy || links_.operations.queue().active();
    answer["operation_queue"] = links_.operations.status(json::object());
    answer["ondri_queue"] = links_.ondri.status(json::object());
    return answer;
}

json QueueWideActions::bootstrap(const json& p) {
    json answer = links_.bootstrap(p);
    answer["operation_queue"] = links_.operations.status(json::object());
    answer["ondri_queue"] = links_.ondri.status(json::object());
    return answer;
}

}  // namespace mini_torvek
