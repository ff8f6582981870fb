#include "mini_torvek/store/operation_queue.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;

constexpr const char* THREAD_NAME = "torvek-operation-queue";

std::optional<ItemStatus> state_of(const json& item) { return item_status(item, "state"); }

// Receipts an item holds that record no input: whose the item's commands
// are, and its end condition's clock.
bool input_receipt(const std::string& key) { return key != "command-owner" && key != "queue-clock"; }

// Whether the item holds a record of input that its removal would orphan:
// a receipt of its own, or any record of the state (other than this
// queue's) that names it: a run record signed with it, an input it owns
// being settled. Item ids are random, so a named one is a linked one.
bool holds_input_records(const json& item, const StateDocument& doc, const std::string& queue_key) {
    const json receipts = item.contains("receipts") ? item["receipts"] : json();
    if (receipts.is_object()) {
        for (const auto& entry : receipts.items()) {
            if (input_receipt(entry.key())) return true;
        }
    } else if (!receipts.is_null()) {
        return true;  // unreadable: kept
    }
    const std::string id = item["id"].get<std::string>();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.key() == queue_key || !(it->is_object() || it->is_array() || it->is_string())) continue;
        if (it->dump().find(id) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

struct OperationQueue::Run {
    json rows;
    std::stop_token cancel;
    QueueController* controller;
};

OperationQueue::OperationQueue(Store& store) : OperationQueue(store, KEY) {}

OperationQueue::OperationQueue(Store& store, std::string key) : store_(store), key_(std::move(key)) { recover(); }

OperationQueue::~OperationQueue() { shutdown(); }

void OperationQueue::shutdown() {
    {
        std::lock_guard lock(run_mutex_);
        cancel_.request_stop();
    }
    // The jthread asks the dispatcher to stop and joins it; a pass in progress
    // ends before its next item once its job has ended.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

json OperationQueue::read() {
    const StoreHold held(store_);
    const StateDocument& doc = held.document();
    if (!doc.contains(key_)) return {{"items", json::array()}, {"running_id", nullptr}};
    json record = doc[key_];
    if (!record.is_object() || !record.contains("items") || !record["items"].is_array()) {
        throw MiniError(MSG_QUEUE_RECORD);
    }
    for (const auto& item : record["items"]) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) throw MiniError(MSG_QUEUE_RECORD);
    }
    if (!record.contains("running_id")) record["running_id"] = nullptr;
    return record;
}

void OperationQueue::recover() {
    const StoreHold held(store_);
    json record = read();
    for (auto& item : record["items"]) {
        if (state_of(item) == ItemStatus::running) {
            item["state"] = status_text(ItemStatus::paused);
            item["detail"] = DETAIL_INTERRUPTED;
        }
    }
    record["running_id"] = nullptr;
    save(record);
}

json OperationQueue::snapshot() { return read(); }

void OperationQueue::save(const json& record) {
    const StoreHold held(store_);
    store_.update([&](StateDocument& doc) { doc[key_] = record; });
}

std::string OperationQueue::add(const json& payload, const std::string& title) {
    if (active()) throw MiniError(MSG_QUEUE_ADD_WHILE_ACTIVE);
    const std::string fingerprint = task_fingerprint(payload);
    const StoreHold held(store_);
    json record = read();
    for (const auto& item : record["items"]) {
        if (state_of(item) != ItemStatus::complete && item.value("fingerprint", json()) == fingerprint) {
            return item["id"].get<std::string>();
        }
    }
    const std::string id = new_item_id();
    record["items"].push_back({{"id", id},
                               {"title", title},
                               {"payload", payload},
                               {"fingerprint", fingerprint},
                               {"state", status_text(ItemStatus::pending)},
                               {"detail", DETAIL_WAITING},
                               {"progress", json::object()}});
    save(record);
    return id;
}

