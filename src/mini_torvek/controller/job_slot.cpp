// The engine's one job.
#include "mini_torvek/controller/job_slot.hpp"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/controller/job_gates.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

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

JobSlot::JobSlot(Links links)
    : links_(std::move(links)),
      job_(std::make_unique<json>()),
      error_(std::make_unique<json>()),
      outcome_(std::make_unique<json>()) {}

JobSlot::~JobSlot() {
    // The controller joins the worker before this goes; one left over ends
    // on its own.
    if (worker_.joinable()) worker_.detach();
}

// ---- the start gate over the open receipts ----

void JobSlot::pending_guard(std::string_view kind, const json& payload) {
    const JobKind* row = links_.kinds.find(kind);
    const json state = links_.store.snapshot();
    const auto refusal = row && row->pending_gate ? row->pending_gate(state, payload)
                                                  : pending_gate_refusal(state, kind_of(kind), json(), json());
    if (refusal) throw MiniError(std::string(*refusal));
}

// ---- launch and worker ----

void JobSlot::clear_log_context() {
    std::lock_guard store_lock(links_.store.lock());
    links_.store.log_context() = nlohmann::ordered_json::object();
}

json JobSlot::launch(const std::string& kind, const json& payload, const ServiceMaker& factory, Operation operation,
                     bool quick) {
    std::lock_guard lock(links_.lock);
    links_.idle();
    try {
        links_.execution_guard();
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
    *job_ = {{"kind", kind}, {"payload", payload}, {"started", local_time_text(links_.clock.utc_now())}};
    {
        std::lock_guard store_lock(links_.store.lock());
        links_.store.log_context() = {{"job", kind},
                                      {"run_id", base::random_hex(32)},
                                      {"detail", base::dump_canonical(payload, base::CanonicalStyle{false, false, -1})}};
    }
    *outcome_ = nullptr;
    links_.record(std::string(LOG_JOB_START), "job_start");
    links_.set_status(std::string(STATUS_JOB_PREPARING));
    try {
        auto body = [this, service, kind, operation = std::move(operation), quick] {
            run_worker(service, kind, operation, quick);
        };
        worker_running_ = true;
        worker_ = links_.start_worker ? links_.start_worker(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
        worker_running_ = false;
        busy_ = false;
        service_.reset();
        *job_ = previous_job;
        *error_ = previous_error;
        clear_log_context();
        throw;
    }
    return {{"started", true}, {"kind", kind}};
}

void JobSlot::run_worker(const std::shared_ptr<AutomationService>& service, const std::string& kind,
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
        const JobKind* row = links_.kinds.find(kind);
        std::string text;
        if (incomplete) {
            text = std::string(LOG_JOB_INCOMPLETE) + text_or(result, "reason", REASON_GOAL_UNCHECKED);
        } else if (quick) {
            text = std::string(LOG_QUICK_RETURNED);
        } else if (row && row->result_tells_end && result.is_object()) {
            text = text_or(result, "reason", LOG_JOB_RETURNED);
        } else {
            text = std::string(LOG_JOB_RETURNED);
        }
        {
            std::lock_guard lock(links_.lock);
            *outcome_ = outcome;
        }
        links_.record(text, incomplete ? "job_incomplete" : "job_returned");
        links_.set_status(text);
    } catch (const Cancelled& ex) {
        const std::string text = ex.what();
        {
            std::lock_guard lock(links_.lock);
            *outcome_ = {{"state", "paused"}, {"reason", text}};
        }
        links_.record(text, "job_cancelled");
        links_.set_status(text);
    } catch (const std::exception& ex) {
        const std::string text = ex.what();
        {
            std::lock_guard lock(links_.lock);
            *outcome_ = {{"state", "attention"}, {"reason", text}};
            *error_ = {{"code", "job_failed"}, {"message", text}};
        }
        links_.record(std::string(LOG_JOB_STOPPED) + text, "job_error");
        links_.set_status(std::string(LOG_JOB_STOPPED) + text);
    }
    if (connector) connector->bind_input_guard({});
    std::lock_guard lock(links_.lock);
    busy_ = false;
    service_.reset();
    if (job_->is_object()) (*job_)["finished"] = local_time_text(links_.clock.utc_now());
    clear_log_context();
    if (reset_pending_) finish_task_reset();
    worker_running_ = false;
    worker_ended_.notify_all();
    links_.work_ended();
}

void JobSlot::reap_worker() {
    std::lock_guard lock(links_.lock);
    if (!worker_.joinable() || worker_running_) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        // It has done its last step; only its return is left.
        worker_.join();
    }
}

