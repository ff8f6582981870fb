// The editors' actions.
#include "mini_torvek/controller/queue_editor_actions.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// The member when the payload gives it (a null counts as not given).
json given(const json& payload, const char* key) {
    const auto it = payload.find(key);
    return it == payload.end() ? json() : *it;
}

bool confirmed(const json& payload) { return given(payload, "confirm") == true; }

// Every item's `params`, in queue order: what a saved list keeps of a queue.
json task_params(const json& record) {
    json tasks = json::array();
    for (const json& item : record.value("items", json::array())) tasks.push_back(item.value("params", json()));
    return tasks;
}

// The receipt under `key` when the state holds an open one owned by `id`.
bool owns_receipt(const json& state, const char* key, const json& id) {
    const auto it = state.find(key);
    return it != state.end() && it->is_object() && it->value("task_identity", json()) == id;
}

// The checks of a load that need only the payload: the mode, then the
// confirmation a replacement needs.
void check_load_request(const json& payload, std::string_view mode_message, std::string_view confirm_message) {
    const json mode = given(payload, "mode");
    if (mode != "replace" && mode != "append") detail::refuse(mode_message);
    if (mode == "replace" && !confirmed(payload)) detail::refuse(confirm_message);
}

// The list's saved tasks, once `expected_revision` names its revision.
json tasks_at_revision(LifeQueueLists& lists, const json& payload, std::string_view stale_message) {
    const json list = lists.get(given(payload, "id"));
    const auto expected = base::integer_value(given(payload, "expected_revision"));
    if (!expected || list.value("revision", json()) != *expected) detail::refuse(stale_message);
    json tasks = json::array();
    for (const json& task : list.value("tasks", json::array())) tasks.push_back(task.value("params", json()));
    return tasks;
}

// A new saved list of every current item's params, in one step with the
// read of the queue; answers the lists.
json save_list(Store& store, LifeQueue& queue, LifeQueueLists& lists, const json& payload) {
    const StoreHold held(store);
    lists.create(given(payload, "title"), task_params(queue.snapshot()));
    return lists.snapshot();
}

json update_list(LifeQueueLists& lists, const json& payload) {
    lists.update(given(payload, "id"), given(payload, "title"), given(payload, "tasks"),
                 given(payload, "expected_revision"));
    return lists.snapshot();
}

// The saved list's tasks into the queue, once the list is the revision the
// page showed; answers the queue.
json load_list(Store& store, LifeQueue& queue, LifeQueueLists& lists, const json& payload,
               std::string_view stale_message) {
    const StoreHold held(store);
    const json tasks = tasks_at_revision(lists, payload, stale_message);
    return queue.load_tasks(tasks, given(payload, "mode"));
}

// The move's own arguments: one of `direction` and `to_index`.
void check_move(const json& payload) {
    if (!given(payload, "direction").is_null() && !given(payload, "to_index").is_null()) {
        detail::refuse(MSG_MOVE_BOTH);
    }
}

}  // namespace

QueueEditorActions::QueueEditorActions(ControllerGate& gate, Store& store, std::function<json()> stock)
    : gate_(gate),
      store_(store),
      stock_(std::move(stock)),
      life_queue_(std::make_unique<LifeQueue>(store)),
      life_queue_lists_(std::make_unique<LifeQueueLists>(store)),
      bag_cleanup_(std::make_unique<BagCleanupQueue>(store)),
      bag_cleanup_lists_(std::make_unique<BagCleanupLists>(store)) {
    life_queue_->interrupt_stale();
    bag_cleanup_->interrupt_stale();
}

QueueEditorActions::~QueueEditorActions() = default;

const ActionTableOf<QueueEditorActions>& QueueEditorActions::table() {
    using E = QueueEditorActions;
    static const ActionTableOf<QueueEditorActions> rows = {
        // life queue
        {"life_queue_add", &E::life_queue_add},
        {"life_queue_update", &E::life_queue_update},
        {"life_queue_remove", &E::life_queue_remove},
        {"life_queue_move", &E::life_queue_move},
        {"life_queue_clear", &E::life_queue_clear},
        {"life_queue_reset_completed", &E::life_queue_reset_completed},
        {"life_queue_list_save", &E::life_queue_list_save},
        {"life_queue_list_update", &E::life_queue_list_update},
        {"life_queue_list_remove", &E::life_queue_list_remove},
        {"life_queue_list_load", &E::life_queue_list_load},
        // bag cleanup
        {"bag_cleanup_search", &E::bag_cleanup_search},
        {"bag_cleanup_add", &E::bag_cleanup_add},
        {"bag_cleanup_update", &E::bag_cleanup_update},
        {"bag_cleanup_remove", &E::bag_cleanup_remove},
        {"bag_cleanup_move", &E::bag_cleanup_move},
        {"bag_cleanup_clear", &E::bag_cleanup_clear},
        {"bag_cleanup_to_life_queue", &E::bag_cleanup_to_life_queue},
        {"bag_cleanup_list_save", &E::bag_cleanup_list_save},
        {"bag_cleanup_list_update", &E::bag_cleanup_list_update},
        {"bag_cleanup_list_remove", &E::bag_cleanup_list_remove},
        {"bag_cleanup_list_load", &E::bag_cleanup_list_load},
    };
    return rows;
}

