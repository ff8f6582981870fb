#include "fake_life_service.hpp"
#include "queue_fixture.hpp"

#include "base/json.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"

namespace mini_torvek {
namespace {

using namespace testing_support;

json gather(json goal = 3, const char* mode = "actions") {
    json payload = {{"kind", "gather"}, {"node_id", "spider-web"}, {"mode", mode}};
    if (!goal.is_null()) payload["goal"] = goal;
    return payload;
}
json processing(const char* goal_kind = "runs", json goal = 2) {
    return {{"kind", "processing"}, {"recipe_id", "wood-01"}, {"goal_kind", goal_kind}, {"goal", goal}};
}
json delay(json seconds) { return {{"kind", "delay"}, {"seconds", seconds}}; }
json bag_cleanup(const char* name = "사과", int keep = 10) {
    return {{"kind", "bag_cleanup"}, {"name", name}, {"category", "Ingredient"}, {"keep", keep}};
}
// A run record whose signature names the task, as the services write it.
json run_of(const std::string& id, const char* state, const char* key = "task_identity") {
    return {{"kind", "gather"}, {"signature", json({{key, id}, {"node", "spider-web"}}).dump()}, {"state", state}};
}

class LifeQueueTest : public StoreFixture {
protected:
    static void SetUpTestSuite() { use_catalog_folder(fs::path(TORVEK_SOURCE_DIR) / "resources"); }

    std::vector<std::string> statuses(LifeQueue& queue) {
        std::vector<std::string> out;
        const json record = queue.snapshot();
        for (const auto& item : record["items"]) out.push_back(item["status"]);
        return out;
    }
    std::string id_at(LifeQueue& queue, std::size_t i) { return queue.snapshot()["items"][i]["id"]; }
    json item_at(LifeQueue& queue, std::size_t i) { return queue.snapshot()["items"][i]; }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& row : log_rows()) out.push_back(row.value("event", ""));
        return out;
    }
    void set_doc(const char* key, const json& value) {
        store().update([&](StateDocument& doc) { doc[key] = value; });
    }

    FakeLifeService service;
};

