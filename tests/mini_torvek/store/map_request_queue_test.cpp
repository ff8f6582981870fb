#include "fake_queue_controller.hpp"
#include "queue_fixture.hpp"

#include <future>
#include <thread>

#include "mini_torvek/store/map_request_queue.hpp"

namespace mini_torvek {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class MapRequestsTest : public StoreFixture {
protected:
    ~MapRequestsTest() override { controller.attach(nullptr); }
    std::unique_ptr<MapRequests> make_queue() {
        auto queue = std::make_unique<MapRequests>(store());
        controller.attach(queue.get());
        return queue;
    }
    json move(const std::string& to) { return {{"kind", "map_move"}, {"map_module", 1}, {"destination", to}}; }
    json item(MapRequests& queue, const json& id) {
        const json record = queue.snapshot();
        for (const auto& i : record["items"]) {
            if (i["id"] == id) return i;
        }
        return nullptr;
    }

    FakeQueueController controller;
};

TEST_F(MapRequestsTest, SubmitWhenFreeRunsAtOnce) {
    auto queue = make_queue();
    const json answer = queue->submit(controller, move("npc:aran"), "상인 아란");
    EXPECT_EQ(answer["accepted"], true);
    EXPECT_EQ(answer["queued"], true);
    EXPECT_EQ(answer["started"], true);
    EXPECT_EQ(answer["message"], "이동 요청을 실행합니다.");
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(item(*queue, answer["id"])["state"], "complete");
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"상인 아란"}));
    // The move was started from the dispatcher of the queue that owns execution.
    EXPECT_FALSE(controller.foreign_dispatch);
    EXPECT_EQ(controller.execution_owner(), nullptr);
    EXPECT_EQ(on_disk()["map_requests_v1"]["items"][0]["state"], "complete");
}

TEST_F(MapRequestsTest, AWaitingMoveIsTakenOnceAndStartsWhenTheJobEnds) {
    auto queue = make_queue();
    controller.set_busy(true);
    const json first = queue->submit(controller, move("npc:aran"), "상인 아란");
    EXPECT_EQ(first["message"], "현재 작업이 끝나면 이동을 이어서 실행합니다.");
    EXPECT_EQ(first["started"], false);
    EXPECT_EQ(item(*queue, first["id"])["detail"], "이동 요청 · 공통 실행권 대기");
    const json second = queue->submit(controller, move("npc:aran"), "상인 아란");
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(queue->snapshot()["items"].size(), 1u);
    EXPECT_EQ(queue->status()["waiting"], 1);
    controller.finish_job();
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(item(*queue, first["id"])["state"], "complete");
    EXPECT_EQ(queue->status()["waiting"], 0);
    // A finished move chosen again is a new request.
    const json again = queue->submit(controller, move("npc:aran"), "상인 아란");
    EXPECT_NE(again["id"], first["id"]);
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
}

TEST_F(MapRequestsTest, RequestsOfAnEarlierProcessAreKeptButNeverRun) {
    json old_id;
    {
        auto queue = make_queue();
        controller.set_busy(true);
        old_id = queue->submit(controller, move("npc:aran"), "상인 아란")["id"];
        const json running = queue->submit(controller, move("marker:a-bank"), "은행")["id"];
        queue->update(running.get<std::string>(), ItemStatus::running, "은행");
        controller.attach(nullptr);
    }
    controller.set_busy(false);
    reopen();
    auto queue = make_queue();
    json status = queue->status();
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["waiting"], 0);
    EXPECT_EQ(status["items"][0]["state"], "pending");
    EXPECT_EQ(status["items"][0]["detail"], "이전 요청 보존 · 자동 실행하지 않습니다. 목적지를 다시 선택해 주세요.");
    EXPECT_EQ(status["items"][1]["state"], "paused");
    EXPECT_EQ(status["items"][1]["detail"], "이전 실행 중단 · 같은 작업의 기록으로 재개");
    // The stored detail is unchanged, and nothing starts by itself.
    EXPECT_EQ(item(*queue, old_id)["detail"], "이동 요청 · 공통 실행권 대기");
    queue->try_start(controller);
    controller.finish_job();
    EXPECT_FALSE(queue->active());
    EXPECT_TRUE(controller.dispatched_titles().empty());
    // Choosing the same move again adds a new item, which runs.
    const json fresh = queue->submit(controller, move("npc:aran"), "상인 아란");
    EXPECT_NE(fresh["id"], old_id);
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(item(*queue, fresh["id"])["state"], "complete");
    EXPECT_EQ(item(*queue, old_id)["state"], "pending");
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"상인 아란"}));
}

TEST_F(MapRequestsTest, AFailedMoveDoesNotHoldBackTheOthers) {
    auto queue = make_queue();
    controller.set_busy(true);
    const json a = queue->submit(controller, move("a"), "A")["id"];
    const json b = queue->submit(controller, move("b"), "B")["id"];
    const json c = queue->submit(controller, move("c"), "C")["id"];
    controller.set_outcomes({{"A", {{"state", "attention"}, {"reason", "선택한 좌표가 현재 지도 범위 밖입니다."}}}});
    controller.finish_job();
    // The failed run's release starts the next one before the queue reads stopped.
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(item(*queue, a)["state"], "attention");
    EXPECT_EQ(item(*queue, a)["detail"], "선택한 좌표가 현재 지도 범위 밖입니다.");
    EXPECT_EQ(item(*queue, b)["state"], "complete");
    EXPECT_EQ(item(*queue, c)["state"], "complete");
    // An attention item is never run again by itself.
    controller.finish_job();
    EXPECT_EQ(controller.dispatched_titles().size(), 3u);
}

