#pragma once
// The user's saved, ordered list of life-skill tasks (gathering, processing,
// material bag cleanup and plain waits) and its named saved copies. The queue
// runs its items one after another through the job's automation service,
// stops at the first item that does not reach its goal, and never re-sends a
// task whose earlier run may have had an effect: a restarted item resumes
// from its run record by observation.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/store/gather_node.hpp"
#include "mini_torvek/store/queue_common.hpp"

namespace mini_torvek {

class Store;
class BagCleanupQueue;
struct ProcessingRecipe;

inline constexpr const char* LIFE_QUEUE_KEY = "life_queue";
inline constexpr const char* LIFE_QUEUE_LISTS_KEY = "life_queue_lists";
inline constexpr const char* LIFE_QUEUE_PASSES_KEY = "life_queue_passes";
inline constexpr std::string_view MSG_LIFE_EXECUTING = "큐 실행을 취소한 뒤 목록을 변경해 주세요.";
inline constexpr std::string_view MSG_LIFE_NOTHING_TO_RUN = "실행할 채집/가공 큐가 없습니다.";

// What the life queue uses of the job's automation service.
class LifeQueueService {
public:
    virtual ~LifeQueueService() = default;
    // Raises Cancelled after a stop and GameClientClosed when the game window closed.
    virtual void check() = 0;
    // The identity of the task the service runs (the operating-queue item, or
    // the life-queue item while one runs).
    virtual std::optional<std::string> task_identity() = 0;
    virtual void set_task_identity(const std::optional<std::string>& identity) = 0;
    virtual void status(const std::string& text) = 0;
    // Cancellable wait.
    virtual void sleep(double seconds) = 0;
    // Checks, waits a random delay from the repeat range after a status line, checks again.
    virtual void wait_next_cycle(const std::string& label) = 0;
    virtual bool has_window() = 0;
    virtual void prepare() = 0;
    // Returns once the game's activity reads idle; ends only by a stop.
    virtual void wait_idle() = 0;
    // The completed actions or counted items of the gathering at `node`
    // toward `goal` (none: until stopped), counted as `goal_kind` ("actions"
    // or "quantity", the latter in items of the bag name `output_item`).
    virtual std::int64_t gather(const GatherNode& node, std::optional<std::int64_t> goal, std::string_view goal_kind,
                                const std::optional<std::string>& output_item) = 0;
    // {state, reason, ...} for the catalog's recipe of the item (none when
    // the catalog no longer holds exactly one), toward `goal` (none for the
    // open-ended kinds) counted as `goal_kind`; the queue passes them as its
    // own check of the stored item left them, and the run's start checks them
    // again with its own messages.
    virtual nlohmann::json processing(const std::optional<ProcessingRecipe>& recipe, std::optional<std::int64_t> goal,
                                      std::string_view goal_kind, bool shortage_gather, bool navigate) = 0;
    // {state, quantity, reason}
    virtual nlohmann::json bag_cleanup(const std::string& name, const std::string& category, std::int64_t keep) = 0;
};

// The normalized task parameters and their display label.
std::pair<nlohmann::json, std::string> normalize_parameters(const nlohmann::json& payload);

// A saved list's title: trimmed, 1 to 120 characters; throws MiniError.
std::string checked_list_title(const nlohmann::json& title);

// The task identity of a run record: `task_identity` of its signature JSON,
// else `queue_task_id`, else nothing.
std::optional<std::string> run_identity(const nlohmann::json& run);

class LifeQueue {
public:
    explicit LifeQueue(Store& store);
    virtual ~LifeQueue();
    LifeQueue(const LifeQueue&) = delete;
    LifeQueue& operator=(const LifeQueue&) = delete;

    const std::string& key() const { return key_; }
    Store& store() { return store_; }
    bool executing() const { return executing_.load(); }