TEST_F(LifeQueueTest, NormalizedParametersAndLabels) {
    struct Case {
        json payload;
        json params;
        const char* label;
    };
    const Case cases[] = {
        {delay(0.1), {{"kind", "delay"}, {"seconds", 0.1}}, "기다리기 · 0.1초"},
        {delay(86400), {{"kind", "delay"}, {"seconds", 86400.0}}, "기다리기 · 86400초"},
        {delay(10.0), {{"kind", "delay"}, {"seconds", 10.0}}, "기다리기 · 10초"},
        {{{"kind", "delay"}}, {{"kind", "delay"}, {"seconds", 10.0}}, "기다리기 · 10초"},
        {delay(2.5), {{"kind", "delay"}, {"seconds", 2.5}}, "기다리기 · 2.5초"},
        {gather(1000),
         {{"kind", "gather"}, {"node_id", "spider-web"}, {"mode", "actions"}, {"output_item", nullptr}, {"goal", 1000}},
         "채집 · 거미줄 · 1,000회"},
        {{{"kind", "gather"}, {"node_id", "spider-web"}, {"mode", "quantity"}, {"output_item", "거미줄"}, {"goal", 1500}},
         {{"kind", "gather"}, {"node_id", "spider-web"}, {"mode", "quantity"}, {"output_item", "거미줄"}, {"goal", 1500}},
         "채집 · 거미줄 · 1,500개"},
        {gather(7, "infinite"),
         {{"kind", "gather"}, {"node_id", "spider-web"}, {"mode", "infinite"}, {"output_item", nullptr}, {"goal", nullptr}},
         "채집 · 거미줄 · 무한 반복"},
        {{{"kind", "processing"}, {"recipe_id", "wood-01"}, {"goal_kind", "register_only"}, {"shortage_gather", true}},
         {{"kind", "processing"}, {"recipe_id", "wood-01"}, {"goal_kind", "register_only"}, {"shortage_gather", false}, {"goal", nullptr}},
         "가공 · 중급 목재 1 · 등록만 하기"},
        {{{"kind", "processing"}, {"recipe_id", "wood-01"}},
         {{"kind", "processing"}, {"recipe_id", "wood-01"}, {"goal_kind", "infinite"}, {"shortage_gather", false}, {"goal", nullptr}},
         "가공 · 중급 목재 1 · 무한 반복"},
        {processing("quantity", 12),
         {{"kind", "processing"}, {"recipe_id", "wood-01"}, {"goal_kind", "quantity"}, {"shortage_gather", false}, {"goal", 12}},
         "가공 · 중급 목재 1 · 12개"},
        {bag_cleanup("사과", 1234), {{"kind", "bag_cleanup"}, {"name", "사과"}, {"category", "Ingredient"}, {"keep", 1234}},
         "가방정리 · 사과 · 1,234개 보존"},
    };
    for (const auto& c : cases) {
        const auto [params, label] = normalize_parameters(c.payload);
        EXPECT_EQ(params, c.params) << c.payload;
        EXPECT_EQ(label, c.label) << c.payload;
    }
    // Stored as a floating value whatever was given.
    EXPECT_TRUE(normalize_parameters(delay(10)).first["seconds"].is_number_float());

    const std::pair<json, const char*> refused[] = {
        {json::array(), "채집/가공 작업 설정은 객체여야 합니다."},
        {delay(0.09), "기다리기는 0.1~86,400초의 숫자로 입력해 주세요."},
        {delay(86400.5), "기다리기는 0.1~86,400초의 숫자로 입력해 주세요."},
        {delay(true), "기다리기는 0.1~86,400초의 숫자로 입력해 주세요."},
        {delay("5"), "기다리기는 0.1~86,400초의 숫자로 입력해 주세요."},
        {{{"kind", "gather"}, {"node_id", "no-such-node"}}, "채집 품목을 목록에서 선택해 주세요."},
        {gather(3, "forever"), "채집 종료 조건 오류"},
        {{{"kind", "gather"}, {"node_id", "spider-web"}, {"mode", "quantity"}, {"output_item", "사과"}, {"goal", 3}},
         "수량 확인 품목을 정확히 선택해 주세요."},
        {gather(true), "작업 목표는 1~999,999 정수로 입력해 주세요."},
        {gather(0), "작업 목표는 1~999,999 정수로 입력해 주세요."},
        {gather(1000000), "작업 목표는 1~999,999 정수로 입력해 주세요."},
        {gather(2.0), "작업 목표는 1~999,999 정수로 입력해 주세요."},
        {{{"kind", "fishing"}}, "채집·가공·가방정리·기다리기를 큐에 등록할 수 있습니다."},
        {{{"kind", "processing"}, {"recipe_id", "nope"}}, "가공 품목을 목록에서 선택해 주세요."},
        {processing("batches"), "가공 종료 조건 오류"},
        {{{"kind", "processing"}, {"recipe_id", "wood-01"}, {"shortage_gather", "yes"}}, "재료 부족 시 동작을 선택해 주세요."},
        {processing("runs", true), "작업 목표는 1~999,999 정수로 입력해 주세요."},
        {{{"kind", "bag_cleanup"}, {"name", "사과"}, {"category", "Ingredient"}, {"keep", -1}},
         "보존 수량은 0~2,147,483,647 정수로 입력해 주세요."},
    };
    for (const auto& [payload, message] : refused) {
        EXPECT_EQ(refusal([&, &payload = payload] { normalize_parameters(payload); }), message) << payload;
    }
}

