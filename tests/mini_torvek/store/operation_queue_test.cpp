#include "fake_queue_controller.hpp"
#include "queue_fixture.hpp"

#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class OperationQueueTest : public StoreFixture {
protected:
    json task(const std::string& name) { return {{"kind", "quest"}, {"name", name}}; }
    std::vector<std::string> states(OperationQueue& queue) {
        std::vector<std::string> out;
        const json record = queue.snapshot();
        for (const auto& item : record["items"]) out.push_back(item["state"]);
        return out;
    }
    json item(OperationQueue& queue, const std::string& id) {
        const json record = queue.snapshot();
        for (const auto& i : record["items"]) {
            if (i["id"] == id) return i;
        }
        return nullptr;
    }
    // Starts the queue and waits (bounded) for its pass to end.
    void run(OperationQueue& queue) {
        EXPECT_EQ(queue.start(controller), json({{"started", true}}));
        ASSERT_TRUE(queue.wait_stopped(fixtures::EVENT_WAIT));
    }

    FakeQueueController controller;
};

TEST_F(OperationQueueTest, SameUnfinishedTaskIsAddedOnceWhateverItsKeyOrder) {
    OperationQueue queue(store());
    // The key exists in the file from construction on.
    EXPECT_EQ(on_disk()["operation_queue_v2"], json({{"items", json::array()}, {"running_id", nullptr}}));
    const json a = json::parse(R"({"kind": "quest", "b": 1, "a": {"y": 2.5, "x": "한"}})");
    const json b = json::parse(R"({"a": {"x": "한", "y": 2.5}, "kind": "quest", "b": 1})");
    const std::string id = queue.add(a, "퀘스트");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(queue.add(b, "다른 제목"), id);
    ASSERT_EQ(queue.snapshot()["items"].size(), 1u);
    const json stored = item(queue, id);
    EXPECT_EQ(stored["fingerprint"], "{\"a\": {\"x\": \"한\", \"y\": 2.5}, \"b\": 1, \"kind\": \"quest\"}");
    EXPECT_EQ(stored["state"], "pending");
    EXPECT_EQ(stored["detail"], "실행 대기");
    EXPECT_EQ(stored["progress"], json::object());
    EXPECT_EQ(stored["payload"], a);
    EXPECT_EQ(stored["title"], "퀘스트");
    // Once that item completed, the same task is added anew.
    queue.update(id, ItemStatus::complete, "done");
    const std::string again = queue.add(b, "퀘스트");
    EXPECT_NE(again, id);
    EXPECT_EQ(queue.snapshot()["items"].size(), 2u);
}

TEST_F(OperationQueueTest, RestartPausesTheRunningItemAndNothingStartsByItself) {
    std::string first, second;
    {
        OperationQueue queue(store());
        first = queue.add(task("a"), "A");
        second = queue.add(task("b"), "B");
        queue.update(first, ItemStatus::running, "A", nullptr);
        queue.receipts(first, {{"cmd/1", "sent"}});
        EXPECT_EQ(queue.snapshot()["running_id"], first);
    }
    reopen();
    OperationQueue queue(store());
    const json record = queue.snapshot();
    EXPECT_EQ(record["running_id"], nullptr);
    EXPECT_EQ(record["items"][0]["state"], "paused");
    EXPECT_EQ(record["items"][0]["detail"], "이전 실행 중단 · 같은 작업의 기록으로 재개");
    EXPECT_EQ(record["items"][0]["receipts"], json({{"cmd/1", "sent"}}));
    EXPECT_EQ(record["items"][1]["state"], "pending");
    EXPECT_EQ(on_disk()["operation_queue_v2"], record);
    EXPECT_FALSE(queue.active());
    EXPECT_TRUE(controller.dispatched_titles().empty());
    // The next start dispatches the paused item again, then the rest.
    run(queue);
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(states(queue), (std::vector<std::string>{"complete", "complete"}));
}