json OperationQueue::edit(const std::string& id, const std::string& action, const InputRecordProbe& recorded) {
    if (active()) throw MiniError(MSG_QUEUE_EDIT_WHILE_ACTIVE);
    const StoreHold held(store_);
    json record = read();
    json& items = record["items"];
    const auto at = index_of(items, id);
    if (at < 0) throw MiniError(MSG_QUEUE_NO_ITEM);
    const auto i = static_cast<std::size_t>(at);
    if (action == "remove") {
        const auto state = state_of(items[i]);
        // A started item that never recorded an input (nothing could start)
        // holds nothing to keep, and would otherwise stop every later run.
        const bool started = state != ItemStatus::pending && state != ItemStatus::complete;
        const bool unrecorded = (state == ItemStatus::paused || state == ItemStatus::attention) &&
                                !holds_input_records(items[i], held.document(), key_) &&
                                !(recorded && recorded(items[i]));
        if (started && !unrecorded) throw MiniError(MSG_QUEUE_REMOVE_STARTED);
        items.erase(i);
    } else if (action == "up" || action == "down") {
        for (const auto& item : items) {
            const auto state = state_of(item);
            if (state == ItemStatus::paused || state == ItemStatus::attention) throw MiniError(MSG_QUEUE_RESUME_FIRST);
        }
        const std::size_t j = action == "up" ? (i == 0 ? 0 : i - 1) : std::min(i + 1, items.size() - 1);
        std::swap(items[i], items[j]);
    } else {
        throw MiniError(MSG_QUEUE_EDIT_ACTION);
    }
    save(record);
    return record;
}

void OperationQueue::update(const std::string& id, ItemStatus state, const std::string& detail,
                            const json* progress) {
    const StoreHold held(store_);
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_QUEUE_NO_ITEM);
    json& item = record["items"][static_cast<std::size_t>(at)];
    item["state"] = status_text(state);
    item["detail"] = detail;
    if (progress) item["progress"] = *progress;
    record["running_id"] = state == ItemStatus::running ? json(id) : json();
    save(record);
}

void OperationQueue::receipts(const std::string& id, const json& receipts) {
    const StoreHold held(store_);
    json record = read();
    const auto at = index_of(record["items"], id);
    if (at < 0) throw MiniError(MSG_QUEUE_NO_ITEM);
    record["items"][static_cast<std::size_t>(at)]["receipts"] = receipts;
    save(record);
}

json OperationQueue::pending_rows() {
    const json record = read();
    json rows = json::array();
    for (const auto& item : record["items"]) {
        if (state_of(item) != ItemStatus::complete) rows.push_back(item);
    }
    return rows;
}

bool OperationQueue::active() const {
    std::lock_guard lock(run_mutex_);
    return active_;
}

bool OperationQueue::cancel_requested() const {
    std::lock_guard lock(run_mutex_);
    return active_ && cancel_.stop_requested();
}

std::thread::id OperationQueue::dispatch_thread() const {
    std::lock_guard lock(run_mutex_);
    return dispatch_thread_;
}

std::string OperationQueue::current_row_id() const {
    std::lock_guard lock(run_mutex_);
    return current_row_id_;
}

std::string OperationQueue::last_failure() const {
    std::lock_guard lock(run_mutex_);
    return last_failure_;
}

void OperationQueue::finish_current() { finish_current_ = true; }

void OperationQueue::stop() {
    std::lock_guard lock(run_mutex_);
    cancel_.request_stop();
}

bool OperationQueue::wait_stopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(run_mutex_);
    return run_changed_.wait_for(lock, timeout, [&] { return !active_ && !in_pass_ && !next_run_ && !starting_; });
}

