// The job family of the controller: the gates every job and blocking read
// passes, the launch of the one job on its worker thread, the services jobs
// run on, and the base stop.
//
// Lock order: lock_, then the Store's lock (the log context). The worker
// takes lock_ only for its final bookkeeping; the operation runs without it.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/controller/job_gates.hpp"
#include "mini_torvek/controller/service_factory.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/timing.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// Local time with its offset and microseconds.
std::string local_time_text(base::WallTime now) {
    const auto offset = base::local_utc_offset(now);
    const auto shifted = now + offset;
    const std::string seconds = base::iso_local_seconds(now, offset);  // ...THH:MM:SS+hh:mm
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(shifted.time_since_epoch()).count() %
                        1'000'000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros < 0 ? micros + 1'000'000 : micros));
    return seconds.substr(0, 19) + fraction + seconds.substr(19);
}

// Results of these states did not reach the job's goal.
bool incomplete_state(const json& result) {
    if (!result.is_object() || !result.contains("state") || !result["state"].is_string()) return false;
    const std::string state = result["state"].get<std::string>();
    for (const char* s : {"incomplete", "attention", "paused", "cancelled", "error", "waiting", "blocked"}) {
        if (state == s) return true;
    }
    return false;
}

[[noreturn]] void refuse_text(std::string_view message) { throw MiniError(std::string(message)); }

std::string text_or(const json& record, const char* key, std::string_view fallback) {
    if (record.is_object() && record.contains(key) && record[key].is_string()) return record[key].get<std::string>();
    return std::string(fallback);
}

}  // namespace

// ---- gates ----

void WebController::idle() {
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(MSG_CLOSING);
    if (engine_update_locked_) throw MiniError(MSG_UPDATING);
    if (busy_) throw MiniError(MSG_BUSY);
}

void WebController::pending_guard(std::string_view kind, const json& payload) {
    const JobKind* row = job_kinds_.find(kind);
    const json state = store_->snapshot();
    const auto refusal = row && row->pending_gate ? row->pending_gate(state, payload)
                                                  : pending_gate_refusal(state, kind, json(), json());
    if (refusal) throw MiniError(std::string(*refusal));
}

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
        (*health_)["aspect"] = std::move(light);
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
                  kind, [this](const std::string& text) { set_status(text); }, repeat());
    // The dungeon jobs tell their entry; the controller sends its message.
    if (service) {
        service->on_dungeon_entered = [this](const std::string& event_id, AutomationService& job) {
            chat_->dungeon_chat(event_id, job);
        };
    }
    return service;
}

// ---- launch and worker ----

json WebController::launch(const std::string& kind, const json& payload, const ServiceMaker& factory,
                           Operation operation, bool quick) {
    std::lock_guard lock(lock_);
    idle();
    try {
        execution_guard_();
    } catch (const ObservationUnavailable&) {
        // Transient: the worker's boundary asks again before any input.
    }
    pending_guard(kind, payload);
    reap_worker();

    std::shared_ptr<AutomationService> service = factory();
    if (!service) throw std::logic_error("the job's service factory answered no service");
    const json previous_job = *job_;
    const json previous_error = *error_;
    service_ = service;
    busy_ = true;
    *error_ = nullptr;
    *job_ = {{"kind", kind}, {"payload", payload}, {"started", local_time_text(clock_->utc_now())}};
    {
        std::lock_guard store_lock(store_->lock());
        store_->log_context() = {{"job", kind},
                                 {"run_id", base::random_hex(32)},
                                 {"detail", base::dump_canonical(payload, base::CanonicalStyle{false, false, -1})}};
    }
    *outcome_ = nullptr;
    record(std::string(LOG_JOB_START), "job_start");
    set_status(std::string(STATUS_JOB_PREPARING));
    try {
        auto body = [this, service, kind, operation = std::move(operation), quick] {
            run_worker(service, kind, operation, quick);
        };
        worker_running_ = true;
        worker_ = options_.start_worker ? options_.start_worker(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
        worker_running_ = false;
        busy_ = false;
        service_.reset();
        *job_ = previous_job;
        *error_ = previous_error;
        {
            std::lock_guard store_lock(store_->lock());
            store_->log_context() = nlohmann::ordered_json::object();
        }
        throw;
    }
    return {{"started", true}, {"kind", kind}};
}

void WebController::run_worker(const std::shared_ptr<AutomationService>& service, const std::string& kind,
                               const Operation& operation, bool quick) {
    base::set_current_thread_name(WORKER_THREAD_NAME);
    // Acting commands of the game tool on this thread pass the same boundary
    // as the job's game input.
    AutomationConnector* connector = service->connector();
    if (connector) connector->bind_input_guard([service] { service->before_game_input(); });
    json outcome;
    try {
        service->check();
        service->before_game_input();
        const json result = operation(*service);
        const bool incomplete = incomplete_state(result);
        outcome = {{"state", incomplete ? "attention" : "complete"},
                   {"reason", result.is_object() ? text_or(result, "reason", REASON_GOAL_UNMET) : std::string()},
                   {"result", result}};
        std::string text;
        if (incomplete) {
            text = std::string(LOG_JOB_INCOMPLETE) + text_or(result, "reason", REASON_GOAL_UNCHECKED);
        } else if (quick) {
            text = std::string(LOG_QUICK_RETURNED);
        } else if (const JobKind* row = job_kinds_.find(kind); row && row->result_tells_end && result.is_object()) {
            text = text_or(result, "reason", LOG_JOB_RETURNED);
        } else {
            text = std::string(LOG_JOB_RETURNED);
        }
        {
            std::lock_guard lock(lock_);
            *outcome_ = outcome;
        }
        record(text, incomplete ? "job_incomplete" : "job_returned");
        set_status(text);
    } catch (const Cancelled& ex) {
        const std::string text = ex.what();
        {
            std::lock_guard lock(lock_);
            *outcome_ = {{"state", "paused"}, {"reason", text}};
        }
        record(text, "job_cancelled");
        set_status(text);
    } catch (const std::exception& ex) {
        const std::string text = ex.what();
        {
            std::lock_guard lock(lock_);
            *outcome_ = {{"state", "attention"}, {"reason", text}};
            *error_ = {{"code", "job_failed"}, {"message", text}};
        }
        record(std::string(LOG_JOB_STOPPED) + text, "job_error");
        set_status(std::string(LOG_JOB_STOPPED) + text);
    }
    if (connector) connector->bind_input_guard({});
    std::lock_guard lock(lock_);
    busy_ = false;
    service_.reset();
    if (job_->is_object()) (*job_)["finished"] = local_time_text(clock_->utc_now());
    {
        std::lock_guard store_lock(store_->lock());
        store_->log_context() = nlohmann::ordered_json::object();
    }
    if (reset_pending_) finish_task_reset();
    worker_running_ = false;
    worker_ended_.notify_all();
    if (work_hooks_) work_ended();
}

void WebController::reap_worker() {
    std::lock_guard lock(lock_);
    if (!worker_.joinable() || worker_running_) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        // It has done its last step; only its return is left.
        worker_.join();
    }
}

