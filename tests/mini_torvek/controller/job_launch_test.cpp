// One job at a time: the gates, the launch on the worker thread, what the
// worker writes when the job ends, the service factory and the blocking read.
#include <pthread.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_jobs/fake_runner.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/job_gates.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

std::string message_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return "accepted";
}

class JobLaunchTest : public ::testing::Test {
protected:
    WebControllerOptions options() {
        WebControllerOptions o;
        o.data_path = dir_ / "data";
        o.clock = &clock_;
        o.start_tracking = false;
        o.execution_guard = [this] {
            if (guard_) guard_();
        };
        return o;
    }
    WebController& controller() {
        if (!controller_) controller_ = std::make_unique<WebController>(options());
        return *controller_;
    }
    // Launches `kind` with the scripted runner as its body.
    json start(const std::string& kind, const json& payload = json::object(), bool quick = false) {
        return controller().launch(
            kind, payload, [this, kind] { return controller().automation(kind); },
            [this, kind, payload](AutomationService& service) { return runner_.run(service, kind, payload); }, quick);
    }
    bool finished() { return controller().wait_worker(base::Seconds(std::chrono::duration<double>(fixtures::EVENT_WAIT))); }
    std::vector<json> rows() {
        std::vector<json> out;
        const Page page = controller().store().read_logs("", 0, 200, "basic");
        for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) out.push_back(json(*it));
        return out;
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    std::function<void()> guard_;
    fixtures::FakeRunner runner_;
    std::unique_ptr<WebController> controller_;
};