TEST_F(LifeQueueTest, RunIdentityReadsTheSignature) {
    const std::pair<json, std::optional<std::string>> cases[] = {
        {run_of("a", "running"), "a"},
        {run_of("b", "running", "queue_task_id"), "b"},
        {{{"signature", R"({"task_identity": "c", "queue_task_id": "d"})"}}, "c"},
        {{{"signature", R"({"task_identity": null, "queue_task_id": "d"})"}}, "d"},
        {{{"signature", "not json"}}, std::nullopt},
        {{{"signature", "[1]"}}, std::nullopt},
        {{{"signature", R"({"other": 1})"}}, std::nullopt},
        {{{"state", "running"}}, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [run, expected] : cases) EXPECT_EQ(run_identity(run), expected) << run;
}

TEST_F(LifeQueueTest, EditingTheList) {
    LifeQueue queue(store());
    EXPECT_EQ(queue.snapshot(), json({{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}}));
    queue.add(gather());
    queue.add(processing());
    json record = queue.add(delay(5));
    ASSERT_EQ(record["items"].size(), 3u);
    const json first = record["items"][0];
    EXPECT_EQ(first["kind"], "gather");
    EXPECT_EQ(first["label"], "채집 · 거미줄 · 3회");
    EXPECT_EQ(first["status"], "pending");
    EXPECT_EQ(first["created_at"], base::iso_utc(clock.utc_now()));
    EXPECT_EQ(on_disk()["life_queue"], record);

    auto labels = [](const json& r) {
        std::vector<std::string> out;
        for (const auto& i : r["items"]) out.push_back(i["kind"]);
        return out;
    };
    const std::string a = first["id"];
    EXPECT_EQ(labels(queue.move(a, "up", nullptr)), (std::vector<std::string>{"gather", "processing", "delay"}));
    EXPECT_EQ(labels(queue.move(a, nullptr, 2)), (std::vector<std::string>{"processing", "delay", "gather"}));
    EXPECT_EQ(labels(queue.move(a, "down", nullptr)), (std::vector<std::string>{"processing", "delay", "gather"}));
    EXPECT_EQ(labels(queue.move(a, nullptr, 0)), (std::vector<std::string>{"gather", "processing", "delay"}));
    const std::pair<std::pair<json, json>, const char*> bad_moves[] = {
        {{nullptr, nullptr}, "큐 이동 위치 또는 방향 오류"},
        {{"up", 1}, "큐 이동 위치 또는 방향 오류"},
        {{"left", nullptr}, "큐 이동 위치 또는 방향 오류"},
        {{nullptr, true}, "큐 이동 위치 또는 방향 오류"},
        {{"up", true}, "큐 이동 위치 또는 방향 오류"},
        {{"down", 1.0}, "큐 이동 위치 또는 방향 오류"},
        {{nullptr, 3}, "큐 이동 위치가 목록 범위를 벗어났습니다."},
        {{nullptr, -1}, "큐 이동 위치가 목록 범위를 벗어났습니다."},
    };
    for (const auto& [args, message] : bad_moves) {
        EXPECT_EQ(refusal([&, &args = args] { queue.move(a, args.first, args.second); }), message) << args.first << args.second;
    }
    EXPECT_EQ(refusal([&] { queue.move("nope", "up", nullptr); }), "선택한 큐 작업이 없습니다.");

    // An update replaces the task, makes it pending and drops its results and run record.
    queue.mark(a, ItemStatus::error, {{"progress", run_of(a, "running")}, {"error", "실패"}});
    set_doc("run", run_of(a, "running"));
    record = queue.update(a, gather(5));
    EXPECT_EQ(record["items"][0]["label"], "채집 · 거미줄 · 5회");
    EXPECT_EQ(record["items"][0]["status"], "pending");
    EXPECT_FALSE(record["items"][0].contains("progress"));
    EXPECT_FALSE(record["items"][0].contains("error"));
    EXPECT_FALSE(store().snapshot().contains("run"));
    EXPECT_EQ(refusal([&] { queue.update("nope", gather()); }), "수정할 큐 작업이 없습니다.");
    const json before_mark = queue.snapshot();
    EXPECT_EQ(refusal([&] { queue.mark("nope", ItemStatus::running, json::object()); }), "실행 큐 작업이 변경되었습니다.");
    EXPECT_EQ(queue.snapshot(), before_mark);

    queue.mark(a, ItemStatus::running, json::object());
    EXPECT_EQ(refusal([&] { queue.remove(a); }), "실행 중인 큐 작업은 취소 후 삭제해 주세요.");
    EXPECT_EQ(refusal([&] { queue.load_tasks(json::array({delay(1)}), "append"); }),
              "실행 중인 큐 작업은 취소 후 목록을 추가해 주세요.");
    queue.mark(a, ItemStatus::complete, json::object());
    EXPECT_EQ(queue.remove(a)["items"].size(), 2u);
    EXPECT_EQ(refusal([&] { queue.remove(a); }), "선택한 큐 작업이 없습니다.");

    EXPECT_EQ(queue.load_tasks(json::array({delay(1), delay(2)}), "append")["items"].size(), 4u);
    record = queue.load_tasks(json::array({bag_cleanup()}));
    ASSERT_EQ(record["items"].size(), 1u);
    EXPECT_EQ(record["items"][0]["label"], "가방정리 · 사과 · 10개 보존");
    EXPECT_EQ(refusal([&] { queue.load_tasks(json::array(), "merge"); }), "목록 불러오기는 교체 또는 추가를 선택해 주세요.");
    EXPECT_EQ(refusal([&] { queue.load_tasks(json::object()); }), "작업 목록은 배열이어야 합니다.");
    EXPECT_EQ(refusal([&] { queue.load_tasks(json::array({delay(1), gather(0)})); }),
              "작업 목표는 1~999,999 정수로 입력해 주세요.");
    EXPECT_EQ(queue.clear()["items"].size(), 0u);
}

TEST_F(LifeQueueTest, ReplaceableStateGuardsReplacingClearingResettingAndUpdating) {
    LifeQueue queue(store());
    queue.add(processing());
    queue.add(bag_cleanup());
    const std::string p = id_at(queue, 0), b = id_at(queue, 1);
    struct Case {
        std::function<void()> arrange;
        const char* message;
    };
    const Case cases[] = {
        {[&] { queue.mark(p, ItemStatus::running, json::object()); }, "실행 중인 큐 작업은 취소 후 목록을 변경해 주세요."},
        {[&] {
             json record = on_disk()["life_queue"];
             record["settling_id"] = p;
             set_doc("life_queue", record);
         },
         "완료한 채집의 종료 확인을 마치거나 작업 완전 초기화 후 목록을 변경해 주세요."},
        {[&] { set_doc("processing_pending", {{"kind", "register_batch"}, {"task_identity", p}}); },
         "이 큐 작업의 미확정 가공/완료창 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요."},
        {[&] { set_doc("processing_cleanup", {{"kind", "result"}, {"task_identity", p}}); },
         "이 큐 작업의 미확정 가공/완료창 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요."},
        {[&] { set_doc("bag_cleanup_pending", {{"name", "사과"}, {"task_identity", b}}); },
         "이 큐 작업의 미확정 판매 기록이 남아 있습니다. 같은 작업으로 재개하거나 작업 완전 초기화 후 변경해 주세요."},
    };
    const json clean = store().snapshot();
    for (const auto& c : cases) {
        c.arrange();
        const json before = store().snapshot();
        EXPECT_EQ(refusal([&] { queue.clear(); }), c.message);
        EXPECT_EQ(refusal([&] { queue.load_tasks(json::array()); }), c.message);
        EXPECT_EQ(refusal([&] { queue.reset_completed(); }), c.message);
        EXPECT_EQ(refusal([&] { queue.update(p, processing("runs", 4)); }), c.message);
        EXPECT_EQ(store().snapshot(), before);
        store().update([&](StateDocument& doc) { doc = clean; });
    }
    // A receipt of another task does not hold this list.
    set_doc("bag_cleanup_pending", {{"name", "사과"}, {"task_identity", "elsewhere"}});
    EXPECT_NO_THROW(queue.clear());
}

TEST_F(LifeQueueTest, PassRunsEachTaskAndStopsAtTheFirstUnfinishedOne) {
    LifeQueue queue(store());
    queue.add(processing());
    queue.add(gather(5));
    queue.add(bag_cleanup());
    const std::string p = id_at(queue, 0), g = id_at(queue, 1), b = id_at(queue, 2);
    service.identity = "op-item";
    set_doc("run", nullptr);
    store().update([](StateDocument& doc) { doc.erase("run"); });
    service.on_gather = [&](const GatherNode&, std::optional<std::int64_t>, const std::optional<std::string>&) -> std::int64_t {
        store().begin_run("gather", json({{"queue_task_id", g}}).dump(), {{"state", "running"}, {"completed", 4}});
        return 4;
    };
    const json outcome = queue.run(service);
    EXPECT_EQ(outcome, json({{"state", "incomplete"}, {"reason", "작업 목표가 아직 완료되지 않았습니다."}, {"item_id", g}}));
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"complete", "incomplete", "pending"}));
    EXPECT_EQ(item_at(queue, 1)["error"], "작업 목표가 아직 완료되지 않았습니다.");
    EXPECT_EQ(item_at(queue, 1)["progress"]["completed"], 4);
    EXPECT_EQ(service.work(), (std::vector<std::string>{"processing:wood-01:runs:nav", "pause:큐 다음 작업",
                                                        "gather:spider-web:actions"}));
    // The service's identity and the log context are back as they were.
    EXPECT_EQ(service.identity, "op-item");
    EXPECT_EQ(service.identities, (std::vector<std::string>{p, g, "op-item"}));
    EXPECT_TRUE(store().log_context().empty());
    const auto rows = log_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["message"], "가공 · 중급 목재 1 · 2회 시작");
    EXPECT_EQ(rows[0]["event"], "job_start");
    EXPECT_EQ(rows[0]["queue_id"], p);
    EXPECT_EQ(rows[0]["job"], "processing");
    EXPECT_EQ(rows[0]["run_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(rows[1]["message"], "가공 · 중급 목재 1 · 2회 완료");
    EXPECT_EQ(rows[1]["event"], "job_returned");
    EXPECT_FALSE(rows[1].contains("progress"));  // no run record of this item
    EXPECT_EQ(rows[3]["message"], "작업 목표가 아직 완료되지 않았습니다. · 다음 큐 작업은 실행하지 않음");
    EXPECT_EQ(rows[3]["event"], "job_incomplete");
    EXPECT_EQ(rows[3]["progress"]["completed"], 4);
    EXPECT_EQ(queue.snapshot()["running_id"], nullptr);
    // The pass did not reach the third item.
    EXPECT_EQ(item_at(queue, 2)["id"], b);
}

TEST_F(LifeQueueTest, ARecordedCompletionIsNotSentAgainUnlessATailRemains) {
    LifeQueue queue(store());
    queue.add(gather(2));
    queue.add(processing());
    const std::string g = id_at(queue, 0), p = id_at(queue, 1);
    // The gather item's own saved progress says it finished.
    queue.mark(g, ItemStatus::interrupted, {{"progress", run_of(g, "complete")}});
    // The processing item's run finished, but its result window is still open.
    set_doc("run", {{"kind", "processing"}, {"signature", json({{"task_identity", p}}).dump()}, {"state", "complete"}});
    set_doc("processing_cleanup", {{"kind", "result"}, {"task_identity", p}});
    service.window = false;
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"prepare", "idle", "processing:wood-01:runs:nav"}));
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"complete", "complete"}));
    EXPECT_EQ(item_at(queue, 0)["progress"]["state"], "complete");
    // The settle after the gather removed its settling mark.
    EXPECT_FALSE(queue.snapshot().contains("settling_id"));
}

