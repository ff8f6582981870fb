#pragma once
// The dispatch of the engine's queues as one object of the engine
// controller: which queue owns execution (one at a time), the gates that keep
// every other start out while a queue runs, and the turn of one queue row
// back into the engine's one job. A command item and a quest item run their
// kind's body over the whole row; a move of the map module goes to the
// module; every other kind's row parser checks the payload once more, under
// the gates, before the kind's body runs. The job a row starts runs under the
// row's end condition and owns the receipts it writes; an assistant item runs
// with its own saved settings. Every queue's dispatcher runs its items
// through this object (it is their QueueController).
//
// Threads: the owner is set and cleared under the controller's lock and read
// without it (job workers read it while a request may hold the lock). The
// row being dispatched is set and read on the dispatcher thread only.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/controller/job_kinds.hpp"
#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {

class AutomationService;
class CommandHost;
class Store;
struct JobKind;

class QueueDispatch final : public QueueController {
public:
    using ServiceMaker = std::function<std::shared_ptr<AutomationService>()>;
    using Operation = std::function<nlohmann::json(AutomationService&)>;
    using Launch = std::function<nlohmann::json(const std::string& kind, const nlohmann::json& payload,
                                                const ServiceMaker& factory, Operation operation, bool quick)>;

    // What the dispatch reads of the controller it belongs to.
    struct Links {
        // The controller's lock: held around the gates, an owner's change and
        // the launch.
        std::recursive_mutex& lock;
        Store& store;
        const JobKinds& kinds;
        // The queue that executes while no queue owns execution.
        OperationQueue& operating;
        // Every queue whose run keeps other starts out (null: not open, or
        // ended).
        std::function<std::vector<OperationQueue*>()> queues;
        // Under the lock: whether an assistant item's settings are open.
        std::function<bool()> assistant_editing;
        // Under the lock, once a queue gave execution back: lets waiting
        // work start.
        std::function<void()> released;
        // ---- the page controller's one job ----
        // Its own gates before a job; each raises its refusal.
        std::function<void()> page_idle;
        std::function<void()> ensure_coordinates;
        // Forgets the last job's outcome.
        std::function<void()> clear_outcome;
        // Its own launch of the one job.
        Launch start;
        // A fresh service for a job of `kind`.
        std::function<std::shared_ptr<AutomationService>(std::string_view kind)> automation;
        // The job runner seam, else the row's body of `body`.
        std::function<nlohmann::json(AutomationService& service, std::string_view body,
                                     const nlohmann::json& arguments)>
            run_body;
        // Whether a job or a blocking read runs; waits up to a timeout for
        // the job's worker to end (true once it has); the last job's outcome;
        // the status line.
        std::function<bool()> busy;
        std::function<bool(base::Seconds timeout)> wait_worker;
        std::function<nlohmann::json()> last_outcome;
        std::function<void(const std::string& text)> set_status;
        // ---- the rest of the queued work ----
        // Hands a move of the map module to it; raises without one.
        std::function<void(const nlohmann::json& payload)> launch_map_move;
        // The saved queue's items as an item freezes them.
        std::function<nlohmann::json(Kind kind)> frozen_definitions;
        // What a command item and the end condition run through.
        CommandHost& commands;
    };

    explicit QueueDispatch(Links links);
    ~QueueDispatch() override;
    QueueDispatch(const QueueDispatch&) = delete;
    QueueDispatch& operator=(const QueueDispatch&) = delete;

    // The queue that owns execution, or null.
    OperationQueue* owner() const { return owner_.load(); }
    // The queue that owns execution, else the operating queue.
    OperationQueue& execution_queue();

    // ---- the gates ----
    // Raises the refusal while a queue runs (unless the caller is its
    // dispatcher), then the page controller's own.
    void idle();
    // The controller's launch of the one job: refused once the executing
    // queue was told to stop; while a row is dispatched on the calling
    // thread, the row's launch (launch_item), else the page controller's.
    nlohmann::json launch(const std::string& kind, const nlohmann::json& payload, const ServiceMaker& factory,
                          Operation operation, bool quick = false);

    // ---- what every queue's dispatcher runs its items through ----
    bool busy() override;
    // Makes `queue` the owner, or refuses while another queue owns it or an
    // assistant item's settings are open.
    void claim_queue(OperationQueue& queue) override;
    // Clears the owner when it is `queue` and lets waiting work start.
    void release_queue(OperationQueue& queue) override;
    // Starts one row of the queue that owns execution as the job (its
    // dispatcher thread only).
    void dispatch_operation(const nlohmann::json& row) override;
    void wait_worker() override;
    nlohmann::json last_operation_outcome() override;
    void set_status(const std::string& text) override;

private:
    // Whether the calling thread is the executing queue's dispatcher with a
    // row being dispatched: the launch then goes through launch_item.
    bool dispatching();
    // The launch of the row being dispatched: its service owned by the item,
    // its operation run under the item's end condition; under the lock.
    nlohmann::json launch_item(const std::string& kind, const nlohmann::json& payload, const ServiceMaker& factory,
                               Operation operation, bool quick);
    // A job item: its row's parser over the payload under the gates, then
    // the launch of the row's body over the checked arguments.
    void start_job(const JobKind& row, const nlohmann::json& payload);

    Links links_;
    std::atomic<OperationQueue*> owner_{nullptr};
    // The row being dispatched; dispatcher thread only.
    std::unique_ptr<nlohmann::json> row_;
};

}  // namespace mini_torvek