TEST_F(OperationQueueTest, AStoreReopenedMidRunShowsTheRunningItemPaused) {
    OperationQueue queue(store());
    queue.add(task("a"), "A");
    const std::string b = queue.add(task("b"), "B");
    queue.add(task("c"), "C");
    HeldJob held;
    controller.set_job([&](const json& row) {
        if (row["title"] == "B") return held.run();
        return json({{"state", "complete"}});
    });
    queue.start(controller);
    ASSERT_TRUE(held.wait_started());
    {
        // What the next process finds on disk while B is still running here.
        Store restarted(dir.path(), clock);
        FakeQueueController other;
        OperationQueue again(restarted);
        const json record = again.snapshot();
        EXPECT_EQ(record["running_id"], nullptr);
        EXPECT_EQ(record["items"][0]["state"], "complete");
        EXPECT_EQ(record["items"][1]["id"], b);
        EXPECT_EQ(record["items"][1]["state"], "paused");
        EXPECT_EQ(record["items"][1]["detail"], "이전 실행 중단 · 같은 작업의 기록으로 재개");
        EXPECT_EQ(record["items"][2]["state"], "pending");
        EXPECT_FALSE(again.active());
        EXPECT_TRUE(other.dispatched_titles().empty());
    }
    queue.stop();
    held.finish({{"state", "complete"}});
    ASSERT_TRUE(queue.wait_stopped(fixtures::EVENT_WAIT));
}

TEST_F(OperationQueueTest, PassStopsAtTheFirstItemThatDidNotComplete) {
    OperationQueue queue(store());
    queue.add(task("a"), "A");
    const std::string b = queue.add(task("b"), "B");
    queue.add(task("c"), "C");
    controller.set_outcomes({{"B", {{"state", "attention"}, {"reason", "목표 미완료"}}}});
    run(queue);
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(states(queue), (std::vector<std::string>{"complete", "attention", "pending"}));
    EXPECT_EQ(queue.snapshot()["items"][0]["detail"], "실행 함수의 완료 결과 확인");
    EXPECT_EQ(item(queue, b)["detail"], "목표 미완료");
    EXPECT_EQ(queue.snapshot()["running_id"], nullptr);
    EXPECT_EQ(controller.last_status(), "운용 큐 종료 · 완료/중단 이유는 큐에서 확인");
    EXPECT_FALSE(controller.foreign_dispatch);
    EXPECT_EQ(controller.execution_owner(), nullptr);
    EXPECT_FALSE(queue.active());
    EXPECT_EQ(queue.dispatch_thread(), std::thread::id());
    // The next run takes the attention item again, then the third.
    controller.set_outcomes({});
    run(queue);
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"A", "B", "B", "C"}));
    EXPECT_EQ(states(queue), (std::vector<std::string>{"complete", "complete", "complete"}));
    // A queue with nothing unfinished refuses to start.
    EXPECT_EQ(refusal([&] { queue.start(controller); }), "운용 큐에 작업을 등록해 주세요.");
}

TEST_F(OperationQueueTest, OutcomesGiveTheItemsStateAndDetail) {
    struct Case {
        const char* name;
        FakeQueueController::Job job;
        const char* state;
        const char* detail;
    };
    const Case cases[] = {
        {"no outcome", [](const json&) { return json(); }, "attention", "작업 결과가 없습니다."},
        {"dispatch refused", [](const json&) -> json { throw MiniError("지도 자료가 없습니다. 해당 이동을 중지합니다."); },
         "attention", "지도 자료가 없습니다. 해당 이동을 중지합니다."},
        {"user stop of the job", [](const json&) { return json({{"state", "paused"}, {"reason", "사용자가 작업을 중단했습니다."}}); },
         "paused", "사용자가 작업을 중단했습니다."},
        {"no reason", [](const json&) { return json({{"state", "attention"}}); }, "attention",
         "현재 작업의 중단 이유를 확인해 주세요."},
    };
    for (const auto& c : cases) {
        OperationQueue queue(store());
        const std::string id = queue.add(task(c.name), c.name);
        controller.set_job(c.job);
        run(queue);
        EXPECT_EQ(item(queue, id)["state"], c.state) << c.name;
        EXPECT_EQ(item(queue, id)["detail"], c.detail) << c.name;
        queue.update(id, ItemStatus::complete, "");
    }
}