void QueueEditorActions::list_guard() const {
    std::lock_guard lock(gate_.lock());
    if (gate_.closing()) detail::refuse(MSG_CLOSING);
    if (gate_.updating()) detail::refuse(MSG_LIST_UPDATING);
}

// ---- the life queue ----

json QueueEditorActions::life_queue_add(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return life_queue_->add(p);
}

json QueueEditorActions::life_queue_update(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return life_queue_->update(given(p, "id"), given(p, "params"));
}

json QueueEditorActions::life_queue_remove(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    const json id = given(p, "id");
    const StoreHold held(store_);
    const json state = store_.snapshot();
    if (owns_receipt(state, "processing_pending", id)) detail::refuse(MSG_REMOVE_OPEN_PROCESSING);
    if (owns_receipt(state, "processing_cleanup", id)) detail::refuse(MSG_REMOVE_OPEN_RESULT_WINDOW);
    if (owns_receipt(state, "bag_cleanup_pending", id)) detail::refuse(MSG_REMOVE_OPEN_SALE);
    return life_queue_->remove(id);
}

json QueueEditorActions::life_queue_move(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    check_move(p);
    const json to_index = given(p, "to_index");
    if (!to_index.is_null() && !base::integer_value(to_index)) detail::refuse(MSG_MOVE_WHOLE_NUMBER);
    return life_queue_->move(given(p, "id"), given(p, "direction"), to_index);
}

json QueueEditorActions::life_queue_clear(const json& p) {
    if (!confirmed(p)) detail::refuse(MSG_LIFE_CLEAR_CONFIRM);
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return life_queue_->clear();
}

json QueueEditorActions::life_queue_reset_completed(const json& p) {
    if (!p.empty()) detail::refuse(MSG_RESET_COMPLETED_EMPTY);
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return life_queue_->reset_completed();
}

json QueueEditorActions::life_queue_list_save(const json& p) {
    std::lock_guard lock(gate_.lock());
    list_guard();
    return save_list(store_, *life_queue_, *life_queue_lists_, p);
}

json QueueEditorActions::life_queue_list_update(const json& p) {
    std::lock_guard lock(gate_.lock());
    list_guard();
    return update_list(*life_queue_lists_, p);
}

json QueueEditorActions::life_queue_list_remove(const json& p) {
    if (!confirmed(p)) detail::refuse(MSG_LIFE_LIST_REMOVE_CONFIRM);
    std::lock_guard lock(gate_.lock());
    list_guard();
    return life_queue_lists_->remove(given(p, "id"), given(p, "expected_revision"));
}

json QueueEditorActions::life_queue_list_load(const json& p) {
    check_load_request(p, MSG_LIFE_LOAD_MODE, MSG_LIFE_LOAD_REPLACE_CONFIRM);
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return load_list(store_, *life_queue_, *life_queue_lists_, p, MSG_LIFE_LIST_CHANGED);
}

// ---- bag cleanup ----

json QueueEditorActions::bag_cleanup_search(const json& p) {
    const json search = p.contains("search") ? p["search"] : json("");
    json state = stock_();
    state["rows"] = material_rows(state["rows"], search);
    return state;
}

json QueueEditorActions::bag_cleanup_add(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return bag_cleanup_->add(p);
}

json QueueEditorActions::bag_cleanup_update(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return bag_cleanup_->update(given(p, "id"), p);
}

json QueueEditorActions::bag_cleanup_remove(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    const StoreHold held(store_);
    bag_cleanup_->check_replaceable();
    return bag_cleanup_->remove(given(p, "id"));
}

json QueueEditorActions::bag_cleanup_move(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    check_move(p);
    return bag_cleanup_->move(given(p, "id"), given(p, "direction"), given(p, "to_index"));
}

json QueueEditorActions::bag_cleanup_clear(const json& p) {
    if (!confirmed(p)) detail::refuse(MSG_CLEANUP_CLEAR_CONFIRM);
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return bag_cleanup_->clear();
}

json QueueEditorActions::bag_cleanup_to_life_queue(const json& p) {
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return bag_cleanup_->to_life_queue(given(p, "ids"), *life_queue_);
}

json QueueEditorActions::bag_cleanup_list_save(const json& p) {
    std::lock_guard lock(gate_.lock());
    list_guard();
    return save_list(store_, *bag_cleanup_, *bag_cleanup_lists_, p);
}

json QueueEditorActions::bag_cleanup_list_update(const json& p) {
    std::lock_guard lock(gate_.lock());
    list_guard();
    return update_list(*bag_cleanup_lists_, p);
}

json QueueEditorActions::bag_cleanup_list_remove(const json& p) {
    if (!confirmed(p)) detail::refuse(MSG_CLEANUP_LIST_REMOVE_CONFIRM);
    std::lock_guard lock(gate_.lock());
    list_guard();
    return bag_cleanup_lists_->remove(given(p, "id"), given(p, "expected_revision"));
}

json QueueEditorActions::bag_cleanup_list_load(const json& p) {
    check_load_request(p, MSG_CLEANUP_LOAD_MODE, MSG_CLEANUP_LOAD_REPLACE_CONFIRM);
    std::lock_guard lock(gate_.lock());
    gate_.idle();
    return load_list(store_, *bag_cleanup_, *bag_cleanup_lists_, p, MSG_CLEANUP_LIST_CHANGED);
}

}  // namespace mini_torvek
