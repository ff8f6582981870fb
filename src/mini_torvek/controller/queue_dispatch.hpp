#pragma once
// The dispatch of the engine's queues as one object of the engine
// controller: which queue owns execution (one at a time), and the turn of one
// queue row back into the engine's one job. A command item and a quest item
// run their kind's body over the whole row; a move of the map module goes to
// the module; every other kind's row parser checks the payload once more,
// under the gates, before the kind's body runs. The job a row starts runs
// under the row's end condition and owns the receipts it writes; an
// assistant item runs with its own saved settings.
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

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;
class CommandHost;
class JobKinds;
class OperationQueue;
class Store;
struct JobKind;

class QueueDispatch {
public:
    using ServiceMaker = std::function<std::shared_ptr<AutomationService>()>;
    using Operation = std::function<nlohmann::json(AutomationService&)>;

    // What the dispatch reaches of the controller it belongs to.
    class Host {
    public:
        virtual ~Host() = default;
        virtual std::recursive_mutex& lock() = 0;
        // The gates before a job; each raises its refusal.
        virtual void idle() = 0;
        virtual void ensure_coordinates() = 0;
        // Forgets the last job's outcome.
        virtual void clear_outcome() = 0;
        // The controller's launch of the one job (through launch_item when
        // the dispatcher thread calls it while a row is dispatched).
        virtual nlohmann::json launch(const std::string& kind, const nlohmann::json& payload,
                                      const ServiceMaker& factory, Operation operation) = 0;
        // The page controller's own launch.
        virtual nlohmann::json start(const std::string& kind, const nlohmann::json& payload,
                                     const ServiceMaker& factory, Operation operation, bool quick) = 0;
        // A fresh service for a job of `kind`.
        virtual std::shared_ptr<AutomationService> automation(std::string_view kind) = 0;
        // The job runner seam, else the row's body of `body`.
        virtual nlohmann::json run_body(AutomationService& service, std::string_view body,
                                        const nlohmann::json& arguments) = 0;
        // Hands a move of the map module to it; raises without one.
        virtual void launch_map_move(const nlohmann::json& payload) = 0;
        // The saved queue's items as an item freezes them.
        virtual nlohmann::json frozen_definitions(const std::string& kind) = 0;
        // What a command item and the end condition run through.
        virtual CommandHost& commands() = 0;
    };

    QueueDispatch(Host& host, Store& store, const JobKinds& kinds);
    ~QueueDispatch();
    QueueDispatch(const QueueDispatch&) = delete;
    QueueDispatch& operator=(const QueueDispatch&) = delete;

    // The queue that owns execution, or null.
    OperationQueue* owner() const { return owner_.load(); }
    // Makes `queue` the owner, or refuses while another queue owns it;
    // under the controller's lock.
    void claim(OperationQueue& queue);
    // Clears the owner when it is `queue`; under the controller's lock.
    void release(OperationQueue& queue);

    // Starts one row of the queue that owns execution as the job (its
    // dispatcher thread only).
    void dispatch(const nlohmann::json& row);
    // Whether the calling thread is the executing queue's dispatcher with a
    // row being dispatched: the controller's launch then goes through
    // launch_item.
    bool dispatching() const;
    // The launch of the row being dispatched: its service owned by the item,
    // its operation run under the item's end condition; under the
    // controller's lock.
    nlohmann::json launch_item(const std::string& kind, const nlohmann::json& payload, const ServiceMaker& factory,
                               Operation operation, bool quick);

private:
    // A job item: its row's parser over the payload under the gates, then
    // the launch of the row's body over the checked arguments.
    void start_job(const JobKind& row, const nlohmann::json& payload);

    Host& host_;
    Store& store_;
    const JobKinds& kinds_;
    std::atomic<OperationQueue*> owner_{nullptr};
    // The row being dispatched; dispatcher thread only.
    std::unique_ptr<nlohmann::json> row_;
};

}  // namespace mini_torvek