TEST_F(JobLaunchTest, RunsTheJobOnItsWorkerAndKeepsTheRecord) {
    std::string worker_name;
    json context_during;
    runner_.runs([&](AutomationService&) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        worker_name = name;
        std::lock_guard lock(controller().store().lock());
        context_during = json(controller().store().log_context());
    });
    EXPECT_EQ(start("gather", {{"node", "풀"}}), (json{{"started", true}, {"kind", "gather"}}));
    ASSERT_TRUE(finished());
    EXPECT_EQ(worker_name, WORKER_THREAD_NAME);
    EXPECT_EQ(context_during["job"], "gather");
    EXPECT_EQ(context_during["run_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(context_during["detail"], R"({"node": "풀"})");
    EXPECT_NE(runner_.calls().at(0).thread, std::this_thread::get_id());

    const json job = controller().job();
    EXPECT_EQ(job["kind"], "gather");
    EXPECT_EQ(job["payload"], (json{{"node", "풀"}}));
    EXPECT_TRUE(job.contains("finished"));
    EXPECT_FALSE(controller().busy());
    EXPECT_EQ(controller().last_operation_outcome(), (json{{"state", "complete"}, {"reason", ""}, {"result", nullptr}}));
    std::lock_guard lock(controller().store().lock());
    EXPECT_TRUE(controller().store().log_context().empty());
}

// What the worker writes for each way a job ends.
TEST_F(JobLaunchTest, EachEndingWritesItsOutcomeRowAndStatus) {
    struct Case {
        const char* name;
        std::string kind;
        bool quick;
        std::function<void(fixtures::FakeRunner&)> script;
        json outcome;
        std::string text;
        std::string event;
        json error;
    };
    const json waiting = {{"state", "waiting"}, {"reason", "재화 부족"}};
    const std::vector<Case> cases = {
        {"waiting record", "dungeon", false, [&](auto& r) { r.returns(waiting); },
         {{"state", "attention"}, {"reason", "재화 부족"}, {"result", waiting}}, "미완료 · 재화 부족", "job_incomplete",
         nullptr},
        {"incomplete without reason", "dungeon", false, [](auto& r) { r.returns({{"state", "blocked"}}); },
         {{"state", "attention"}, {"reason", "목표 미완료"}, {"result", {{"state", "blocked"}}}},
         "미완료 · 작업 목표 확인 필요", "job_incomplete", nullptr},
        {"not a record", "gather", false, [](auto& r) { r.returns(7); },
         {{"state", "complete"}, {"reason", ""}, {"result", 7}}, "작업 처리 종료", "job_returned", nullptr},
        {"complete record", "gather", false, [](auto& r) { r.returns({{"state", "complete"}}); },
         {{"state", "complete"}, {"reason", "목표 미완료"}, {"result", {{"state", "complete"}}}}, "작업 처리 종료",
         "job_returned", nullptr},
        {"quick", "quick", true, [](auto& r) { r.returns(nullptr); },
         {{"state", "complete"}, {"reason", ""}, {"result", nullptr}}, "CLI 호출 · 결과 미확인", "job_returned", nullptr},
        {"nightmare drill", "nightmare_drill", false, [](auto& r) { r.returns({{"reason", "3층 진행"}}); },
         {{"state", "complete"}, {"reason", "3층 진행"}, {"result", {{"reason", "3층 진행"}}}}, "3층 진행", "job_returned",
         nullptr},
        {"refusal", "gather", false, [](auto& r) { r.raises("채집 품목 없음"); },
         {{"state", "attention"}, {"reason", "채집 품목 없음"}}, "중단: 채집 품목 없음", "job_error",
         {{"code", "job_failed"}, {"message", "채집 품목 없음"}}},
    };
    for (const Case& c : cases) {
        runner_.reset();
        c.script(runner_);
        start(c.kind, json::object(), c.quick);
        ASSERT_TRUE(finished()) << c.name;
        EXPECT_EQ(controller().last_operation_outcome(), c.outcome) << c.name;
        EXPECT_EQ(controller().status(), c.text) << c.name;
        EXPECT_EQ(controller().error(), c.error) << c.name;
        const json last = rows().back();
        EXPECT_EQ(last["message"], c.text) << c.name;
        EXPECT_EQ(last["event"], c.event) << c.name;
        EXPECT_EQ(last["job"], c.kind) << c.name << ": the row carries the job's context";
    }
}

TEST_F(JobLaunchTest, AStopEndsTheJobPausedAndASecondLaunchIsRefusedMeanwhile) {
    runner_.waits_for_stop();
    start("gather");
    ASSERT_TRUE(runner_.wait_calls(1));
    EXPECT_TRUE(controller().busy());
    EXPECT_EQ(message_of([&] { start("fishing"); }), MSG_BUSY);
    // Also from another thread, as a queue's dispatcher would launch.
    std::string from_dispatcher = std::async(std::launch::async, [&] {
                                      return message_of([&] { start("fishing"); });
                                  }).get();
    EXPECT_EQ(from_dispatcher, MSG_BUSY);
    EXPECT_EQ(controller().request("stop", json::object()),
              (json{{"ok", true}, {"data", {{"cancel_requested", true}}}}));
    ASSERT_TRUE(finished());
    EXPECT_EQ(controller().last_operation_outcome(), (json{{"state", "paused"}, {"reason", fixtures::FAKE_STOP_MESSAGE}}));
    EXPECT_EQ(rows().back()["event"], "job_cancelled");
    EXPECT_EQ(controller().status(), fixtures::FAKE_STOP_MESSAGE);
    EXPECT_EQ(runner_.calls().size(), 1u);
    // Nothing runs: a stop asks nothing of anyone.
    EXPECT_EQ(controller().request("stop", json::object())["data"], (json{{"cancel_requested", false}}));
    EXPECT_EQ(controller().status(), STATUS_STOP_REQUESTED);
}

TEST_F(JobLaunchTest, AWorkerThatCannotStartLeavesTheControllerIdle) {
    WebControllerOptions o = options();
    o.start_worker = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    };
    controller_ = std::make_unique<WebController>(o);
    EXPECT_NE(message_of([&] { start("gather"); }), "accepted");
    EXPECT_FALSE(controller().busy());
    EXPECT_EQ(controller().job(), nullptr);
    {
        std::lock_guard lock(controller().store().lock());
        EXPECT_TRUE(controller().store().log_context().empty());
    }
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(JobLaunchTest, TheGuardRefusesTheLaunchButATransientRefusalIsRetriedByTheWorker) {
    guard_ = [] { throw std::runtime_error("호스트 연결이 끊겼습니다."); };
    EXPECT_EQ(message_of([&] { start("gather"); }), "호스트 연결이 끊겼습니다.");
    EXPECT_FALSE(controller().busy());

    int transient = 2;
    guard_ = [&] {
        if (transient > 0) {
            --transient;
            throw ObservationUnavailable("프로세스 목록 일시 조회 실패");
        }
    };
    runner_.returns({{"state", "complete"}});
    start("gather");
    ASSERT_TRUE(finished());
    EXPECT_EQ(controller().last_operation_outcome()["state"], "complete");
    const json ring = controller().status_ring();
    bool retried = false;
    for (const json& entry : ring) {
        retried = retried || entry["message"] == std::string(MSG_OWNERSHIP_RECHECK) + "프로세스 목록 일시 조회 실패";
    }
    EXPECT_TRUE(retried) << ring.dump();
}

TEST_F(JobLaunchTest, TheServiceFactoryHandsOverTheControllersParts) {
    controller().request("settings_save", {{"settings", {{"repeat", {{"minimum", 2}, {"maximum", 4.5}}}}}});
    const auto service = controller().automation("gather");
    EXPECT_EQ(service->store(), &controller().store());
    EXPECT_EQ(service->connector(), &controller().connector());
    EXPECT_EQ(service->repeat_range(), std::make_pair(base::Seconds(2.0), base::Seconds(4.5)));
    EXPECT_EQ(service->ui_route_runtime(), controller().shared_coordinate_runtime());
    service->status("채집 중");
    EXPECT_EQ(controller().status(), "채집 중");
    EXPECT_EQ(controller().repeat(), std::make_pair(base::Seconds(2.0), base::Seconds(4.5)));
}

TEST_F(JobLaunchTest, ABlockingReadHoldsTheControllerBusy) {
    bool busy_inside = false;
    EXPECT_EQ(controller().read([&] {
        busy_inside = controller().busy();
        EXPECT_EQ(message_of([&] { controller().idle(); }), MSG_BUSY);
        return json("read");
    }),
              "read");
    EXPECT_TRUE(busy_inside);
    EXPECT_FALSE(controller().busy());
    EXPECT_THROW(controller().read([]() -> json { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(controller().busy());
}

TEST_F(JobLaunchTest, TheUpdateResetWaitsForTheWorkerToEnd) {
    fixtures::write_text(dir_ / "data" / "settings" / "state.json", R"({"processing_pending": {"task_identity": null}})");
    runner_.waits_for("release");
    start("processing");
    ASSERT_TRUE(runner_.wait_calls(1));
    json answer = controller().engine_stop_reset();
    EXPECT_EQ(answer, (json{{"ready", false}, {"message", MSG_WAITING_FOR_JOB_END}}));
    EXPECT_TRUE(controller().store().snapshot().contains("processing_pending")) << "nothing reset beside the job";
    EXPECT_EQ(message_of([&] { start("gather"); }), MSG_UPDATING);
    ASSERT_TRUE(finished());  // the stop ended the job
    EXPECT_EQ(controller().last_operation_outcome()["state"], "paused");
    EXPECT_EQ(controller().engine_reset_status(), (json{{"ready", true}, {"reset", true}}));
    EXPECT_FALSE(controller().store().snapshot().contains("processing_pending"));
    EXPECT_FALSE(controller().coordinate_runtime().prepared_ready());
    EXPECT_EQ(message_of([&] { start("gather"); }), MSG_UPDATING);
    controller().engine_finish_update();
    runner_.returns(nullptr);
    EXPECT_EQ(start("gather")["started"], true);
    EXPECT_TRUE(finished());
}

TEST_F(JobLaunchTest, CloseStopsTheJobAndWaitsForItsWorker) {
    runner_.waits_for_stop();
    start("gather");
    ASSERT_TRUE(runner_.wait_calls(1));
    EXPECT_EQ(controller().close(base::Seconds(std::chrono::duration<double>(fixtures::EVENT_WAIT))),
              (json{{"worker_stopped", true}, {"collector_stopped", true}}));
    EXPECT_EQ(message_of([&] { start("gather"); }), MSG_CLOSING);
}

TEST_F(JobLaunchTest, CloseFromTheWorkerItselfDoesNotWaitForItself) {
    json answer;
    runner_.runs([&](AutomationService&) { answer = controller().close(base::Seconds(0.0)); });
    start("gather");
    ASSERT_TRUE(finished());
    EXPECT_EQ(answer["collector_stopped"], true);
    EXPECT_EQ(answer["worker_stopped"], false) << "its own job was still running";
}

// The receipts gate: each open receipt admits only the job that owns it.
TEST(PendingGate, EachReceiptAdmitsOnlyItsOwner) {
    const json none = nullptr;
    const json life_processing = {{"id", "L1"}, {"kind", "processing"}};
    const json life_gather = {{"id", "L1"}, {"kind", "gather"}};
    const json bag_item = {{"id", "B1"}, {"kind", "bag_cleanup"}};
    struct Case {
        const char* name;
        json state;
        std::string kind;
        json first_life;
        json sale_owner;
        std::optional<std::string_view> refusal;
    };
    const json quest_state = {{"quest_pending", {{"queue_id", "Q2"}}},
                              {"quest_queue", {{"items", {{{"id", "Q1"}, {"status", "complete"}},
                                                          {{"id", "Q2"}, {"status", "pending"}}}}}}};
    const json owned_processing = {{"processing_pending", {{"task_identity", "L1"}}},
                                   {"run", {{"signature", R"({"queue_task_id": "L1"})"}}}};
    const std::vector<Case> cases = {
        {"nothing open", json::object(), "gather", none, none, std::nullopt},
        {"paid entry, other kind", {{"dungeon_entry_pending", {{"signature", "s"}}}}, "gather", none, none,
         MSG_PENDING_DUNGEON_ENTRY},
        {"paid entry, dungeon", {{"dungeon_entry_pending", {{"signature", "s"}}}}, "dungeon", none, none, std::nullopt},
        {"map move arrived", {{"map_movement_pending", {{"phase", "arrived"}}}}, "gather", none, none, std::nullopt},
        {"map move open, other kind", {{"map_movement_pending", {{"phase", "moving"}}}}, "gather", none, none,
         MSG_PENDING_MAP_MOVE},
        {"map move open, map move", {{"map_movement_pending", {{"phase", "moving"}}}}, "map_move", none, none,
         std::nullopt},
        {"quest input, arbeit item", quest_state, "arbeit", none, none, MSG_PENDING_QUEST_INPUT},
        {"quest input, its queue", quest_state, "quest_queue", none, none, std::nullopt},
        {"quest input, another first item",
         {{"quest_pending", {{"queue_id", "Q1"}}}, {"quest_queue", quest_state["quest_queue"]}}, "quest_queue", none,
         none, MSG_PENDING_QUEST_INPUT},
        {"multi processing", {{"multi_processing_pending", {{"x", 1}}}}, "processing", none, none,
         MSG_PENDING_MULTI_PROCESSING},
        {"multi batch", {{"multi_processing_checkpoint", {{"facilities", {{{"batch", 1}}}}}}}, "gather", none, none,
         MSG_PENDING_MULTI_BATCH},
        {"multi checkpoint without batch", {{"multi_processing_checkpoint", {{"facilities", {json::object()}}}}},
         "gather", none, none, std::nullopt},
        {"sale, owner resumes", {{"bag_cleanup_pending", {{"task_identity", "B1"}}}}, "bag_cleanup", none, bag_item,
         std::nullopt},
        {"sale, another item", {{"bag_cleanup_pending", {{"task_identity", "B2"}}}}, "bag_cleanup", none, bag_item,
         MSG_PENDING_SALE},
        {"sale, no owner", {{"bag_cleanup_pending", {{"task_identity", "B1"}}}}, "gather", none, none, MSG_PENDING_SALE},
        {"processing input, gather", {{"processing_pending", {{"task_identity", nullptr}}}}, "gather", none, none,
         MSG_PENDING_PROCESSING_INPUT},
        {"processing input, unowned processing", {{"processing_pending", {{"task_identity", nullptr}}}}, "processing",
         none, none, std::nullopt},
        {"processing input, owned, plain processing", owned_processing, "processing", none, none,
         MSG_PENDING_PROCESSING_OWNED},
        {"processing input, its queue item", owned_processing, "life_queue", life_processing, life_processing,
         std::nullopt},
        {"processing input, queue led by gathering", owned_processing, "life_queue", life_gather, life_gather,
         MSG_PENDING_PROCESSING_INPUT},
        {"processing input, run of another item",
         {{"processing_pending", {{"task_identity", "L1"}}}, {"run", {{"signature", R"({"queue_task_id": "L9"})"}}}},
         "life_queue",
         life_processing, life_processing, MSG_PENDING_PROCESSING_ITEM},
        {"multi result window", {{"processing_cleanup", {{"kind", "multi_processing"}}}}, "processing", none, none,
         MSG_PENDING_MULTI_RESULT},
        {"result window, gather", {{"processing_cleanup", {{"kind", "processing"}}}}, "gather", none, none,
         MSG_PENDING_RESULT_WINDOW},
        {"result window, its queue item", {{"processing_cleanup", {{"kind", "processing"}, {"task_identity", "L1"}}}},
         "life_queue", life_processing, life_processing, std::nullopt},
        {"result window, another queue item",
         {{"processing_cleanup", {{"kind", "processing"}, {"task_identity", "L2"}}}}, "life_queue", life_processing,
         life_processing, MSG_PENDING_RESULT_ITEM},
        {"result window owned, plain processing",
         {{"processing_cleanup", {{"kind", "processing"}, {"task_identity", "L2"}}}}, "processing", none, none,
         MSG_PENDING_RESULT_OWNED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pending_gate_refusal(c.state, kind_of(c.kind), c.first_life, c.sale_owner), c.refusal) << c.name;
    }
}

// The controller gives the gate the queue items it reads itself.
TEST_F(JobLaunchTest, TheLaunchPassesThePendingGate) {
    fixtures::write_text(dir_ / "data" / "settings" / "state.json",
                         R"({"multi_processing_pending": {"at": "2026-01-01T00:00:00Z"}})");
    EXPECT_EQ(message_of([&] { start("processing"); }), MSG_PENDING_MULTI_PROCESSING);
    EXPECT_TRUE(runner_.calls().empty());
    EXPECT_FALSE(controller().busy());
}

// A saved queue's kind names the item that resumes an open sale: the life
// queue its first unfinished item, the bag cleanup its first selected one.
TEST_F(JobLaunchTest, ASavedQueuesKindNamesTheItemThatResumesAnOpenSale) {
    const json cleanup = {{"kind", "bag_cleanup"}, {"name", "사과"}, {"category", "Ingredient"}, {"keep", 5}};
    ASSERT_EQ(controller().request("life_queue_add", cleanup).value("ok", false), true);
    ASSERT_EQ(controller().request("bag_cleanup_add", cleanup).value("ok", false), true);
    const json life = controller().life_queue().snapshot()["items"][0]["id"];
    const json bag = controller().bag_cleanup().snapshot()["items"][0]["id"];
    struct Case {
        const char* name;
        json owner;
        std::string kind;
        json payload;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"the life queue's first item", life, "life_queue", json::object(), "accepted"},
        {"the selected bag-cleanup item", bag, "bag_cleanup", {{"ids", {bag}}}, "accepted"},
        {"the bag cleanup over the life item's sale", life, "bag_cleanup", {{"ids", {bag}}},
         std::string(MSG_PENDING_SALE)},
        {"the life queue over the bag item's sale", bag, "life_queue", json::object(), std::string(MSG_PENDING_SALE)},
        {"a kind of no saved queue", bag, "gather", json::object(), std::string(MSG_PENDING_SALE)},
    };
    for (const Case& c : cases) {
        runner_.reset();
        controller().store().update([&](StateDocument& state) { state["bag_cleanup_pending"] = {{"task_identity", c.owner}}; });
        EXPECT_EQ(message_of([&] { start(c.kind, c.payload); }), c.outcome) << c.name;
        ASSERT_TRUE(finished()) << c.name;
        EXPECT_EQ(runner_.calls().size(), c.outcome == "accepted" ? 1u : 0u) << c.name;
    }
}

}  // namespace
}  // namespace mini_torvek
