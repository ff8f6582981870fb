#pragma once
// The engine's one job, as one object of the page controller: the launch of
// a job on its worker thread over the gates (the controller's idle gate, the
// execution guard, the start gate over the state file's open receipts, which
// the kind's row may name the owners of), the worker's outcome, error and
// record, the blocking reads that keep the controller busy meanwhile, the
// stop, the progress reset and the full task reset that waits for the job's
// last write.
//
// Threads: request threads launch, stop and reset; the worker runs the
// operation without any lock and takes the controller's lock only for its
// final bookkeeping. Every field is guarded by the controller's lock (the
// gates and the engine's hooks read them with it held). Lock order: the
// controller's lock, then the Store's (the log context).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/controller/job_kinds.hpp"

namespace mini_torvek {

class AutomationService;
class Store;

class JobSlot {
public:
    using ServiceMaker = std::function<std::shared_ptr<AutomationService>()>;
    using Operation = std::function<nlohmann::json(AutomationService&)>;

    // What the job reads of the controller it belongs to.
    struct Links {
        // The controller's lock, which guards every field here.
        std::recursive_mutex& lock;
        Store& store;
        base::Clock& clock;
        // The kinds, whose rows name a kind's receipt owners and how a
        // returned job tells its end.
        const JobKinds& kinds;
        // The controller's gate before a job or a blocking read (a composing
        // controller's covers its queues); raises its refusal.
        std::function<void()> idle;
        // Run before every job; throws to refuse.
        std::function<void()> execution_guard;
        // Starts the worker thread running `body` (empty: a plain thread).
        std::function<std::thread(std::function<void()> body)> start_worker;
        std::function<void(std::string text)> set_status;
        std::function<void(const std::string& message, std::string_view event)> record;
        // Under the lock, once the worker's last step is done: lets waiting
        // work start.
        std::function<void()> work_ended;
        // Under the lock: asks the background reads to end (a full reset
        // first), and clears what the full reset forgets beside the Store.
        std::function<void()> cancel_reads;
        std::function<void()> reset_cleared;
    };

    explicit JobSlot(Links links);
    ~JobSlot();
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;

    // Starts `operation` on a service of `factory` on the worker thread;
    // answers {started: true, kind}. `quick` only changes the text written
    // when the operation returns.
    nlohmann::json launch(const std::string& kind, const nlohmann::json& payload, const ServiceMaker& factory,
                          Operation operation, bool quick);
    // Raises the refusal unless a job of `kind` with `payload` owns every
    // open receipt of the state file.
    void pending_guard(std::string_view kind, const nlohmann::json& payload);
    // Runs `work` as a blocking read, the controller busy meanwhile.
    nlohmann::json read(const std::function<nlohmann::json()>& work);

    // {state, reason[, result]} of the last job, or null while none ended.
    nlohmann::json last_outcome() const;
    // Forgets the last job's outcome (before a dispatch).
    void clear_outcome();
    nlohmann::json job() const;
    nlohmann::json error() const;
    // Waits up to `timeout` for the worker to end; true once it has (or
    // there is none). Never waits for the calling thread itself; call it
    // without the lock held.
    bool wait_worker(base::Seconds timeout);
    bool on_worker_thread() const;

    // ---- the stop and the resets ----
    // Tells the running job to stop: {cancel_requested}.
    nlohmann::json stop();
    nlohmann::json reset_progress(const nlohmann::json& payload);
    // The full task reset: at once when nothing runs, else once the job's
    // last write is done.
    nlohmann::json reset_task(const nlohmann::json& payload);
    // Finishes the full task reset; with no job writing.
    nlohmann::json finish_task_reset();

    // ---- under the controller's lock ----
    // Whether a job or a blocking read runs, and whether the worker has yet
    // to do its last step.
    bool busy() const { return busy_; }
    bool worker_running() const { return worker_running_; }
    bool reset_pending() const { return reset_pending_; }
    // The record of the last job {kind, payload, started[, finished]} and
    // its error, or null.
    const nlohmann::json& record() const { return *job_; }
    const nlohmann::json& failure() const { return *error_; }
    // The running job's service (null while none runs), and its kind
    // (other then).
    std::shared_ptr<AutomationService> running_service() const;
    Kind running_kind() const;
    // Tells the running job's service to stop, if there is one.
    void stop_service();
    // The worker thread, handed over for the controller's own join at its end.
    std::thread take_worker() { return std::move(worker_); }

private:
    void run_worker(const std::shared_ptr<AutomationService>& service, const std::string& kind,
                    const Operation& operation, bool quick);
    // Joins an ended worker (never the calling thread).
    void reap_worker();
    // Clears the Store's log context.
    void clear_log_context();

    Links links_;
    bool busy_ = false;
    bool reset_pending_ = false;
    std::shared_ptr<AutomationService> service_;
    std::unique_ptr<nlohmann::json> job_;
    std::unique_ptr<nlohmann::json> error_;
    std::unique_ptr<nlohmann::json> outcome_;
    std::thread worker_;
    bool worker_running_ = false;
    // Signalled (with the lock) when the worker's last step is done.
    std::condition_variable_any worker_ended_;
};

}  // namespace mini_torvek