bool WebController::on_worker_thread() const {
    std::lock_guard lock(lock_);
    return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
}

bool WebController::worker_alive() const {
    std::lock_guard lock(lock_);
    return worker_running_;
}

bool WebController::wait_worker(base::Seconds timeout) {
    std::unique_lock lock(lock_);
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return !worker_running_;
    const bool ended = worker_ended_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                              [&] { return !worker_running_; });
    if (!ended) return false;
    if (worker_.joinable()) worker_.join();
    return true;
}

json WebController::read(const std::function<json()>& work) {
    {
        std::lock_guard lock(lock_);
        idle();
        busy_ = true;
    }
    struct Done {
        WebController& self;
        ~Done() {
            std::lock_guard lock(self.lock_);
            self.busy_ = false;
            if (self.reset_pending_) self.finish_task_reset();
        }
    } done{*this};
    return work();
}

json WebController::last_operation_outcome() const {
    std::lock_guard lock(lock_);
    return *outcome_;
}

json WebController::job() const {
    std::lock_guard lock(lock_);
    return *job_;
}

json WebController::error() const {
    std::lock_guard lock(lock_);
    return *error_;
}

// ---- stop and the full task reset ----

json WebController::stop(const json&) {
    std::lock_guard lock(lock_);
    ++music_generation_;
    const bool running = busy_ && service_;
    if (service_) service_->stop();
    set_status(std::string(STATUS_STOP_REQUESTED));
    return {{"cancel_requested", running}};
}

json WebController::reset_progress(const json& payload) {
    if (!payload.is_object() || payload.value("confirm", json()) != true) refuse_text(MSG_PROGRESS_RESET_CONFIRM);
    std::lock_guard lock(lock_);
    idle();
    store_->reset_run_progress();
    record(std::string(LOG_PROGRESS_RESET), "progress_reset");
    return {{"reset", true}, {"receipts_preserved", true}};
}

json WebController::reset_task(const json& payload) {
    if (!payload.is_object() || payload.value("confirm", json()) != true) refuse_text(MSG_TASK_RESET_CONFIRM);
    std::lock_guard lock(lock_);
    cancel_reads();
    if (reset_pending_) return {{"reset", false}, {"reset_pending", true}};
    ++music_generation_;
    reset_pending_ = true;
    if (busy_) {
        if (service_) {
            try {
                service_->stop();
            } catch (...) {
                reset_pending_ = false;
                throw;
            }
        }
        record(std::string(LOG_TASK_RESET_REQUESTED), "task_reset_requested");
        set_status(std::string(STATUS_TASK_RESET_WAITING));
        return {{"reset", false}, {"reset_pending", true}};
    }
    return finish_task_reset();
}

void WebController::clear_outcome() {
    std::lock_guard lock(lock_);
    *outcome_ = nullptr;
}

void WebController::require_open() const {
    std::lock_guard lock(lock_);
    if (closed_) throw MiniError(MSG_CLOSING);
}

json WebController::finish_task_reset() {
    std::lock_guard lock(lock_);
    reset_pending_ = false;
    std::vector<std::string> cleared;
    try {
        cleared = store_->reset_task();
    } catch (const std::exception& ex) {
        const std::string text = ex.what();
        *error_ = {{"code", "task_reset_failed"}, {"message", text}};
        set_status(std::string(STATUS_TASK_RESET_FAILED) + text);
        return {{"reset", false}, {"reset_pending", false}, {"error", text}};
    }
    *job_ = nullptr;
    *error_ = nullptr;
    service_.reset();
    map_workspace().clear();
    {
        std::lock_guard store_lock(store_->lock());
        store_->log_context() = nlohmann::ordered_json::object();
    }
    record(std::string(LOG_TASK_RESET_DONE), "task_reset");
    set_status(std::string(STATUS_TASK_RESET_DONE));
    return {{"reset", true}, {"reset_pending", false}, {"cleared", cleared}};
}

}  // namespace mini_torvek