TEST_F(LifeQueueTest, GatherCompletionSettlesBeforeTheNextItemAndTheNextRun) {
    LifeQueue queue(store());
    queue.add(gather(2));
    const std::string g = id_at(queue, 0);
    service.on_gather = [&](const GatherNode&, std::optional<std::int64_t>, const std::optional<std::string>&) -> std::int64_t {
        // The game stops the job just as it completed: settling waits for the next run.
        throw Cancelled("사용자가 작업을 중단했습니다.");
    };
    EXPECT_THROW(queue.run(service), Cancelled);
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"cancelled"}));
    EXPECT_EQ(item_at(queue, 0)["error"], "사용자가 작업을 중단했습니다.");
    EXPECT_EQ(events().back(), "job_cancelled");

    service.on_gather = nullptr;
    service.on_processing = [&](const std::optional<ProcessingRecipe>&) {
        // While the list runs, edits are refused.
        EXPECT_EQ(refusal([&] { queue.add(delay(1)); }), "큐 실행을 취소한 뒤 목록을 변경해 주세요.");
        return json({{"state", "complete"}});
    };
    queue.add(processing());
    service.calls.clear();
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"gather:spider-web:actions", "idle", "pause:큐 다음 작업",
                                                        "processing:wood-01:runs:nav"}));
    EXPECT_FALSE(queue.executing());
    // A settle left over from a stopped run is done first, even with nothing else to run.
    json record = queue.snapshot();
    record["settling_id"] = g;
    set_doc("life_queue", record);
    service.calls.clear();
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"idle"}));
    EXPECT_EQ(refusal([&] { queue.run(service); }), "실행할 채집/가공 큐가 없습니다.");
}

