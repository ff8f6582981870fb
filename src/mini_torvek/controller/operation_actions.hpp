#pragma once
// The operating queue as one object of the engine controller: the queue
// itself, its page actions (add, run, edit, an item's end condition, the
// quest items' bag policy, finish, status), the page's start, which adds and
// runs, and the commands the page hands it (an instrument or a score, a
// quick gathering or fishing, a chat line and the identity probe), each
// queued, never sent from the request.
//
// Threads: any request thread. The queue keeps its record under the Store's
// lock; every change passes the controller's idle gate under the
// controller's lock, so that no job or other queue starts beside it. The
// object keeps no other state.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"
#include "mini_torvek/controller/job_kinds.hpp"

namespace mini_torvek {

class BagCleanupQueue;
class LifeQueue;
class MusicQueue;
class OperationQueue;
class QueueController;
class Store;

class OperationActions {
public:
    // What the operating queue reads of the controller it belongs to.
    struct Links {
        Store& store;
        std::recursive_mutex& controller_lock;
        // Raises the refusal unless the queue may change now; under the
        // controller's lock.
        std::function<void()> idle;
        // The kinds an item may be, with their titles, rules and parsers.
        const JobKinds& kinds;
        // The saved queues an item of theirs freezes.
        LifeQueue& life_queue;
        MusicQueue& music_queue;
        BagCleanupQueue& bag_cleanup;
        // Whether the quest engine supports a quest id.
        std::function<bool(const nlohmann::json& quest_id)> supported_quest;
        // Whether the quest engine recorded an input of a quest item.
        std::function<bool(const nlohmann::json& row)> quest_inputs_recorded;
        // The names of the last quick list, which a quick gathering must name.
        std::function<std::vector<std::string>()> quick_names;
        // The identity probe's chat line as saved.
        std::function<nlohmann::json()> identity_probe;
    };

    // The queue on the Store: items left running by an earlier process
    // become paused here.
    explicit OperationActions(Links links);
    ~OperationActions();
    OperationActions(const OperationActions&) = delete;
    OperationActions& operator=(const OperationActions&) = delete;

    // The rows of the operating queue's actions.
    static const ActionTableOf<OperationActions>& table();

    OperationQueue& queue() { return *queue_; }
    // The dispatcher runs its items through `controller`; set once, before
    // any request.
    void run_through(QueueController& controller) { controller_ = &controller; }

    // The action "operation_status", which the page state carries too.
    nlohmann::json status(const nlohmann::json& payload);
    // Starts `queue`'s dispatcher on the controller (answers {started: true}).
    nlohmann::json start(OperationQueue& queue);
    // Asks the running item of `queue` to end at its end condition.
    nlohmann::json finish_running(OperationQueue& queue);
    // The quest queue's unfinished missions as quest items (those not
    // queued yet); refuses an unsupported quest or one without its character.
    nlohmann::json add_quest_missions();
    // The saved queue's items as an item freezes them (execution fields out).
    nlohmann::json frozen_definitions(Kind kind);
    // Whether a saved life queue item of `payload` (its frozen rows and end
    // condition) never ends by itself while the item's end waits for it.
    static bool endless_items(Kind kind, const nlohmann::json& payload);
    // The saved chat settings, normalised; the defaults when none are saved
    // or the saved ones are refused.
    nlohmann::json chat_settings();

private:
    nlohmann::json add(const nlohmann::json& payload);
    nlohmann::json run(const nlohmann::json& payload);
    nlohmann::json edit(const nlohmann::json& payload);
    nlohmann::json recovery(const nlohmann::json& payload);
    nlohmann::json end(const nlohmann::json& payload);
    nlohmann::json finish(const nlohmann::json& payload);
    // The action "start": the item added, then the queue run.
    nlohmann::json start_queued(const nlohmann::json& payload);
    nlohmann::json music_action(const nlohmann::json& payload);
    nlohmann::json quick_dispatch(const nlohmann::json& payload);
    nlohmann::json chat_send(const nlohmann::json& payload);
    nlohmann::json acquisition_identify(const nlohmann::json& payload);
    // The common road of the actions that queue one command: `item` (with
    // the request's `_queue_end`) added, the queue run unless `_queue_only`,
    // and the answer that it was queued, not sent.
    nlohmann::json queue_direct(nlohmann::json item, const nlohmann::json& payload);

    Links links_;
    std::unique_ptr<OperationQueue> queue_;
    QueueController* controller_ = nullptr;
};

}  // namespace mini_torvek