TEST_F(MapRequestsTest, StopPausesEveryWaitingMoveForGood) {
    auto queue = make_queue();
    controller.set_busy(true);
    const json a = queue->submit(controller, move("a"), "A")["id"];
    const json b = queue->submit(controller, move("b"), "B")["id"];
    queue->stop();
    for (const auto& id : {a, b}) {
        EXPECT_EQ(item(*queue, id)["state"], "paused");
        EXPECT_EQ(item(*queue, id)["detail"], "사용자 중지 · 이동을 다시 선택해야 실행합니다.");
    }
    EXPECT_EQ(queue->status()["waiting"], 0);
    controller.finish_job();
    EXPECT_FALSE(queue->active());
    EXPECT_TRUE(controller.dispatched_titles().empty());
}

TEST_F(MapRequestsTest, StopDuringAMoveLeavesTheRestPaused) {
    auto queue = make_queue();
    HeldJob held;
    controller.set_job([&](const json& row) {
        if (row["title"] == "A") return held.run();
        return json({{"state", "complete"}});
    });
    const json a = queue->submit(controller, move("a"), "A");
    EXPECT_EQ(a["message"], "이동 요청을 실행합니다.");
    ASSERT_TRUE(held.wait_started());
    // Submitted during the run: waits for the next one.
    const json b = queue->submit(controller, move("b"), "B");
    EXPECT_EQ(b["message"], "현재 작업이 끝나면 이동을 이어서 실행합니다.");
    queue->stop();
    held.finish({{"state", "paused"}, {"reason", "사용자가 작업을 중단했습니다."}});
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(item(*queue, a["id"])["state"], "paused");
    EXPECT_EQ(item(*queue, b["id"])["state"], "paused");
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"A"}));
}

TEST_F(MapRequestsTest, AStopWhileARunIsBeingSetUpCancelsThatRun) {
    auto queue = make_queue();
    controller.set_busy(true);
    queue->submit(controller, move("a"), "A");
    const json b = queue->submit(controller, move("b"), "B")["id"];
    // The user stops while the run that took both moves is being set up. The
    // stop may only finish once that run exists, so that it cancels it: the
    // move in flight (if the run got that far) is the job the controller
    // stops, and nothing behind it runs.
    std::promise<void> stop_done;
    std::shared_future<void> stop_done_seen = stop_done.get_future().share();
    std::future<void> stopped;
    bool stop_finished_inside = true;
    controller.on_claim = [&] {
        stopped = std::async(std::launch::async, [&] {
            queue->stop();
            stop_done.set_value();
        });
        stop_finished_inside = stopped.wait_for(100ms) == std::future_status::ready;
    };
    controller.set_job([&](const json&) {
        stop_done_seen.wait_for(fixtures::EVENT_WAIT);
        return json({{"state", "complete"}});
    });
    controller.finish_job();
    stopped.get();
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_FALSE(stop_finished_inside);
    const auto titles = controller.dispatched_titles();
    EXPECT_TRUE(std::find(titles.begin(), titles.end(), "B") == titles.end());
    EXPECT_EQ(item(*queue, b)["state"], "paused");
    EXPECT_EQ(item(*queue, b)["detail"], "사용자 중지 · 이동을 다시 선택해야 실행합니다.");
    EXPECT_EQ(controller.last_status(), "운용 큐 중지 · 남은 작업 보존");
}

TEST_F(MapRequestsTest, SubmitRefusalsAddNothingAndBlockersKeepMovesWaiting) {
    auto queue = make_queue();
    struct Case {
        std::atomic<bool>* flag;
        const char* message;
    };
    const Case cases[] = {{&controller.closed_, "종료 또는 업데이트 중입니다."},
                          {&controller.update_locked_, "종료 또는 업데이트 중입니다."},
                          {&controller.ondri_editing_, "Ondri씨 상세 설정을 먼저 저장하거나 닫아 주세요."}};
    for (const auto& c : cases) {
        *c.flag = true;
        EXPECT_EQ(refusal([&] { queue->submit(controller, move("a"), "A"); }), c.message);
        *c.flag = false;
    }
    EXPECT_TRUE(queue->snapshot()["items"].empty());

    // A map read or another queue's run keeps a move waiting until it ends.
    controller.map_reading_ = true;
    const json a = queue->submit(controller, move("a"), "A");
    EXPECT_EQ(a["started"], false);
    controller.map_reading_ = false;
    OperationQueue other(store());
    controller.claim_queue(other);
    queue->try_start(controller);
    EXPECT_FALSE(queue->active());
    controller.release_queue(other);
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(item(*queue, a["id"])["state"], "complete");
}

TEST_F(MapRequestsTest, ConcurrentSubmissionsWhileTheDispatcherRuns) {
    auto queue = make_queue();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                queue->submit(controller, move(name), name);
                queue->status();
            }
        });
    }
    threads.clear();
    // Requests left waiting when a run ended start with the next occasion.
    for (int round = 0; round < 100 && queue->status()["waiting"] != 0; ++round) {
        ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
        controller.finish_job();
    }
    ASSERT_TRUE(queue->wait_stopped(fixtures::EVENT_WAIT));
    const json record = queue->snapshot();
    EXPECT_EQ(record["items"].size(), 60u);
    for (const auto& i : record["items"]) EXPECT_EQ(i["state"], "complete") << i["title"];
    EXPECT_EQ(controller.dispatched_titles().size(), 60u);
}

}  // namespace
}  // namespace mini_torvek