TEST_F(OperationQueueTest, StopDuringAnItemPausesItAndKeepsTheRest) {
    OperationQueue queue(store());
    queue.add(task("a"), "A");
    const std::string b = queue.add(task("b"), "B");
    queue.add(task("c"), "C");
    HeldJob held;
    controller.set_job([&](const json& row) {
        if (row["title"] == "B") return held.run();
        return json({{"state", "complete"}});
    });
    queue.finish_current();
    queue.start(controller);
    ASSERT_TRUE(held.wait_started());
    EXPECT_TRUE(queue.active());
    EXPECT_FALSE(queue.finish_current_requested());  // cleared before each item
    EXPECT_EQ(queue.snapshot()["running_id"], b);
    // Editing and starting are refused while the dispatcher runs.
    EXPECT_EQ(refusal([&] { queue.add(task("d"), "D"); }), "큐 실행을 중지한 뒤 작업을 추가해 주세요.");
    EXPECT_EQ(refusal([&] { queue.edit(b, "down"); }), "큐 실행을 중지한 뒤 순서를 변경해 주세요.");
    EXPECT_EQ(refusal([&] { queue.start(controller); }), "이미 실행 중입니다.");
    queue.stop();
    // The job reports another failure; the user's stop still makes it paused.
    held.finish({{"state", "attention"}, {"reason", "입력 실패"}});
    ASSERT_TRUE(queue.wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_EQ(states(queue), (std::vector<std::string>{"complete", "paused", "pending"}));
    EXPECT_EQ(item(queue, b)["detail"], "입력 실패");
    EXPECT_EQ(controller.last_status(), "운용 큐 중지 · 남은 작업 보존");
    EXPECT_EQ(controller.dispatched_titles(), (std::vector<std::string>{"A", "B"}));
    // The cancel is cleared at the next start.
    controller.set_outcomes({});
    run(queue);
    EXPECT_EQ(states(queue), (std::vector<std::string>{"complete", "complete", "complete"}));
}

TEST_F(OperationQueueTest, StartRefusalsLeaveNothingActiveOrClaimed) {
    OperationQueue queue(store());
    EXPECT_EQ(refusal([&] { queue.start(controller); }), "운용 큐에 작업을 등록해 주세요.");
    queue.add(task("a"), "A");
    controller.set_busy(true);
    EXPECT_EQ(refusal([&] { queue.start(controller); }), "이미 실행 중입니다.");
    controller.set_busy(false);
    OperationQueue other(store());  // stands for another queue that owns execution
    controller.claim_queue(other);
    EXPECT_EQ(refusal([&] { queue.start(controller); }), "다른 큐가 실행 중입니다. 두 큐는 동시에 입력하지 않습니다.");
    EXPECT_FALSE(queue.active());
    EXPECT_EQ(controller.execution_owner(), &other);
    controller.release_queue(other);
    run(queue);
    EXPECT_EQ(states(queue), (std::vector<std::string>{"complete"}));
}

TEST_F(OperationQueueTest, EditRules) {
    OperationQueue queue(store());
    const std::string a = queue.add(task("a"), "A");
    const std::string b = queue.add(task("b"), "B");
    const std::string c = queue.add(task("c"), "C");
    auto order = [&](const json& record) {
        std::string out;
        for (const auto& i : record["items"]) out += i["title"].get<std::string>();
        return out;
    };
    EXPECT_EQ(order(queue.edit(a, "up")), "ABC");
    EXPECT_EQ(order(queue.edit(c, "down")), "ABC");
    EXPECT_EQ(order(queue.edit(a, "down")), "BAC");
    EXPECT_EQ(refusal([&] { queue.edit(a, "left"); }), "순서 변경 값 오류");
    EXPECT_EQ(refusal([&] { queue.edit("missing", "up"); }), "큐 항목이 없습니다.");

    queue.update(a, ItemStatus::paused, "x");
    queue.update(b, ItemStatus::attention, "y");
    queue.update(c, ItemStatus::complete, "z");
    // Both started items hold a record of an input sent.
    for (const auto& id : {a, b}) queue.receipts(id, {{"chat", {{"status", "intent"}, {"attempted", true}}}});
    for (const auto& id : {a, b, c}) {
        EXPECT_EQ(refusal([&] { queue.edit(id, "up"); }), "중단된 작업을 먼저 재개해 주세요. 미확정 입력의 순서를 바꾸지 않습니다.");
    }
    for (const auto& id : {a, b}) {
        EXPECT_EQ(refusal([&] { queue.edit(id, "remove"); }), "시작한 항목은 입력 기록을 보존하기 위해 삭제할 수 없습니다.");
    }
    queue.update(a, ItemStatus::running, "x");
    EXPECT_EQ(refusal([&] { queue.edit(a, "remove"); }), "시작한 항목은 입력 기록을 보존하기 위해 삭제할 수 없습니다.");
    EXPECT_EQ(order(queue.edit(c, "remove")), "BA");
}

// A started item whose job recorded no input (nothing could start) holds
// nothing the refusal keeps: it may go, so that the queue can move on. Any
// record of an input keeps it: a command receipt, a record of the state
// that names it, or one that the caller's probe finds (the quest ledger).
TEST_F(OperationQueueTest, AStartedItemWithoutInputRecordsCanBeRemoved) {
    struct Case {
        const char* name;
        ItemStatus state;
        json receipts;     // null: none
        json state_entry;  // a record of the state naming the item as "{id}", or null
        bool probe;        // what the caller's probe answers
        bool removable;
    };
    const json clock = {{"started_at", 1.0}};
    const std::vector<Case> cases = {
        {"attention, nothing recorded", ItemStatus::attention, nullptr, nullptr, false, true},
        {"paused, nothing recorded", ItemStatus::paused, nullptr, nullptr, false, true},
        {"only its owner and queue clock", ItemStatus::attention,
         {{"command-owner", {{"character_id", "c"}, {"pid", 1}}}, {"queue-clock", clock}}, nullptr, false, true},
        {"a command receipt", ItemStatus::attention, {{"queue-stop", {{"status", "unknown"}}}}, nullptr, false, false},
        {"unreadable receipts", ItemStatus::attention, "broken", nullptr, false, false},
        {"its run record", ItemStatus::paused, nullptr,
         {{"run", {{"kind", "gather"}, {"signature", "{\"node\": \"apple-tree\", \"queue_task_id\": \"{id}\"}"}}}}, false,
         false},
        {"an input it owns being settled", ItemStatus::attention, nullptr,
         {{"processing_pending", {{"task_identity", "{id}"}}}}, false, false},
        {"the probe's record", ItemStatus::attention, nullptr, nullptr, true, false},
        {"running", ItemStatus::running, nullptr, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationQueue queue(store());
        queue.save({{"items", json::array()}, {"running_id", nullptr}});
        const std::string id = queue.add(task("started"), "S");
        const std::string other = queue.add(task("later"), "L");
        queue.update(id, c.state, "게임 창을 찾지 못했습니다.");
        if (!c.receipts.is_null()) queue.receipts(id, c.receipts);
        if (!c.state_entry.is_null()) {
            std::string text = c.state_entry.dump();
            text.replace(text.find("{id}"), 4, id);
            const json entry = json::parse(text);
            store().update([&](StateDocument& doc) { doc[entry.begin().key()] = entry.begin().value(); });
        }
        std::vector<json> probed;
        const auto probe = [&](const json& item) {
            probed.push_back(item["id"]);
            return c.probe;
        };
        if (c.removable) {
            const json record = queue.edit(id, "remove", probe);
            ASSERT_EQ(record["items"].size(), 1u);
            EXPECT_EQ(record["items"][0]["id"], other);
            EXPECT_EQ(queue.snapshot()["items"].size(), 1u) << "saved";
        } else {
            EXPECT_EQ(refusal([&] { queue.edit(id, "remove", probe); }), "시작한 항목은 입력 기록을 보존하기 위해 삭제할 수 없습니다.");
            EXPECT_EQ(queue.snapshot()["items"].size(), 2u);
        }
        store().update([](StateDocument& doc) {
            doc.erase("run");
            doc.erase("processing_pending");
        });
    }
}

TEST_F(OperationQueueTest, FailedSavesPutTheDocumentBackAndNeverLeaveTheQueueClaimed) {
    OperationQueue queue(store());
    const std::string a = queue.add(task("a"), "A");
    const json before = store().snapshot();
    break_saves();
    EXPECT_ANY_THROW(queue.add(task("b"), "B"));
    EXPECT_EQ(store().snapshot(), before);
    // Inside the dispatcher a failed save ends the pass; the claim is released.
    queue.start(controller);
    ASSERT_TRUE(queue.wait_stopped(fixtures::EVENT_WAIT));
    EXPECT_FALSE(queue.active());
    EXPECT_EQ(controller.execution_owner(), nullptr);
    EXPECT_FALSE(queue.last_failure().empty());
    EXPECT_EQ(controller.last_status(), queue.last_failure());
    EXPECT_TRUE(controller.dispatched_titles().empty());
    EXPECT_EQ(item(queue, a)["state"], "pending");
    mend_saves();
    run(queue);
    EXPECT_EQ(item(queue, a)["state"], "complete");
}

TEST_F(OperationQueueTest, MalformedRecordIsReportedAndLeftAlone) {
    set_state({{"operation_queue_v2", {{"items", "broken"}}}});
    EXPECT_EQ(refusal([&] { OperationQueue queue(store()); }), "저장된 운용 큐 형식을 확인해 주세요. 기존 기록은 보존했습니다.");
    EXPECT_EQ(on_disk()["operation_queue_v2"], json({{"items", "broken"}}));
}

}  // namespace
}  // namespace mini_torvek
