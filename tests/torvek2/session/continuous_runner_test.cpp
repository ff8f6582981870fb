// The continuous runner over a scripted session on a manual virtual clock:
// the start reservation, a stop while the worker is inside an advance, a
// result that may not progress, failures, the interval and close.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "torvek2/session/continuous_runner.hpp"

namespace torvek2 {
namespace continuous_runner_test {

using json = nlohmann::json;

// Answers scripted statuses; its advance can be held until released.
class ScriptedSession final : public RunnerSession {
public:
    ScriptedSession() : clock_(base::WallTime{std::chrono::seconds{1'800'000'000}}, false) {}

    std::int64_t stop_generation() const override {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    json prepare_stop_monitor() override { return {{"ok", true}}; }
    json request_start(std::optional<std::int64_t>, const json&, std::optional<std::int64_t> expected) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("start");
        if (throw_on_start) throw std::invalid_argument("start_refused");
        if (expected && *expected != generation_) return report("paused", "queued_start_cancelled_by_user_stop");
        return report(start_status, "explicit_start");
    }
    json advance() override {
        std::unique_lock lock(mutex_);
        calls_.push_back("advance");
        in_advance_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_advance; });
        in_advance_ = false;
        return report(advance_status, "tick");
    }
    json finish_pause(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("pause:" + reason);
        return report("paused", reason);
    }
    json stop() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("stop");
        return report("paused", "user_stop");
    }
    void close() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("close");
    }
    void signal_stop(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        ++generation_;
        signals_.push_back(reason);
    }
    void signal_close() override { signal_stop("application_closed"); }
    base::Clock& clock() const override { return clock_; }
    const std::filesystem::path& storage() const override { return storage_; }

    void wait_in_advance() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return in_advance_; });
    }
    void release_advance() {
        {
            std::lock_guard lock(mutex_);
            hold_advance = false;
        }
        changed_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }

    std::string start_status = "running";
    std::string advance_status = "running";
    bool hold_advance = false;
    bool throw_on_start = false;

private:
    static json report(const std::string& status, const std::string& reason) {
        return {{"execution", {{"status", status}, {"reason", reason}}}, {"input_enabled", false}};
    }
    mutable base::VirtualClock clock_;
    mutable std::mutex mutex_;  // guards everything the worker and the test share
    std::condition_variable changed_;
    std::int64_t generation_ = 0;
    bool in_advance_ = false;
    std::vector<std::string> calls_;
    std::vector<std::string> signals_;
    std::filesystem::path storage_ = "storage";
};

std::string reason_of(const json& published) { return published["execution"]["reason"]; }

TEST(ContinuousRunner, TheIntervalMustBeAPositiveNumber) {
    ScriptedSession session;
    for (const json& interval : {json(0), json(-1), json(true), json("1"), json(nullptr)}) {
        EXPECT_EQ(fixtures::error_text([&] { ContinuousRunner runner(session, interval); }), MSG_POSITIVE_INTERVAL) << interval;
    }
    ContinuousRunner runner(session, 0.25);
    EXPECT_EQ(fixtures::error_text([&] { runner.start(1, 1); }), "Explicit input choice must be boolean");
}

TEST(ContinuousRunner, OneStartIsReservedUntilAStopOrAResultThatMayNotProgress) {
    ScriptedSession session;
    ContinuousRunner runner(session, 1.0);
    EXPECT_TRUE(runner.start(1, false));
    EXPECT_FALSE(runner.start(1, false));  // the same click again
    const json started = runner.results.pop();
    EXPECT_EQ(started["continuous_runner"]["state"], "observing");
    EXPECT_EQ(started["continuous_runner"]["input_armed_by_driver"], false);
    runner.pause();
    EXPECT_TRUE(runner.start(1, false));  // a pause moved the generation
    EXPECT_EQ(reason_of(runner.results.pop()), "user_pause");
    EXPECT_EQ(runner.results.pop()["execution"]["status"], "running");

    // A start the session blocks releases the reservation at once.
    ScriptedSession blocked;
    blocked.start_status = "blocked";
    ContinuousRunner idle(blocked, 1.0);
    EXPECT_TRUE(idle.start(1, false));
    EXPECT_EQ(idle.results.pop()["continuous_runner"]["state"], "attention_or_terminal");
    EXPECT_TRUE(idle.start(1, false));
}

TEST(ContinuousRunner, AStopDuringAnAdvanceCancelsInputAtOnceAndReportsAfterIt) {
    ScriptedSession session;
    session.hold_advance = true;
    ContinuousRunner runner(session, 1.0);
    ASSERT_TRUE(runner.start(1, true));
    EXPECT_EQ(reason_of(runner.results.pop()), "explicit_start");
    // The worker waits the interval on the session's clock, then advances.
    auto& clock = static_cast<base::VirtualClock&>(session.clock());
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(1));
    session.wait_in_advance();
    runner.stop();
    EXPECT_EQ(session.signals(), std::vector<std::string>{"user_stop"});  // before the advance returned
    session.release_advance();
    EXPECT_EQ(reason_of(runner.results.pop()), "tick");
    const json stopped = runner.results.pop();
    EXPECT_EQ(reason_of(stopped), "user_stop");
    EXPECT_EQ(stopped["input_enabled"], false);
}

TEST(ContinuousRunner, AFailingCommandPausesWithTheDriverErrorAndServingGoesOn) {
    ScriptedSession session;
    session.throw_on_start = true;
    ContinuousRunner runner(session, 1.0);
    ASSERT_TRUE(runner.start(1, false));
    const json failed = runner.results.pop();
    EXPECT_EQ(failed["driver_error"], "invalid_argument:start_refused");
    EXPECT_EQ(reason_of(failed), "driver_error");
    EXPECT_TRUE(runner.start(1, false));  // released
    runner.results.pop();
    // Without an exporter the export is a driver error too, after the stop.
    runner.export_logs();
    EXPECT_EQ(runner.results.pop()["driver_error"], "runtime_error:support_bundle_unavailable");
}

TEST(ContinuousRunner, CloseIsQueuedOnceAndClosedFollowsTheSessionsClose) {
    ScriptedSession session;
    ContinuousRunner runner(session, 1.0);
    runner.close();
    runner.close();
    runner.wait_closed();
    EXPECT_TRUE(runner.closed());
    EXPECT_EQ(session.calls(), std::vector<std::string>{"close"});
    EXPECT_EQ(session.signals(), std::vector<std::string>{"application_closed"});
    EXPECT_FALSE(runner.start(1, false));
}

}  // namespace continuous_runner_test
}  // namespace torvek2
