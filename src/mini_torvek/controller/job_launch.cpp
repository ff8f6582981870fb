// The job family of the controller: the gates every job and blocking read
// passes, the services jobs run on, and the one job (job_slot.hpp) its
// handlers and the composing controller reach through here.
#include <nlohmann/json.hpp>

#include "mini_torvek/controller/health_actions.hpp"
#include "mini_torvek/controller/job_slot.hpp"
#include "mini_torvek/controller/service_factory.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/timing.hpp"

namespace mini_torvek {
using nlohmann::json;

// ---- gates ----

void WebController::idle() {
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(MSG_CLOSING);
    if (engine_update_locked_) throw MiniError(MSG_UPDATING);
    if (job_slot_->busy()) throw MiniError(MSG_BUSY);
}

void WebController::pending_guard(std::string_view kind, const json& payload) { job_slot_->pending_guard(kind, payload); }

// ---- the coordinate gate ----

void WebController::ensure_coordinates() {
    std::lock_guard lock(lock_);
    const json prepared = runtime_->prepare_for_client();
    if (prepared.is_object() && prepared.value("changed", false)) {
        const std::string reason = prepared.value("reason", std::string());
        set_status(reason);
        json light = prepared;
        light["state"] = "ok";
        light["message"] = reason;
        light["applicable"] = true;
        health_->set_light("aspect", std::move(light));
    }
    runtime_->ensure_prepared();
}

// ---- the job kinds' bodies ----

json WebController::run_body(AutomationService& service, std::string_view body, const json& arguments) {
    if (options_.job_runner) return options_.job_runner(service, body, arguments);
    const JobKind* row = job_kinds_.find(body);
    if (!row || !row->body) refuse(MSG_JOB_BODY_MISSING);
    return row->body(service, arguments);
}

// ---- services ----

std::pair<base::Seconds, base::Seconds> WebController::repeat() {
    const json interval = settings_->saved_repeat_interval();
    // A queued item with its own settings paces itself by them, each bound
    // falling back to the current interval.
    if (const json* own = PreferenceView::current(*store_)) {
        const json range = own->is_object() ? own->value("repeat", json::object()) : json::object();
        const auto bound = [&](const char* key) {
            return range.is_object() && range.contains(key) ? range[key] : interval[key];
        };
        return timing::repeat_interval(bound("minimum"), bound("maximum"));
    }
    return {base::Seconds(interval["minimum"].get<double>()), base::Seconds(interval["maximum"].get<double>())};
}

std::shared_ptr<AutomationService> WebController::automation(std::string_view kind) {
    std::shared_ptr<AutomationService> service =
        options_.automation_factory
            ? options_.automation_factory(kind)
            : services_->service_for(
                  kind_of(kind), [this](const std::string& text) { set_status(text); }, repeat());
    // The dungeon jobs tell their entry; the controller sends its message.
    if (service) {
        service->on_dungeon_entered = [this](const std::string& event_id, AutomationService& job) {
            chat_->dungeon_chat(event_id, job);
        };
    }
    return service;
}

// ---- the one job ----

json WebController::launch(const std::string& kind, const json& payload, const ServiceMaker& factory,
                           Operation operation, bool quick) {
    return job_slot_->launch(kind, payload, factory, std::move(operation), quick);
}

bool WebController::on_worker_thread() const { return job_slot_->on_worker_thread(); }

bool WebController::worker_alive() const {
    std::lock_guard lock(lock_);
    return job_slot_->worker_running();
}

bool WebController::wait_worker(base::Seconds timeout) { return job_slot_->wait_worker(timeout); }

json WebController::read(const std::function<json()>& work) { return job_slot_->read(work); }

json WebController::last_operation_outcome() const { return job_slot_->last_outcome(); }

json WebController::job() const { return job_slot_->job(); }

json WebController::error() const { return job_slot_->error(); }

void WebController::clear_outcome() { job_slot_->clear_outcome(); }

// ---- stop and the resets ----

json WebController::stop(const json&) { return job_slot_->stop(); }

json WebController::reset_progress(const json& payload) { return job_slot_->reset_progress(payload); }

json WebController::reset_task(const json& payload) { return job_slot_->reset_task(payload); }

void WebController::require_open() const {
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(MSG_CLOSING);
}

}  // namespace mini_torvek