TEST_F(LifeQueueTest, FailuresMarkTheItemAndPassOn) {
    LifeQueue queue(store());
    queue.add(bag_cleanup());
    service.on_bag = [](const std::string&) -> json { throw MiniError("이전 가방정리 판매의 같은 항목에서 마무리해 주세요."); };
    EXPECT_EQ(refusal([&] { queue.run(service); }), "이전 가방정리 판매의 같은 항목에서 마무리해 주세요.");
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"error"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"job_start", "job_error"}));
    EXPECT_FALSE(queue.executing());
    // A delay sleeps through the service and keeps a run record of its own.
    queue.load_tasks(json::array({delay(2.5)}));
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(run_identity(item_at(queue, 0)["progress"]), id_at(queue, 0));
    EXPECT_EQ(item_at(queue, 0)["progress"]["seconds"], 2.5);
    EXPECT_EQ(service.work().back(), "sleep:2.5");
    EXPECT_EQ(refusal([&] { queue.run(service, "yes", nullptr); }), "목록 무한 반복 여부는 선택값이어야 합니다.");
    EXPECT_EQ(refusal([&] { queue.run(service, true, 0); }), "목록 반복 횟수 오류");
    EXPECT_EQ(refusal([&] { queue.run(service, true, true); }), "목록 반복 횟수 오류");
}