    // A checked copy of the record {schema, items, running_id[, settling_id]}.
    nlohmann::json snapshot();
    nlohmann::json add(const nlohmann::json& payload);
    nlohmann::json update(const nlohmann::json& id, const nlohmann::json& payload);
    nlohmann::json remove(const nlohmann::json& id);
    // Exactly one of `direction` ("up"/"down") and `to_index`; pass null for the other.
    nlohmann::json move(const nlohmann::json& id, const nlohmann::json& direction, const nlohmann::json& to_index);
    nlohmann::json clear();
    nlohmann::json load_tasks(const nlohmann::json& tasks);
    // `mode` "replace" or "append".
    nlohmann::json load_tasks(const nlohmann::json& tasks, const nlohmann::json& mode);
    // Ended items back to pending, with a display-log row.
    nlohmann::json reset_completed();
    // Sets an item's status and the given members; running_id follows the status.
    nlohmann::json mark(const std::string& id, ItemStatus status, const nlohmann::json& details);
    // The start-up rule: running items become interrupted; nothing starts by itself.
    nlohmann::json interrupt_stale();
    nlohmann::json unfinished();
    // Raises the refusal unless the whole queue could be replaced now: no
    // running or settling item, no open receipt owned by any item.
    void check_replaceable();

    nlohmann::json run(LifeQueueService& service);
    nlohmann::json run(LifeQueueService& service, const nlohmann::json& repeat, const nlohmann::json& max_passes);

protected:
    LifeQueue(Store& store, std::string key);

    // Checks a task payload; the bag cleanup queue narrows it.
    virtual std::pair<nlohmann::json, std::string> normalize(const nlohmann::json& payload);
    // Further checks of a stored record (after the common ones).
    virtual void check_record(const nlohmann::json& record);
    virtual std::string_view tasks_not_array_message() const;

    // The checked record; take the Store's lock around read and write for one edit.
    nlohmann::json read();
    // Replaces the record (and drops the run record when `drop_run` names its
    // task) in one save; a failed save puts the previous document back.
    void write(const nlohmann::json& record, const std::optional<std::string>& drop_run = std::nullopt);
    // Same, for a run record owned by any of several items.
    void write_dropping_runs(const nlohmann::json& record, const nlohmann::json& owners);
    void require_not_executing() const;
    void require_replaceable(const nlohmann::json& record);
    nlohmann::json run_pass(LifeQueueService& service, const nlohmann::json& rows);

    // Set for the length of one run; editing is refused meanwhile.
    std::atomic<bool> executing_{false};

private:
    friend class BagCleanupQueue;

    nlohmann::json reset_ended(bool between_passes);
    void settle(LifeQueueService& service);
    nlohmann::json resume_progress(const std::string& id);
    bool has_tail(TaskKind kind, const std::string& id);
    nlohmann::json mark_complete(const std::string& id, TaskKind kind, const nlohmann::json& progress);
    nlohmann::json new_item(const nlohmann::json& payload);

    Store& store_;
    const std::string key_;
};

// Named copies of task lists that the user can save, edit and load.
class LifeQueueLists {
public:
    explicit LifeQueueLists(Store& store);
    virtual ~LifeQueueLists();

    nlohmann::json snapshot();
    nlohmann::json get(const nlohmann::json& id);
    nlohmann::json create(const nlohmann::json& title, const nlohmann::json& tasks);
    nlohmann::json update(const nlohmann::json& id, const nlohmann::json& title, const nlohmann::json& tasks,
                          const nlohmann::json& expected_revision);
    nlohmann::json remove(const nlohmann::json& id, const nlohmann::json& expected_revision);

protected:
    LifeQueueLists(Store& store, std::string key);
    virtual std::pair<nlohmann::json, std::string> normalize(const nlohmann::json& payload);
    virtual void check_task(const nlohmann::json& params);
    virtual std::string_view tasks_not_array_message() const;

private:
    nlohmann::json read();
    void write(const nlohmann::json& record);
    nlohmann::json tasks_of(const nlohmann::json& tasks);
    static std::string checked_title(const nlohmann::json& title);
    static void check_revision(const nlohmann::json& list, const nlohmann::json& expected_revision);

    Store& store_;
    const std::string key_;
};

}  // namespace mini_torvek
