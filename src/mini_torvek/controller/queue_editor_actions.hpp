#pragma once
// The page's editors of the life queue, the bag-cleanup conditions and their
// saved lists, as one object of the page controller that owns the four
// collections. The collections keep their own rules (store/life_queue,
// store/bag_cleanup_queue) and lock through the Store; here each action
// takes its guard, asks for its confirmation, checks the receipts a removal
// would orphan, and answers the collection it changed.
//
// Guards: the queues themselves only change while nothing runs (the idle
// check under the controller's lock); the saved lists are copies the user
// keeps, so they may be edited while a job runs, only not while the engine
// closes or is updated. Actions that read one collection to write another
// hold the Store's lock inside the controller's, so the two happen in one step.

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class BagCleanupLists;
class BagCleanupQueue;
class LifeQueue;
class LifeQueueLists;
class ControllerGate;
class Store;

class QueueEditorActions {
public:
    // The four collections on the Store; nothing an earlier process left
    // running is resumed. `stock` answers the stock with its item rows, which
    // the bag-cleanup search reads.
    QueueEditorActions(ControllerGate& gate, Store& store, std::function<nlohmann::json()> stock);
    ~QueueEditorActions();
    QueueEditorActions(const QueueEditorActions&) = delete;
    QueueEditorActions& operator=(const QueueEditorActions&) = delete;

    // The rows of the editors' actions.
    static const ActionTableOf<QueueEditorActions>& table();

    LifeQueue& life_queue() { return *life_queue_; }
    LifeQueueLists& life_queue_lists() { return *life_queue_lists_; }
    BagCleanupQueue& bag_cleanup() { return *bag_cleanup_; }
    BagCleanupLists& bag_cleanup_lists() { return *bag_cleanup_lists_; }

private:
    // Raises the refusal while the engine closes or is updated: saved lists
    // may change while a job runs.
    void list_guard() const;
    nlohmann::json life_queue_add(const nlohmann::json& payload);
    nlohmann::json life_queue_update(const nlohmann::json& payload);
    nlohmann::json life_queue_remove(const nlohmann::json& payload);
    nlohmann::json life_queue_move(const nlohmann::json& payload);
    nlohmann::json life_queue_clear(const nlohmann::json& payload);
    nlohmann::json life_queue_reset_completed(const nlohmann::json& payload);
    nlohmann::json life_queue_list_save(const nlohmann::json& payload);
    nlohmann::json life_queue_list_update(const nlohmann::json& payload);
    nlohmann::json life_queue_list_remove(const nlohmann::json& payload);
    nlohmann::json life_queue_list_load(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_search(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_add(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_update(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_remove(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_move(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_clear(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_to_life_queue(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_list_save(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_list_update(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_list_remove(const nlohmann::json& payload);
    nlohmann::json bag_cleanup_list_load(const nlohmann::json& payload);

    ControllerGate& gate_;
    Store& store_;
    std::function<nlohmann::json()> stock_;
    std::unique_ptr<LifeQueue> life_queue_;
    std::unique_ptr<LifeQueueLists> life_queue_lists_;
    std::unique_ptr<BagCleanupQueue> bag_cleanup_;
    std::unique_ptr<BagCleanupLists> bag_cleanup_lists_;
};

}  // namespace mini_torvek