TEST_F(LifeQueueTest, RestartInterruptsTheRunningItemAndTheNextRunResumesIt) {
    std::string g;
    {
        LifeQueue queue(store());
        queue.add(gather(5));
        queue.add(delay(1));
        g = id_at(queue, 0);
        queue.mark(g, ItemStatus::running, json::object());
        set_doc("run", run_of(g, "running"));
    }
    reopen();
    LifeQueue queue(store());
    EXPECT_EQ(item_at(queue, 0)["status"], "running");  // nothing changes before the start-up rule
    const json record = queue.interrupt_stale();
    EXPECT_EQ(record["items"][0]["status"], "interrupted");
    EXPECT_EQ(record["items"][0]["progress"], run_of(g, "running"));
    EXPECT_EQ(record["running_id"], nullptr);
    EXPECT_EQ(on_disk()["life_queue"], record);
    EXPECT_TRUE(service.calls.empty());

    // The run record is gone meanwhile; the item's own copy is put back to continue from.
    store().update([](StateDocument& doc) { doc.erase("run"); });
    json seen;
    service.on_gather = [&](const GatherNode&, std::optional<std::int64_t> goal, const std::optional<std::string>&) -> std::int64_t {
        seen = store().snapshot()["run"];
        return *goal;
    };
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(seen, run_of(g, "running"));

    // A reset instead makes the item pending and drops the record that belongs to it.
    set_doc("run", run_of(g, "running"));
    queue.mark(g, ItemStatus::interrupted, {{"progress", run_of(g, "running")}});
    const json reset = queue.reset_completed();
    EXPECT_EQ(reset["items"][0]["status"], "pending");
    EXPECT_FALSE(reset["items"][0].contains("progress"));
    EXPECT_FALSE(store().snapshot().contains("run"));
    const auto rows = log_rows();
    EXPECT_EQ(rows.back()["message"], "큐 완료·취소·중단 목록을 대기로 초기화");
    EXPECT_EQ(rows.back()["event"], "life_queue_reset_completed");
    EXPECT_EQ(rows.back()["replayed"], false);
    EXPECT_EQ(rows.back()["previous_items"].size(), 2u);
    EXPECT_EQ(rows.back()["previous_items"][g]["status"], "interrupted");
    // With nothing ended, a reset writes nothing.
    const auto count = log_rows().size();
    queue.reset_completed();
    EXPECT_EQ(log_rows().size(), count);
}

TEST_F(LifeQueueTest, AGatherAwaitingSettlingAfterARestartIsSettledFirstAndGuardsTheList) {
    {
        LifeQueue queue(store());
        queue.add(gather(2));
        json record = queue.snapshot();
        record["items"][0]["status"] = "complete";
        record["settling_id"] = record["items"][0]["id"];
        set_doc("life_queue", record);
    }
    reopen();
    LifeQueue queue(store());
    const json record = queue.interrupt_stale();
    EXPECT_EQ(record["settling_id"], record["items"][0]["id"]);
    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(refusal([&] { queue.clear(); }),
              "완료한 채집의 종료 확인을 마치거나 작업 완전 초기화 후 목록을 변경해 주세요.");
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"idle"}));
    EXPECT_FALSE(on_disk()["life_queue"].contains("settling_id"));
    EXPECT_EQ(queue.clear()["items"].size(), 0u);
}

TEST_F(LifeQueueTest, RepeatedListCountsPassesPerOperatingQueueItem) {
    LifeQueue queue(store());
    queue.add(gather(1));
    queue.add(processing());
    service.identity = "op-1";
    EXPECT_EQ(queue.run(service, true, 2), json({{"state", "complete"}, {"passes", 2}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"gather:spider-web:actions", "idle", "pause:큐 다음 작업",
                                                        "processing:wood-01:runs:nav", "pause:큐 목록 반복",
                                                        "gather:spider-web:actions", "idle", "pause:큐 다음 작업",
                                                        "processing:wood-01:runs:nav"}));
    EXPECT_EQ(store().snapshot()["life_queue_passes"], json({{"owner", "op-1"}, {"count", 2}}));
    const auto seen = events();
    // The reset between passes writes one row per new pass.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "life_queue_cycle_reset"), 1);
    const auto rows = log_rows();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const ojson& r) { return r["message"] == "큐 목록 반복 준비"; }));
    // Started again for the same operating-queue item, it is complete at once.
    service.calls.clear();
    EXPECT_EQ(queue.run(service, true, 2), json({{"state", "complete"}, {"passes", 2}}));
    EXPECT_TRUE(service.work().empty());
    // Another owner counts from zero; the first pass of a finished list resets it first.
    service.identity = "op-2";
    service.calls.clear();
    EXPECT_EQ(queue.run(service, true, 1), json({{"state", "complete"}, {"passes", 1}}));
    EXPECT_EQ(service.work().front(), "gather:spider-web:actions");
}

