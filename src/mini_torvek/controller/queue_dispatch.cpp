// The dispatch of the engine's queues and the gates while one runs.
#include "mini_torvek/controller/queue_dispatch.hpp"

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/ondri_actions.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
using nlohmann::json;
using base::text_member;
using detail::refuse;

QueueDispatch::QueueDispatch(Links links) : links_(std::move(links)) {}

QueueDispatch::~QueueDispatch() = default;

OperationQueue& QueueDispatch::execution_queue() {
    OperationQueue* owner = owner_.load();
    return owner ? *owner : links_.operating;
}

// ---- the gates ----

void QueueDispatch::idle() {
    std::lock_guard lock(links_.lock);
    for (OperationQueue* queue : links_.queues()) {
        if (queue && queue->active() && std::this_thread::get_id() != queue->dispatch_thread()) {
            refuse(MSG_QUEUE_RUNNING);
        }
    }
    links_.page_idle();
}

json QueueDispatch::launch(const std::string& kind, const json& payload, const ServiceMaker& factory,
                           Operation operation, bool quick) {
    std::lock_guard lock(links_.lock);
    if (execution_queue().cancel_requested()) refuse(MSG_NO_START_AFTER_STOP);
    if (dispatching()) return launch_item(kind, payload, factory, std::move(operation), quick);
    return links_.start(kind, payload, factory, std::move(operation), quick);
}

// ---- what every queue's dispatcher runs its items through ----

bool QueueDispatch::busy() { return links_.busy(); }

void QueueDispatch::claim_queue(OperationQueue& queue) {
    std::lock_guard lock(links_.lock);
    if (owner_.load()) refuse(MSG_ONDRI_OTHER_QUEUE);
    if (links_.assistant_editing()) refuse(MSG_ONDRI_CLOSE_EDITOR);
    owner_ = &queue;
}

void QueueDispatch::release_queue(OperationQueue& queue) {
    std::lock_guard lock(links_.lock);
    if (owner_.load() == &queue) owner_ = nullptr;
    links_.released();
}

void QueueDispatch::wait_worker() {
    while (!links_.wait_worker(base::Seconds{3600.0})) {
    }
}

json QueueDispatch::last_operation_outcome() { return links_.last_outcome(); }

void QueueDispatch::set_status(const std::string& text) { links_.set_status(text); }

bool QueueDispatch::dispatching() {
    return row_ && std::this_thread::get_id() == execution_queue().dispatch_thread();
}

json QueueDispatch::launch_item(const std::string& kind, const json& payload, const ServiceMaker& factory,
                                Operation operation, bool quick) {
    OperationQueue& queue = execution_queue();
    const json row = *row_;
    const std::string id = text_member(row, "id");
    // An assistant item runs with its own saved settings: the service is made
    // and the job runs under a view of them, on those two threads only.
    const bool own_settings = row.contains("feature_id");
    const json settings = own_settings ? row.value("ui_settings", json::object()) : json();
    // The item owns the receipts its job writes.
    ServiceMaker owned = [this, factory, id, own_settings, settings] {
        std::optional<PreferenceView> view;
        if (own_settings) view.emplace(links_.store, settings);
        auto service = factory();
        if (service) service->set_task_identity(id);
        return service;
    };
    Operation bounded = [this, row, own_settings, settings, &queue,
                         operation = std::move(operation)](AutomationService& service) {
        std::optional<PreferenceView> view;
        if (own_settings) view.emplace(links_.store, settings);
        return run_bounded(links_.commands, service, row, operation,
                           [&queue] { return queue.finish_current_requested(); });
    };
    return links_.start(kind, payload, owned, std::move(bounded), quick);
}

void QueueDispatch::dispatch_operation(const json& row) {
    links_.clear_outcome();
    struct Clear {
        std::unique_ptr<json>& row;
        ~Clear() { row.reset(); }
    } clear{row_};
    row_ = std::make_unique<json>(row);
    if (row.contains("feature_id") && (row.value("executable", false) != true || row.value("configured", false) != true)) {
        refuse(MSG_ONDRI_NOT_DISPATCHABLE);
    }

    json payload = row.value("payload", json::object());
    payload.erase("_queue_end");
    const std::string kind = text_member(payload, "kind");
    if (record_kind(payload) == Kind::map_move && payload.value("map_module", json()) == 1) {
        links_.launch_map_move(payload);
        return;
    }
    const JobKind* kind_row = links_.kinds.find(kind);
    if (payload.contains("_queued_definitions")) {
        const json frozen = payload["_queued_definitions"];
        payload.erase("_queued_definitions");
        if (!kind_row || !kind_row->saved_queue() || frozen != links_.frozen_definitions(kind_row->kind)) {
            refuse(MSG_QUEUED_SOURCE_CHANGED);
        }
    }
    // A command item and a quest item run their row's body over the whole
    // queue row; every other kind is a job whose payload its row's parser
    // checks once more, now, before the row's body runs.
    if (kind_row && (kind_row->queued_command() || kind_row->queue == QueueRule::quest_item)) {
        if (!kind_row->body) refuse(MSG_JOB_BODY_MISSING);
        launch(
            kind, payload, [this, kind] { return links_.automation(kind); },
            [kind_row, row](AutomationService& service) { return kind_row->body(service, row); });
        return;
    }
    if (!kind_row || !kind_row->parse) refuse(MSG_START_KIND);
    start_job(*kind_row, payload);
}

void QueueDispatch::start_job(const JobKind& row, const json& payload) {
    // Held from the gates to the launch, so that nothing the parser checked
    // (no map read running, the saved queues' rows) changes before the job.
    std::lock_guard lock(links_.lock);
    idle();
    links_.ensure_coordinates();
    json arguments = row.parse(payload);
    // A parser that normalised the payload hands the job's record over apart.
    json recorded = payload;
    if (arguments.is_object() && arguments.contains(JOB_RECORDED_PAYLOAD)) {
        recorded = std::move(arguments[JOB_RECORDED_PAYLOAD]);
        arguments.erase(JOB_RECORDED_PAYLOAD);
    }
    const std::string kind = row.name;
    launch(
        kind, recorded, [this, kind] { return links_.automation(kind); },
        [this, kind, arguments](AutomationService& service) { return links_.run_body(service, kind, arguments); });
}

}  // namespace mini_torvek
