#pragma once
// A small stand-in for the engine controller as the operating queues see it:
// one execution owner, jobs that finish at once with a scripted outcome (or
// wait for the test), and the status lines it was given.

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/waits.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/map_request_queue.hpp"

namespace mini_torvek::testing_support {

class FakeQueueController final : public MapRequestController {
public:
    using json = nlohmann::json;
    // Runs the job of a row and answers its outcome (null: no outcome); may throw.
    using Job = std::function<json(const json& row)>;

    std::recursive_mutex& lock() override { return mutex_; }
    bool busy() override {
        std::lock_guard l(mutex_);
        return busy_;
    }
    void claim_queue(OperationQueue& queue) override {
        std::function<void()> hook;
        {
            std::lock_guard l(mutex_);
            if (owner_ && owner_ != &queue) throw MiniError("다른 큐가 실행 중입니다. 두 큐는 동시에 입력하지 않습니다.");
            owner_ = &queue;
            hook = std::exchange(on_claim, nullptr);
        }
        if (hook) hook();
    }
    void release_queue(OperationQueue& queue) override {
        std::lock_guard l(mutex_);
        if (owner_ == &queue) owner_ = nullptr;
        if (map_) map_->try_start(*this);
    }
    void dispatch_operation(const json& row) override {
        Job job;
        {
            std::lock_guard l(mutex_);
            outcome_ = nullptr;
            dispatched.push_back(row["title"].get<std::string>());
            // Only the owning queue's dispatcher may start a job.
            if (!owner_ || owner_->dispatch_thread() != std::this_thread::get_id()) foreign_dispatch = true;
            job = job_;
        }
        json outcome = job ? job(row) : json({{"state", "complete"}});
        std::lock_guard l(mutex_);
        outcome_ = outcome;
    }
    void wait_worker() override {}
    json last_operation_outcome() override {
        std::lock_guard l(mutex_);
        return outcome_;
    }
    void set_status(const std::string& text) override {
        std::lock_guard l(mutex_);
        statuses.push_back(text);
    }
    bool closed() override { return closed_; }
    bool engine_update_locked() override { return update_locked_; }
    bool ondri_editing() override { return ondri_editing_; }
    const OperationQueue* execution_owner() override {
        std::lock_guard l(mutex_);
        return owner_;
    }
    bool map_read_running() override { return map_reading_; }

    void set_job(Job job) {
        std::lock_guard l(mutex_);
        job_ = std::move(job);
    }
    // Outcomes by item title; titles not named complete.
    void set_outcomes(std::map<std::string, json> outcomes) {
        set_job([outcomes = std::move(outcomes)](const json& row) {
            const auto it = outcomes.find(row["title"].get<std::string>());
            return it == outcomes.end() ? json({{"state", "complete"}}) : it->second;
        });
    }
    void set_busy(bool busy) {
        std::lock_guard l(mutex_);
        busy_ = busy;
    }
    // A job of the controller ended: waiting map requests may start.
    void finish_job() {
        std::lock_guard l(mutex_);
        busy_ = false;
        if (map_) map_->try_start(*this);
    }
    void attach(MapRequests* map) {
        std::lock_guard l(mutex_);
        map_ = map;
    }
    std::vector<std::string> dispatched_titles() {
        std::lock_guard l(mutex_);
        return dispatched;
    }
    std::string last_status() {
        std::lock_guard l(mutex_);
        return statuses.empty() ? std::string() : statuses.back();
    }

    std::atomic<bool> closed_{false};
    std::atomic<bool> update_locked_{false};
    std::atomic<bool> ondri_editing_{false};
    std::atomic<bool> map_reading_{false};
    // Runs once inside the next claim, after the queue took its rows to run.
    std::function<void()> on_claim;  // guarded by mutex_
    bool foreign_dispatch = false;     // guarded by mutex_
    std::vector<std::string> dispatched;  // guarded by mutex_
    std::vector<std::string> statuses;    // guarded by mutex_

private:
    // The controller's lock: re-entered by submit(), which holds it while
    // try_start() takes it again, as on the real controller.
    std::recursive_mutex mutex_;
    bool busy_ = false;
    OperationQueue* owner_ = nullptr;
    MapRequests* map_ = nullptr;
    Job job_;
    json outcome_;
};

// A job that blocks until the test lets it end with an outcome.
class HeldJob {
public:
    using json = nlohmann::json;
    // Waits (bounded) until the job has begun.
    bool wait_started() { return started_.get_future().wait_for(fixtures::EVENT_WAIT) == std::future_status::ready; }
    void finish(json outcome) { result_.set_value(std::move(outcome)); }
    json run() {
        started_.set_value();
        auto future = result_.get_future();
        if (future.wait_for(fixtures::EVENT_WAIT) != std::future_status::ready) return nullptr;
        return future.get();
    }

private:
    std::promise<void> started_;
    std::promise<json> result_;
};

}  // namespace mini_torvek::testing_support