TEST_F(LifeQueueTest, DelaysReplaceTheRandomPauses) {
    LifeQueue queue(store());
    queue.load_tasks(json::array({gather(1), delay(3), processing(), processing("runs", 3)}));
    service.stop_at_check.reset();
    EXPECT_EQ(queue.run(service), json({{"state", "complete"}}));
    EXPECT_EQ(service.work(), (std::vector<std::string>{"gather:spider-web:actions", "idle", "sleep:3.0",
                                                        "processing:wood-01:runs:nav", "pause:큐 다음 작업",
                                                        "processing:wood-01:runs:nav"}));
    // A list that starts with a delay gets no pause between passes.
    queue.load_tasks(json::array({delay(1), gather(1)}));
    service.calls.clear();
    service.stop_at_check = 9;  // stops the endless repeat during its third pass
    EXPECT_THROW(queue.run(service, true, nullptr), Cancelled);
    const auto work = service.work();
    EXPECT_EQ(std::count(work.begin(), work.end(), "pause:큐 목록 반복"), 0);
    EXPECT_GE(std::count(work.begin(), work.end(), "sleep:1.0"), 2);
    EXPECT_FALSE(queue.executing());
}

TEST_F(LifeQueueTest, BadStoredRecordsFailEveryOperationAndStayUntouched) {
    const std::pair<json, const char*> cases[] = {
        {json::array(), "저장된 채집/가공 큐 형식을 확인해 주세요. 기존 기록은 보존했습니다."},
        {{{"schema", 2}, {"items", json::array()}}, "저장된 채집/가공 큐 형식을 확인해 주세요. 기존 기록은 보존했습니다."},
        {{{"schema", 1}, {"items", {{{"id", ""}, {"params", json::object()}}}}},
         "저장된 큐 작업 ID/설정 형식을 확인해 주세요. 원본은 보존했습니다."},
        {{{"schema", 1}, {"items", {{{"id", "a"}, {"params", json::object()}}, {{"id", "a"}, {"params", json::object()}}}}},
         "저장된 큐 작업 ID/설정 형식을 확인해 주세요. 원본은 보존했습니다."},
        {{{"schema", 1}, {"items", {{{"id", "a"}, {"params", 1}}}}},
         "저장된 큐 작업 ID/설정 형식을 확인해 주세요. 원본은 보존했습니다."},
    };
    for (const auto& [record, message] : cases) {
        set_state({{"life_queue", record}});
        LifeQueue queue(store());
        EXPECT_EQ(refusal([&] { queue.snapshot(); }), message);
        EXPECT_EQ(refusal([&] { queue.add(delay(1)); }), message);
        EXPECT_EQ(refusal([&] { queue.interrupt_stale(); }), message);
        EXPECT_EQ(refusal([&] { queue.run(service); }), message);
        EXPECT_EQ(on_disk()["life_queue"], record);
    }
}

TEST_F(LifeQueueTest, FailedSavePutsTheDocumentBack) {
    LifeQueue queue(store());
    queue.add(delay(1));
    const json before = store().snapshot();
    break_saves();
    EXPECT_ANY_THROW(queue.add(delay(2)));
    EXPECT_ANY_THROW(queue.clear());
    EXPECT_EQ(store().snapshot(), before);
    mend_saves();
}

class LifeQueueListsTest : public LifeQueueTest {};

