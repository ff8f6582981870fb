#include "fake_life_service.hpp"
#include "queue_fixture.hpp"

#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using namespace testing_support;

json bag(const char* name, int keep = 5) {
    return {{"kind", "bag_cleanup"}, {"name", name}, {"category", "Ingredient"}, {"keep", keep}};
}

class BagCleanupQueueTest : public StoreFixture {
protected:
    static void SetUpTestSuite() { use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources"); }

    std::string id_at(LifeQueue& queue, std::size_t i) { return queue.snapshot()["items"][i]["id"]; }
    std::vector<std::string> statuses(LifeQueue& queue) {
        std::vector<std::string> out;
        const json record = queue.snapshot();
        for (const auto& item : record["items"]) out.push_back(item["status"]);
        return out;
    }
    void set_doc(const char* key, const json& value) {
        store().update([&](StateDocument& doc) { doc[key] = value; });
    }

    FakeLifeService service;
};

TEST_F(BagCleanupQueueTest, AcceptsOnlyCleanupDefinitions) {
    BagCleanupQueue queue(store());
    const json record = queue.add(bag("사과", 1000));
    EXPECT_EQ(record["items"][0]["label"], "가방정리 · 사과 · 1,000개 보존");
    EXPECT_EQ(on_disk()["bag_cleanup"], record);
    EXPECT_FALSE(on_disk().contains("life_queue"));
    const json gather = {{"kind", "gather"}, {"node_id", "spider-web"}};
    EXPECT_EQ(refusal([&] { queue.add(gather); }), "가방정리 조건 형식 오류");
    EXPECT_EQ(refusal([&] { queue.add({{"kind", "delay"}, {"seconds", 1}}); }), "가방정리 조건 형식 오류");
    EXPECT_EQ(refusal([&] { queue.update(id_at(queue, 0), gather); }), "가방정리 조건 형식 오류");
    EXPECT_EQ(refusal([&] { queue.load_tasks(json::object()); }), "가방정리 목록 형식 오류");
    EXPECT_EQ(refusal([&] { queue.load_tasks(json::array({bag("a"), gather})); }), "가방정리 조건 형식 오류");
    EXPECT_EQ(queue.load_tasks(json::array({bag("a"), bag("b")}), "append")["items"].size(), 3u);
}

TEST_F(BagCleanupQueueTest, SelectedRunRepeatsDefinitionsThatCompletedEarlier) {
    BagCleanupQueue queue(store());
    queue.load_tasks(json::array({bag("사과"), bag("달걀"), bag("밀")}));
    const std::string a = id_at(queue, 0), b = id_at(queue, 1), c = id_at(queue, 2);
    EXPECT_EQ(queue.run(service, json::array({a, c})), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"bag:사과:Ingredient:5", "pause:큐 다음 작업", "bag:밀:Ingredient:5"}));
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"complete", "pending", "complete"}));
    const auto rows_before = log_rows().size();
    // Run again: the completed definitions are reset without a log row and run again.
    service.calls.clear();
    EXPECT_EQ(queue.run(service, json::array({c, a})), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"bag:사과:Ingredient:5", "pause:큐 다음 작업", "bag:밀:Ingredient:5"}));
    const auto rows = log_rows();
    ASSERT_EQ(rows.size(), rows_before + 4);  // start and return of each, nothing for the reset
    for (std::size_t i = rows_before; i < rows.size(); ++i) EXPECT_NE(rows[i]["event"], "life_queue_reset_completed");
    // Without ids every definition runs.
    service.calls.clear();
    queue.run(service);
    EXPECT_EQ(service.work().size(), 5u);
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"complete", "complete", "complete"}));
    EXPECT_NE(b, a);
}