bool JobSlot::on_worker_thread() const {
    std::lock_guard lock(links_.lock);
    return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
}

bool JobSlot::wait_worker(base::Seconds timeout) {
    std::unique_lock lock(links_.lock);
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return !worker_running_;
    const bool ended = worker_ended_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                              [&] { return !worker_running_; });
    if (!ended) return false;
    if (worker_.joinable()) worker_.join();
    return true;
}

json JobSlot::read(const std::function<json()>& work) {
    {
        std::lock_guard lock(links_.lock);
        links_.idle();
        busy_ = true;
    }
    struct Done {
        JobSlot& self;
        ~Done() {
            std::lock_guard lock(self.links_.lock);
            self.busy_ = false;
            if (self.reset_pending_) self.finish_task_reset();
        }
    } done{*this};
    return work();
}

json JobSlot::last_outcome() const {
    std::lock_guard lock(links_.lock);
    return *outcome_;
}

void JobSlot::clear_outcome() {
    std::lock_guard lock(links_.lock);
    *outcome_ = nullptr;
}

json JobSlot::job() const {
    std::lock_guard lock(links_.lock);
    return *job_;
}

json JobSlot::error() const {
    std::lock_guard lock(links_.lock);
    return *error_;
}

std::shared_ptr<AutomationService> JobSlot::running_service() const { return busy_ ? service_ : nullptr; }

Kind JobSlot::running_kind() const { return busy_ ? record_kind(*job_) : Kind::other; }

void JobSlot::stop_service() {
    if (service_) service_->stop();
}

// ---- the stop and the resets ----

json JobSlot::stop() {
    std::lock_guard lock(links_.lock);
    const bool running = busy_ && service_;
    if (service_) service_->stop();
    links_.set_status(std::string(STATUS_STOP_REQUESTED));
    return {{"cancel_requested", running}};
}

json JobSlot::reset_progress(const json& payload) {
    if (!payload.is_object() || payload.value("confirm", json()) != true) refuse_text(MSG_PROGRESS_RESET_CONFIRM);
    std::lock_guard lock(links_.lock);
    links_.idle();
    links_.store.reset_run_progress();
    links_.record(std::string(LOG_PROGRESS_RESET), "progress_reset");
    return {{"reset", true}, {"receipts_preserved", true}};
}

json JobSlot::reset_task(const json& payload) {
    if (!payload.is_object() || payload.value("confirm", json()) != true) refuse_text(MSG_TASK_RESET_CONFIRM);
    std::lock_guard lock(links_.lock);
    links_.cancel_reads();
    if (reset_pending_) return {{"reset", false}, {"reset_pending", true}};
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
        links_.record(std::string(LOG_TASK_RESET_REQUESTED), "task_reset_requested");
        links_.set_status(std::string(STATUS_TASK_RESET_WAITING));
        return {{"reset", false}, {"reset_pending", true}};
    }
    return finish_task_reset();
}

json JobSlot::finish_task_reset() {
    std::lock_guard lock(links_.lock);
    reset_pending_ = false;
    std::vector<std::string> cleared;
    try {
        cleared = links_.store.reset_task();
    } catch (const std::exception& ex) {
        const std::string text = ex.what();
        *error_ = {{"code", "task_reset_failed"}, {"message", text}};
        links_.set_status(std::string(STATUS_TASK_RESET_FAILED) + text);
        return {{"reset", false}, {"reset_pending", false}, {"error", text}};
    }
    *job_ = nullptr;
    *error_ = nullptr;
    service_.reset();
    links_.reset_cleared();
    clear_log_context();
    links_.record(std::string(LOG_TASK_RESET_DONE), "task_reset");
    links_.set_status(std::string(STATUS_TASK_RESET_DONE));
    return {{"reset", true}, {"reset_pending", false}, {"cleared", cleared}};
}

}  // namespace mini_torvek
