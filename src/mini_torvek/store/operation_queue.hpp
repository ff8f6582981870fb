#pragma once
// The durable, strictly sequential queue through which the engine runs queued
// work. Items live in settings/state.json under the queue's own key, so they
// survive a restart; an item that was running when the program stopped is
// never resumed by itself. One dispatcher hands each item in turn to the
// engine controller, waits for its job to end, records the outcome and stops
// at the first item that did not complete.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/store/queue_common.hpp"

namespace mini_torvek {

class Store;
class OperationQueue;

inline constexpr std::string_view MSG_QUEUE_ADD_WHILE_ACTIVE = "큐 실행을 중지한 뒤 작업을 추가해 주세요.";
inline constexpr std::string_view MSG_QUEUE_EDIT_WHILE_ACTIVE = "큐 실행을 중지한 뒤 순서를 변경해 주세요.";
inline constexpr std::string_view MSG_QUEUE_NO_ITEM = "큐 항목이 없습니다.";
inline constexpr std::string_view MSG_QUEUE_REMOVE_STARTED = "시작한 항목은 입력 기록을 보존하기 위해 삭제할 수 없습니다.";
inline constexpr std::string_view MSG_QUEUE_EDIT_ACTION = "순서 변경 값 오류";
inline constexpr std::string_view MSG_QUEUE_RESUME_FIRST =
    "중단된 작업을 먼저 재개해 주세요. 미확정 입력의 순서를 바꾸지 않습니다.";
inline constexpr std::string_view MSG_QUEUE_ALREADY_RUNNING = "이미 실행 중입니다.";
inline constexpr std::string_view MSG_QUEUE_EMPTY = "운용 큐에 작업을 등록해 주세요.";
inline constexpr std::string_view MSG_QUEUE_RECORD = "저장된 운용 큐 형식을 확인해 주세요. 기존 기록은 보존했습니다.";
inline constexpr std::string_view DETAIL_INTERRUPTED = "이전 실행 중단 · 같은 작업의 기록으로 재개";
inline constexpr std::string_view DETAIL_WAITING = "실행 대기";
inline constexpr std::string_view DETAIL_COMPLETE = "실행 함수의 완료 결과 확인";
inline constexpr std::string_view REASON_NO_OUTCOME = "작업 결과가 없습니다.";
inline constexpr std::string_view REASON_UNKNOWN = "현재 작업의 중단 이유를 확인해 주세요.";
inline constexpr std::string_view STATUS_QUEUE_STOPPED = "운용 큐 중지 · 남은 작업 보존";
inline constexpr std::string_view STATUS_QUEUE_ENDED = "운용 큐 종료 · 완료/중단 이유는 큐에서 확인";

// What a queue asks of the engine controller. The controller's lock is always
// taken before the Store's lock; a queue never calls in here while it holds
// the Store's lock.
class QueueController {
public:
    virtual ~QueueController() = default;
    virtual bool busy() = 0;
    // Makes the queue the single execution owner, or refuses with a MiniError.
    virtual void claim_queue(OperationQueue& queue) = 0;
    // Clears the owner if it is this queue and lets waiting map requests start.
    virtual void release_queue(OperationQueue& queue) = 0;
    // Starts the row as the engine's one job; returns once its worker started.
    virtual void dispatch_operation(const nlohmann::json& row) = 0;
    // Returns once the job's worker (when there is one) has ended.
    virtual void wait_worker() = 0;
    // {state, reason, result} of the job that ended last, or null.
    virtual nlohmann::json last_operation_outcome() = 0;
    virtual void set_status(const std::string& text) = 0;
};

class OperationQueue {
public:
    static constexpr const char* KEY = "operation_queue_v2";

    // Reads the record; an item left running becomes paused, and the record
    // is saved (the key exists in the file from then on).
    explicit OperationQueue(Store& store);
    virtual ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& key() const { return key_; }
    // A private deep copy of the queue record {items, running_id}.
    nlohmann::json snapshot();
    // Stores a copy of the record and saves; a failed save puts the previous document back.
    void save(const nlohmann::json& record);

    // The id of the new item, or of an unfinished item of the same task.
    std::string add(const nlohmann::json& payload, const std::string& title);
    // Whether something outside the state holds input records of an item
    // (the quest engine's ledger of a quest item).
    using InputRecordProbe = std::function<bool(const nlohmann::json& item)>;
    // Action "remove", "up" or "down"; answers the record after the change.
    // A started item (paused or needing attention) may be removed only
    // while it holds no record of input: no command receipt of its own, no
    // record of the state naming it, and nothing `recorded` finds.
    nlohmann::json edit(const std::string& id, const std::string& action, const InputRecordProbe& recorded = {});
    // Sets state and detail (and progress when given); running_id follows the state.
    virtual void update(const std::string& id, ItemStatus state, const std::string& detail = "",
                        const nlohmann::json* progress = nullptr);
    void receipts(const std::string& id, const nlohmann::json& receipts);

    // Takes the rows to run now and starts the dispatcher; answers {started: true}.
    nlohmann::json start(QueueController& controller);
    // The dispatcher ends before the next item; the controller stops the running job itself.
    virtual void stop();
    // The items to run at the next start, in order.
    virtual nlohmann::json pending_rows();

    bool active() const;
    // Whether the running pass was asked to stop (a user stop).
    bool cancel_requested() const;
    // The dispatcher's thread while it runs, else a default id.
    std::thread::id dispatch_thread() const;
    // Asks the running item to end at its end condition; cleared before each item.
    void finish_current();
    bool finish_current_requested() const { return finish_current_.load(); }
    // Waits until no run is active or waiting to begin; false when the time ran out.
    bool wait_stopped(std::chrono::milliseconds timeout);
    // The message of a failure that ended a run early (a failed save), else empty.
    std::string last_failure() const;

protected:
    OperationQueue(Store& store, std::string key);
    // Ends the dispatcher (after its current item's job) and joins it. A
    // subclass calls it first in its destructor, so the dispatcher never
    // reaches a half-destroyed queue.
    void shutdown();
    Store& store() { return store_; }
    // The checked record; call with the Store's lock held for a consistent edit.
    nlohmann::json read();
    // The id of the row the running pass is on or about to take, else empty.
    std::string current_row_id() const;

private:
    void recover();
    void serve(std::stop_token stop);
    void run_pass(const nlohmann::json& rows, std::stop_token cancel, QueueController& controller);
    void record_failure(const std::string& message, QueueController& controller);

    Store& store_;
    const std::string key_;
    std::atomic<bool> finish_current_{false};

    // run_mutex_ guards every member below. It is never held while calling the
    // controller or the Store, so it nests inside both.
    mutable std::mutex run_mutex_;
    std::condition_variable_any run_changed_;
    bool active_ = false;
    bool starting_ = false;
    bool in_pass_ = false;
    std::thread::id dispatch_thread_;
    std::stop_source cancel_;
    struct Run;
    std::unique_ptr<Run> next_run_;  // a started run the dispatcher has not taken yet
    std::string current_row_id_;
    std::string last_failure_;
    // The dispatcher, made at the first start; it serves one run at a time
    // until the queue is destroyed.
    std::jthread thread_;
};

}  // namespace mini_torvek