TEST_F(BagCleanupQueueTest, AnUnconfirmedSaleMustBeResumedFirst) {
    BagCleanupQueue queue(store());
    queue.load_tasks(json::array({bag("사과"), bag("달걀")}));
    const std::string a = id_at(queue, 0), b = id_at(queue, 1);
    queue.mark(b, ItemStatus::complete, json::object());
    set_doc("bag_cleanup_pending", {{"name", "달걀"}, {"category", "Ingredient"}, {"keep", 5}, {"task_identity", b}});
    EXPECT_EQ(refusal([&] { queue.run(service, json::array({a, b})); }), "미확정 판매 항목을 먼저 같은 순서로 재개해 주세요.");
    EXPECT_EQ(refusal([&] { queue.run(service); }), "미확정 판매 항목을 먼저 같은 순서로 재개해 주세요.");
    EXPECT_TRUE(service.calls.empty());
    // Selected on its own, the item that owns the sale is not reset; it resumes the sale first.
    service.on_bag = [&](const std::string&) {
        EXPECT_EQ(queue.snapshot()["items"][1]["status"], "running");
        set_doc("bag_cleanup_pending", nullptr);
        return json({{"state", "complete"}, {"quantity", 3}});
    };
    EXPECT_EQ(queue.run(service, json::array({b})), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"bag:달걀:Ingredient:5"}));
}

TEST_F(BagCleanupQueueTest, Selections) {
    BagCleanupQueue queue(store());
    EXPECT_EQ(refusal([&] { queue.selected(); }), "실행할 가방정리 조건이 없습니다.");
    EXPECT_EQ(refusal([&] { queue.run(service); }), "실행할 가방정리 조건이 없습니다.");
    queue.load_tasks(json::array({bag("a"), bag("b")}));
    const std::string a = id_at(queue, 0), b = id_at(queue, 1);
    EXPECT_EQ(queue.selected(json::array({b, a})), queue.snapshot()["items"]);
    const std::pair<json, const char*> cases[] = {
        {json::array(), "선택한 가방정리 항목을 확인해 주세요."},
        {json::array({a, a}), "선택한 가방정리 항목을 확인해 주세요."},
        {json::array({""}), "선택한 가방정리 항목을 확인해 주세요."},
        {json::array({1}), "선택한 가방정리 항목을 확인해 주세요."},
        {a, "선택한 가방정리 항목을 확인해 주세요."},
        {json::array({a, "removed"}), "선택한 가방정리 조건이 변경되었습니다."},
    };
    for (const auto& c : cases) {
        const json& ids = c.first;  // not a structured binding, which clang 14 cannot capture
        EXPECT_EQ(refusal([&] { queue.selected(ids); }), c.second) << ids;
        EXPECT_EQ(refusal([&] { queue.run(service, ids); }), c.second) << ids;
    }
    queue.remove(b);
    EXPECT_EQ(refusal([&] { queue.run(service, json::array({b})); }), "선택한 가방정리 조건이 변경되었습니다.");
}

