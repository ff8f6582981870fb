#include "mini_torvek/store/map_request_queue.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {
using json = nlohmann::json;
}  // namespace

MapRequests::MapRequests(Store& store) : OperationQueue(store, KEY) {}

MapRequests::~MapRequests() { shutdown(); }

bool MapRequests::authorized(const std::string& id) const {
    std::lock_guard lock(authorized_mutex_);
    return authorized_.count(id) > 0;
}

json MapRequests::submit(MapRequestController& controller, const json& payload, const std::string& title) {
    std::lock_guard controller_lock(controller.lock());
    if (controller.closed() || controller.engine_update_locked()) throw MiniError(MSG_MAP_CLOSING);
    if (controller.ondri_editing()) throw MiniError(MSG_MAP_ONDRI_EDITING);
    const std::string fingerprint = task_fingerprint(payload);
    std::string id;
    {
        const StoreHold held(store());
        json record = read();
        for (const auto& item : record["items"]) {
            if (item.value("fingerprint", json()) != fingerprint) continue;
            const std::string item_id = item["id"].get<std::string>();
            if (has_status(item, "state", ItemStatus::running) || authorized(item_id)) {
                id = item_id;
                break;
            }
        }
        if (id.empty()) {
            id = new_item_id();
            record["items"].push_back({{"id", id},
                                       {"title", title},
                                       {"payload", payload},
                                       {"fingerprint", fingerprint},
                                       {"state", status_text(ItemStatus::pending)},
                                       {"detail", DETAIL_MAP_WAITING},
                                       {"progress", json::object()}});
            save(record);
            std::lock_guard lock(authorized_mutex_);
            authorized_.insert(id);
        }
    }
    try_start(controller);
    // The dispatcher marks the item running on its own thread; the run's
    // current row already names it once the run has begun with it.
    bool running = current_row_id() == id;
    const json record = snapshot();
    for (const auto& item : record["items"]) {
        if (item["id"] == id && has_status(item, "state", ItemStatus::running)) running = true;
    }
    return {{"id", id},
            {"accepted", true},
            {"queued", true},
            {"started", active()},
            {"message", running ? MSG_MAP_RUNNING : MSG_MAP_QUEUED}};
}

json MapRequests::pending_rows() {
    const json record = read();
    json rows = json::array();
    for (const auto& item : record["items"]) {
        if (has_status(item, "state", ItemStatus::pending) && authorized(item["id"].get<std::string>())) rows.push_back(item);
    }
    return rows;
}

void MapRequests::update(const std::string& id, ItemStatus state, const std::string& detail,
                         const json* progress) {
    OperationQueue::update(id, state, detail, progress);
    if (state == ItemStatus::running) {
        std::lock_guard lock(authorized_mutex_);
        authorized_.erase(id);
    }
}

void MapRequests::try_start(MapRequestController& controller) {
    std::lock_guard controller_lock(controller.lock());
    if (active() || controller.busy() || controller.execution_owner() != nullptr || controller.closed() ||
        controller.engine_update_locked() || controller.ondri_editing() || controller.map_read_running()) {
        return;
    }
    std::lock_guard start_lock(start_mutex_);
    if (pending_rows().empty()) return;
    start(controller);
}

void MapRequests::stop() {
    {
        std::lock_guard start_lock(start_mutex_);
        OperationQueue::stop();
        std::lock_guard lock(authorized_mutex_);
        authorized_.clear();
    }
    const StoreHold held(store());
    json record = read();
    bool changed = false;
    for (auto& item : record["items"]) {
        if (!has_status(item, "state", ItemStatus::pending)) continue;
        item["state"] = status_text(ItemStatus::paused);
        item["detail"] = DETAIL_MAP_STOPPED;
        changed = true;
    }
    if (changed) save(record);
}

json MapRequests::status() {
    json record = snapshot();
    std::size_t waiting = 0;
    {
        std::lock_guard lock(authorized_mutex_);
        waiting = authorized_.size();
    }
    for (auto& item : record["items"]) {
        if (has_status(item, "state", ItemStatus::pending) && !authorized(item["id"].get<std::string>())) {
            item["detail"] = DETAIL_MAP_KEPT;
        }
    }
    record["active"] = active();
    record["waiting"] = waiting;
    return record;
}

}  // namespace mini_torvek