TEST_F(LifeQueueListsTest, SavedListsWithRevisions) {
    LifeQueueLists lists(store());
    EXPECT_EQ(lists.snapshot(), json({{"schema", 1}, {"items", json::array()}}));
    const json list = lists.create("  아침 채집  ", json::array({gather(2), delay(5)}));
    EXPECT_EQ(list["title"], "아침 채집");
    EXPECT_EQ(list["revision"], 1);
    EXPECT_EQ(list["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(list["tasks"][1], json({{"params", {{"kind", "delay"}, {"seconds", 5.0}}}, {"label", "기다리기 · 5초"}}));
    EXPECT_EQ(lists.get(list["id"]), list);

    clock.advance(std::chrono::seconds(60));
    json updated = lists.update(list["id"], "저녁", json::array({processing()}), 1);
    EXPECT_EQ(updated["revision"], 2);
    EXPECT_EQ(updated["created_at"], list["created_at"]);
    EXPECT_NE(updated["updated_at"], list["updated_at"]);
    updated = lists.update(list["id"], "저녁", json::array(), 2);
    EXPECT_EQ(updated["revision"], 3);
    EXPECT_EQ(refusal([&] { lists.update(list["id"], "x", json::array(), 2); }),
              "작업목록이 다른 화면에서 변경되었습니다. 최신 목록을 불러와 다시 편집해 주세요.");
    EXPECT_EQ(refusal([&] { lists.update(list["id"], "x", json::array(), 0); }), "편집한 작업목록의 수정번호가 필요합니다.");
    EXPECT_EQ(refusal([&] { lists.update(list["id"], "x", json::array(), true); }), "편집한 작업목록의 수정번호가 필요합니다.");
    EXPECT_EQ(refusal([&] { lists.remove(list["id"], 1); }),
              "작업목록이 다른 화면에서 변경되었습니다. 최신 목록을 불러와 다시 편집해 주세요.");

    std::string long_title;
    for (int i = 0; i < 121; ++i) long_title += "가";
    const std::pair<std::function<void()>, const char*> refused[] = {
        {[&] { lists.create(3, json::array()); }, "작업목록 제목을 입력해 주세요."},
        {[&] { lists.create("   ", json::array()); }, "작업목록 제목은 1~120자로 입력해 주세요."},
        {[&] { lists.create(long_title, json::array()); }, "작업목록 제목은 1~120자로 입력해 주세요."},
        {[&] { lists.create("a", json::object()); }, "작업 목록은 배열이어야 합니다."},
        {[&] { lists.create("a", json::array({gather(0)})); }, "작업 목표는 1~999,999 정수로 입력해 주세요."},
        {[&] { lists.get(""); }, "작업목록을 선택해 주세요."},
        {[&] { lists.get(5); }, "작업목록을 선택해 주세요."},
        {[&] { lists.get("nope"); }, "선택한 작업목록이 없습니다. 목록을 새로 확인해 주세요."},
    };
    for (const auto& [call, message] : refused) EXPECT_EQ(refusal(call), message);
    EXPECT_EQ(lists.create(long_title.substr(3), json::array())["title"].get<std::string>().size(), 360u);
    EXPECT_EQ(lists.remove(list["id"], 3)["items"].size(), 1u);
}

TEST_F(LifeQueueListsTest, BadStoredListsAreReported) {
    const json good = {{"id", std::string(32, 'a')}, {"title", "t"}, {"revision", 1}, {"created_at", "x"},
                       {"updated_at", "x"}, {"tasks", {{{"params", {{"kind", "delay"}}}, {"label", "l"}}}}};
    const std::pair<std::pair<const char*, json>, const char*> cases[] = {
        {{"id", "short"}, "저장된 작업목록의 ID·제목·수정번호·설정 형식을 확인해 주세요. 원본은 보존했습니다."},
        {{"title", " t"}, "저장된 작업목록의 ID·제목·수정번호·설정 형식을 확인해 주세요. 원본은 보존했습니다."},
        {{"revision", 0}, "저장된 작업목록의 ID·제목·수정번호·설정 형식을 확인해 주세요. 원본은 보존했습니다."},
        {{"tasks", {{{"params", {{"kind", "fly"}}}, {"label", "l"}}}},
         "저장된 작업목록의 ID·제목·수정번호·설정 형식을 확인해 주세요. 원본은 보존했습니다."},
    };
    for (const auto& [change, message] : cases) {
        json list = good;
        list[change.first] = change.second;
        set_state({{"life_queue_lists", {{"schema", 1}, {"items", {list}}}}});
        LifeQueueLists lists(store());
        EXPECT_EQ(refusal([&] { lists.snapshot(); }), message) << change.first;
    }
    set_state({{"life_queue_lists", {{"schema", 1}, {"items", {good, good}}}}});
    EXPECT_EQ(refusal([&] { LifeQueueLists(store()).snapshot(); }),
              "저장된 작업목록의 ID·제목·수정번호·설정 형식을 확인해 주세요. 원본은 보존했습니다.");
    set_state({{"life_queue_lists", {{"schema", "1"}, {"items", json::array()}}}});
    EXPECT_EQ(refusal([&] { LifeQueueLists(store()).create("a", json::array()); }),
              "저장된 작업목록 형식을 확인해 주세요. 원본은 보존했습니다.");
    EXPECT_EQ(on_disk()["life_queue_lists"]["schema"], "1");
}

}  // namespace
}  // namespace mini_torvek