TEST_F(BagCleanupQueueTest, CopyToTheLifeQueue) {
    BagCleanupQueue queue(store());
    LifeQueue life(store());
    life.add({{"kind", "delay"}, {"seconds", 1}});
    queue.load_tasks(json::array({bag("a"), bag("b"), bag("c")}));
    const std::string a = id_at(queue, 0), c = id_at(queue, 2);
    const json before = queue.snapshot();
    const json answer = queue.to_life_queue(json::array({c, a}), life);
    EXPECT_EQ(answer["bag_cleanup"], before);
    EXPECT_EQ(queue.snapshot(), before);
    const json& items = answer["life_queue"]["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1]["label"], "가방정리 · a · 5개 보존");
    EXPECT_EQ(items[2]["params"]["name"], "c");
    EXPECT_EQ(items[2]["status"], "pending");
    EXPECT_NE(items[1]["id"], a);
    EXPECT_EQ(life.snapshot(), answer["life_queue"]);

    const std::string first = life.snapshot()["items"][0]["id"];
    life.mark(first, ItemStatus::running, json::object());
    EXPECT_EQ(refusal([&] { queue.to_life_queue(json::array({a}), life); }), "실행 중인 큐 작업은 취소 후 목록을 변경해 주세요.");
    life.mark(first, ItemStatus::complete, json::object());
    set_doc("bag_cleanup_pending", {{"name", "a"}, {"task_identity", items[1]["id"]}});
    EXPECT_EQ(refusal([&] { queue.to_life_queue(json::array({a}), life); }),
              "이 큐 작업의 미확정 판매 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요.");
    set_doc("bag_cleanup_pending", nullptr);
    EXPECT_EQ(refusal([&] { queue.to_life_queue(json::array(), life); }), "등록할 가방정리 조건을 선택해 주세요.");
    EXPECT_EQ(refusal([&] { queue.to_life_queue(json::array({a}), queue); }), "대상 큐 연결 오류");
    EXPECT_EQ(life.snapshot()["items"].size(), 3u);
}

TEST_F(BagCleanupQueueTest, RestartInterruptsTheRunningDefinitionAndNothingRunsByItself) {
    std::string a;
    {
        BagCleanupQueue queue(store());
        queue.load_tasks(json::array({bag("사과"), bag("달걀")}));
        a = id_at(queue, 0);
        queue.mark(a, ItemStatus::running, json::object());
        set_doc("run", {{"kind", "bag_cleanup"}, {"signature", json({{"task_identity", a}}).dump()}, {"state", "selling"}});
        set_doc("bag_cleanup_pending", {{"name", "사과"}, {"category", "Ingredient"}, {"keep", 5}, {"task_identity", a}});
    }
    reopen();
    BagCleanupQueue queue(store());
    const json record = queue.interrupt_stale();
    EXPECT_EQ(record["running_id"], nullptr);
    EXPECT_EQ(record["items"][0]["status"], "interrupted");
    EXPECT_EQ(record["items"][0]["progress"]["state"], "selling");
    EXPECT_EQ(record["items"][1]["status"], "pending");
    EXPECT_TRUE(service.calls.empty());
    // The interrupted sale is the one to resume first; the queue cannot be replaced meanwhile.
    EXPECT_EQ(refusal([&] { queue.clear(); }),
              "이 큐 작업의 미확정 판매 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요.");
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(service.work().front(), "bag:사과:Ingredient:5");
}

TEST_F(BagCleanupQueueTest, AStoredNonDefinitionFailsEveryOperation) {
    const json record = {{"schema", 1},
                         {"items", {{{"id", "a"}, {"params", {{"kind", "bag_cleanup"}, {"name", "a"}, {"category", "Ingredient"}, {"keep", 1}}}},
                                    {{"id", "b"}, {"params", {{"kind", "gather"}, {"node_id", "spider-web"}}}}}}};
    set_state({{"bag_cleanup", record}});
    BagCleanupQueue queue(store());
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { queue.snapshot(); }, [&] { queue.add(bag("x")); }, [&] { queue.selected(); },
             [&] { queue.run(service); }, [&] { queue.interrupt_stale(); }}) {
        EXPECT_EQ(refusal(call), "가방정리 조건 형식 오류");
    }
    EXPECT_EQ(on_disk()["bag_cleanup"], record);
}

TEST_F(BagCleanupQueueTest, SavedCleanupLists) {
    BagCleanupLists lists(store());
    const json list = lists.create("재료 정리", json::array({bag("사과", 3)}));
    EXPECT_EQ(list["tasks"][0]["label"], "가방정리 · 사과 · 3개 보존");
    EXPECT_EQ(on_disk()["bag_cleanup_lists"]["items"][0], list);
    EXPECT_FALSE(on_disk().contains("life_queue_lists"));
    EXPECT_EQ(refusal([&] { lists.create("x", json::object()); }), "가방정리 저장목록 형식 오류");
    EXPECT_EQ(refusal([&] { lists.update(list["id"], "x", "tasks", 1); }), "가방정리 저장목록 형식 오류");
    EXPECT_EQ(refusal([&] { lists.create("x", json::array({{{"kind", "delay"}, {"seconds", 1}}})); }), "가방정리 조건 형식 오류");
    // A stored list holding another kind of task is reported.
    json stored = on_disk()["bag_cleanup_lists"];
    stored["items"][0]["tasks"].push_back({{"params", {{"kind", "delay"}, {"seconds", 1.0}}}, {"label", "기다리기 · 1초"}});
    set_state({{"bag_cleanup_lists", stored}});
    EXPECT_EQ(refusal([&] { BagCleanupLists(store()).snapshot(); }), "가방정리 조건 형식 오류");
}

}  // namespace
}  // namespace mini_torvek