json OperationQueue::start(QueueController& controller) {
    {
        std::lock_guard lock(run_mutex_);
        if (active_ || starting_) throw MiniError(MSG_QUEUE_ALREADY_RUNNING);
        starting_ = true;
    }
    struct EndStarting {
        OperationQueue& q;
        ~EndStarting() {
            std::lock_guard lock(q.run_mutex_);
            q.starting_ = false;
            q.run_changed_.notify_all();
        }
    } end_starting{*this};

    if (controller.busy()) throw MiniError(MSG_QUEUE_ALREADY_RUNNING);
    json rows = pending_rows();  // fixed for this run
    if (rows.empty()) throw MiniError(MSG_QUEUE_EMPTY);
    controller.claim_queue(*this);
    try {
        std::lock_guard lock(run_mutex_);
        cancel_ = std::stop_source();
        if (!thread_.joinable()) {
            thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
        }
        current_row_id_ = rows[0]["id"].get<std::string>();
        next_run_ = std::make_unique<Run>(Run{std::move(rows), cancel_.get_token(), &controller});
        active_ = true;
        run_changed_.notify_all();
    } catch (...) {
        {
            std::lock_guard lock(run_mutex_);
            active_ = false;
            next_run_.reset();
            current_row_id_.clear();
        }
        controller.release_queue(*this);
        throw;
    }
    return {{"started", true}};
}

void OperationQueue::serve(std::stop_token stop) {
    base::set_current_thread_name(THREAD_NAME);
    for (;;) {
        std::unique_ptr<Run> run;
        {
            std::unique_lock lock(run_mutex_);
            if (!run_changed_.wait(lock, stop, [&] { return next_run_ != nullptr; })) return;
            run = std::move(next_run_);
            in_pass_ = true;
        }
        run_pass(run->rows, run->cancel, *run->controller);
        std::lock_guard lock(run_mutex_);
        in_pass_ = false;
        run_changed_.notify_all();
    }
}

void OperationQueue::run_pass(const json& rows, std::stop_token cancel, QueueController& controller) {
    {
        std::lock_guard lock(run_mutex_);
        dispatch_thread_ = std::this_thread::get_id();
    }
    try {
        for (const auto& row : rows) {
            if (cancel.stop_requested()) break;
            const std::string id = row["id"].get<std::string>();
            {
                std::lock_guard lock(run_mutex_);
                current_row_id_ = id;
            }
            finish_current_ = false;
            update(id, ItemStatus::running, base::text_member(row, "title"));
            json outcome;
            try {
                controller.dispatch_operation(row);
                controller.wait_worker();
                outcome = controller.last_operation_outcome();
                if (!outcome.is_object()) outcome = {{"state", status_text(ItemStatus::attention)}, {"reason", REASON_NO_OUTCOME}};
            } catch (const std::exception& e) {
                outcome = {{"state", status_text(ItemStatus::attention)}, {"reason", e.what()}};
            } catch (...) {
                outcome = {{"state", status_text(ItemStatus::attention)}, {"reason", REASON_NO_OUTCOME}};
            }
            const auto state = item_status(outcome, "state");
            if (state == ItemStatus::complete) {
                update(id, ItemStatus::complete, std::string(DETAIL_COMPLETE));
                continue;
            }
            std::string reason = base::text_member(outcome, "reason");
            if (reason.empty()) reason = REASON_UNKNOWN;
            update(id, cancel.stop_requested() || state == ItemStatus::paused ? ItemStatus::paused : ItemStatus::attention, reason);
            break;  // nothing behind a non-complete item runs in this pass
        }
        controller.set_status(std::string(cancel.stop_requested() ? STATUS_QUEUE_STOPPED : STATUS_QUEUE_ENDED));
    } catch (const std::exception& e) {
        // A failed save ends the pass at once; the queue is still released below.
        record_failure(e.what(), controller);
    }
    {
        std::lock_guard lock(run_mutex_);
        dispatch_thread_ = std::thread::id();
        current_row_id_.clear();
        active_ = false;
        run_changed_.notify_all();
    }
    try {
        controller.release_queue(*this);
    } catch (const std::exception& e) {
        record_failure(e.what(), controller);
    }
}

void OperationQueue::record_failure(const std::string& message, QueueController& controller) {
    {
        std::lock_guard lock(run_mutex_);
        last_failure_ = message;
    }
    try {
        controller.set_status(message);
    } catch (const std::exception&) {
        // The failure stays readable through last_failure().
    }
}

}  // namespace mini_torvek
