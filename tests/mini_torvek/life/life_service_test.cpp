// The gathering run's rules that need no game: the goal check, the run's
// identity, the early stop of a partial batch and the quantity progress.
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/queue_capture.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "base/clock.hpp"
#include "mini_torvek/gameio/gather_packets.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(GatherRun, StopsAPartialBatchOnlyWhenTheGoalFallsInsideIt) {
    const struct {
        std::int64_t completed, count, native;
        std::optional<std::int64_t> goal;
        bool stop;
    } cases[] = {
        {10, 4, 10, 15, false},  // goal 15 in batches of 10: batch 2 below 5
        {10, 5, 10, 15, true},   // ... the stop at its count 5
        {10, 6, 10, 15, true},   // gathers proven past the goal still ask for it
        {0, 10, 10, 15, false},  // batch 1 ends by itself at its native goal
        {10, 9, 10, 20, false},  // goal 20: never inside a batch of 10
        {10, 10, 10, 20, false},
        {0, 0, 10, 0, false},    // nothing counted yet
        {17, 3, 10, 20, true},   // a resumed run at 17 stops batch 3 at its count 3
        {5, 5, 100, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_stop_gather(c.completed, c.count, c.native, c.goal), c.stop)
            << c.completed << "+" << c.count << "/" << c.native;
    }
}

TEST(GatherRun, GoalKindsAndQuantityItemsAreCheckedFirst) {
    EXPECT_NO_THROW(check_gather_goal("actions", std::nullopt));
    EXPECT_NO_THROW(check_gather_goal("quantity", std::string("철광석")));
    EXPECT_EQ(fixtures::error_text([] { check_gather_goal("time", std::nullopt); }), "알 수 없는 채집 종료 조건입니다.");
    for (const std::optional<std::string>& item : {std::optional<std::string>{}, std::optional<std::string>{" \t"}}) {
        EXPECT_EQ(fixtures::error_text([&] { check_gather_goal("quantity", item); }),
                  "수량 목표는 정확한 수량 확인 품목명이 필요합니다.");
    }
}

TEST(GatherRun, SignatureIsTheSortedJsonTextOfTheGoal) {
    EXPECT_EQ(gather_signature(15, "actions", "mining-02", std::nullopt),
              R"({"goal": 15, "goal_kind": "actions", "node": "mining-02", "output_item": null})");
    EXPECT_EQ(gather_signature(std::nullopt, "quantity", "mining-02", std::string("철광석"), std::string("q-7")),
              R"({"goal": null, "goal_kind": "quantity", "node": "mining-02", "output_item": "철광석", "queue_task_id": "q-7"})");
    EXPECT_NE(gather_signature(15, "actions", "mining-02", std::nullopt), gather_signature(20, "actions", "mining-02", std::nullopt));
}

TEST(GatherRun, QuantityProgressRisesWithTheBagAndNeverFalls) {
    const struct {
        std::string what;
        json run;
        std::int64_t current;
        std::int64_t progress;
    } cases[] = {
        {"first rise over the baseline", {{"baseline_quantity", 40}, {"completed", 0}}, 43, 3},
        {"a rise over the last reading", {{"baseline_quantity", 40}, {"completed", 3}, {"last_quantity", 43}}, 50, 10},
        {"items spent", {{"baseline_quantity", 40}, {"completed", 10}, {"last_quantity", 50}}, 20, 10},
        {"a rise after spending", {{"completed", 10}, {"last_quantity", 20}, {"current_quantity", 50}}, 22, 12},
        {"only the current reading kept", {{"completed", 2}, {"last_quantity", nullptr}, {"current_quantity", 8}}, 9, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(quantity_progress(c.run, c.current), c.progress) << c.what;
}

}  // namespace
}  // namespace mini_torvek::life

namespace mini_torvek {
namespace {

using nlohmann::json;

using ReasonCapture = fixtures::QueueCapture;

struct WindowlessService {
    base::VirtualClock clock;
    std::vector<std::string> statuses;
    LifeService service{[&] {
        AutomationOptions o;
        o.clock = &clock;
        o.ui_status = [this](const std::string& line) { statuses.push_back(line); };
        o.rules_boundary = [](RuleService&) {};
        return o;
    }()};
};

TEST(GatherCapture, PermanentReasonsEndTheJobWithTheirText) {
    const struct {
        std::string reason;
        std::string message;  // empty: waited out
    } cases[] = {
        {"npcap_open_unavailable", "Npcap 설치/구성 확인 필요: Npcap 어댑터를 열지 못했습니다. Npcap 설치의 관리자 제한 설정을 확인하세요."},
        {"npcap_windows_only", "Npcap 설치/구성 확인 필요: npcap_windows_only"},
        {"npcap_link_unsupported", "Npcap 설치/구성 확인 필요: npcap_link_unsupported"},
        {"npcap_filter_unavailable", "Npcap 설치/구성 확인 필요: npcap_filter_unavailable"},
        {"OSError", "Npcap 설치/구성 확인 필요: OSError"},  // while starting
        {"game_tcp_unavailable", ""},
        {"tcp_gap", ""},
    };
    for (const auto& c : cases) {
        WindowlessService s;
        ReasonCapture capture;
        capture.reason = c.reason;
        capture.healthy_after_restarts = c.message.empty() ? 2 : -1;
        const std::string error = fixtures::error_text([&] { s.service.wait_packet_source(capture); });
        EXPECT_EQ(error, c.message.empty() ? "<nothing thrown>" : c.message) << c.reason;
        EXPECT_EQ(capture.starts, 1);
        if (c.message.empty()) {
            EXPECT_EQ(capture.restarts, 2) << c.reason;  // one restart a second until healthy
            EXPECT_EQ(s.statuses.back(), "Npcap 패킷 수신 준비 완료 · 채집 횟수 판독 대기");
            EXPECT_EQ(s.statuses.front(), "채집 수신 연결 재확인 · 기존 작업/확인 횟수 유지 · " + life::capture_reason_text(c.reason));
        } else {
            EXPECT_EQ(capture.restarts, 0) << c.reason;
        }
    }
    // A library that fails to load later, once running, is waited out.
    WindowlessService s;
    ReasonCapture capture;
    capture.reason = "OSError";
    capture.healthy_after_restarts = 1;
    EXPECT_NO_THROW(s.service.resume_packet_source(capture, nullptr, false));
    EXPECT_EQ(capture.restarts, 1);
}

TEST(GatherCapture, AResumedCaptureDrainsIntoTheReceiptAndMarksItsGap) {
    WindowlessService s;
    ReasonCapture capture;
    capture.reason = "tcp_gap";
    capture.healthy_after_restarts = 1;
    capture.queued.push_back(ServerEvent{{"kind", "unrelated"}});
    GatherReceipt receipt("gather/0", "mining-02", 0, true);
    s.service.resume_packet_source(capture, &receipt, false);
    EXPECT_TRUE(capture.queued.empty());
    EXPECT_TRUE(receipt.observation_gap);
}

TEST(LifeServicePort, OnePortPerServiceThatNeedsThePreparedPool) {
    WindowlessService s;
    life::SourceLife& port = s.service.adaptive_life();
    EXPECT_EQ(&s.service.adaptive_life(), &port);
    EXPECT_EQ(fixtures::error_text([&] { port.ocr_bands({"processing.facility.heading"}); }),
              "생활 판독 범위 준비가 필요합니다.");
    EXPECT_EQ(fixtures::error_text([&] { port.image(); }), "게임 창을 준비한 뒤 화면을 관측합니다.");
}

// The activity record of a character gathering (main button "Stop") or
// standing free in the field.
json activity(bool gathering) {
    return {{"Dungeon", {{"State", "NotInDungeon"}}}, {"IsDead", false},       {"IsInCombat", false},
            {"IsAutoPlaying", gathering},             {"IsAutoTraveling", false}, {"MainButtonState", gathering ? "Stop" : "Compass"}};
}

struct ToolService {
    base::VirtualClock clock;
    fixtures::TempDir dir;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&clock}};
    Store store{dir.path() / "data", clock};
    std::vector<std::string> statuses;
    LifeService service{[&] {
        AutomationOptions o;
        o.clock = &clock;
        o.connector = &tool;
        o.store = &store;
        o.ui_status = [this](const std::string& line) { statuses.push_back(line); };
        o.rules_boundary = [](RuleService&) {};
        return o;
    }()};
    ReasonCapture capture;
    ToolService() {
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities",
                  {{"commands", {{{"Command", "get_activity"}}, {{"Command", "stop_action"}}, {{"Command", "get_items"}}}}});
        capture.healthy_after_restarts = 0;
    }
    bool said(std::string_view line) const { return std::find(statuses.begin(), statuses.end(), line) != statuses.end(); }
};

TEST(GatherStop, InvalidStateIsRetriedAtTheNextStopButtonOnly) {
    const struct {
        std::string what;
        std::vector<json> activities;
        std::vector<json> answers;
        int sent;
        bool accepted;
    } cases[] = {
        {"accepted at once", {activity(true), activity(false), activity(false)}, {{{"message", "정지"}}}, 1, true},
        {"refused, then accepted at the next Stop",
         {activity(true), activity(true), activity(false), activity(false)},
         {{{"error", "invalid_state"}}, {{"message", "정지"}}}, 2, true},
        {"refused while the button no longer shows Stop",
         {activity(true), activity(false), activity(false)}, {{{"error", "invalid_state"}}}, 1, false},
        {"another answer is never followed by a third stop",
         {activity(true), activity(true), activity(true), activity(true), activity(false), activity(false)},
         {{{"error", "invalid_state"}}, {{"error", "busy"}}, {{"message", "정지"}}}, 2, false},
        {"an answer without a message is not resent",
         {activity(true), activity(true), activity(false), activity(false)}, {json::object()}, 1, false},
    };
    for (const auto& c : cases) {
        ToolService t;
        for (const json& a : c.activities) t.cli.reply("get_activity", a);
        for (const json& a : c.answers) t.cli.reply("stop_action", a);
        GatherReceipt receipt("gather/10", "mining-02", 0, true);
        receipt.count = 5;
        receipt.goal = 10;
        const auto outcome = t.service.stop_gather_at_goal(t.capture, receipt, 10, "철 광맥");
        EXPECT_EQ(outcome.sent, c.sent) << c.what;
        EXPECT_EQ(outcome.accepted, c.accepted) << c.what;
        EXPECT_EQ(t.cli.starts("stop_action").size(), static_cast<std::size_t>(c.sent)) << c.what;
        EXPECT_TRUE(receipt.idle_ended) << c.what;
        EXPECT_EQ(t.statuses.back(), "철 광맥 · 정지 완료 확인 · 실제 15회") << c.what;
    }
}

TEST(GatherStop, IdleWaitReadsUntilTheCharacterIsFree) {
    ToolService t;
    for (const json& a : {activity(true), activity(true), activity(false)}) t.cli.reply("get_activity", a);
    t.service.wait_idle();
    EXPECT_EQ(t.cli.starts("get_activity").size(), 3u);
}

json travelling(bool travel, bool play) {
    json a = activity(play);
    a["IsAutoTraveling"] = travel;
    return a;
}

TEST(GatherTravel, WingsOffSendsNoKeyAndTheLinkIsNeverClickedAgain) {
    const struct {
        std::string what;
        std::vector<json> activities;
        bool seen;
        std::string last_status;
        std::size_t reads;
    } cases[] = {
        {"auto-travel with the wings off", {travelling(false, false), travelling(true, false)}, true,
         "가까운 위치 이동 확인 · 날개 사용 안 함 · 일반 이동 계속", 2},
        {"gathering already", {travelling(false, true)}, true, "현장 채집 시작 확인 · 추가 이동 입력 없음", 1},
        {"neither in twelve reads", {travelling(false, false)}, false,
         "이동/채집 상태 전환 대기 · 가까운 위치 찾기 재클릭 없음", 12},
    };
    for (const auto& c : cases) {
        ToolService t;
        t.store.set_preference({"travel", "use_wings"}, false);
        for (const json& a : c.activities) t.cli.reply("get_activity", a);
        EXPECT_EQ(t.service.follow_gather_travel(), c.seen) << c.what;
        EXPECT_EQ(t.statuses.back(), c.last_status) << c.what;
        EXPECT_EQ(t.cli.starts("get_activity").size(), c.reads) << c.what;
    }
}

json bag(int count) {
    return {{"items", {{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "ore"}, {"Count", count}}}}};
}

TEST(GatherQuantity, ProgressFollowsTheBagAndIsSavedWithTheGivenFields) {
    ToolService t;
    t.service.run_store()->begin_run("gather", "q", {{"completed", 0}, {"baseline_quantity", 40}, {"last_quantity", 40}});
    for (const int count : {43, 30, 35}) t.cli.reply("get_items", bag(count));
    EXPECT_EQ(t.service.observe_gather_quantity("철광석", {{"actions_completed", 3}}), 3);
    EXPECT_EQ(t.service.observe_gather_quantity("철광석", json::object()), 3);  // spent: never falls
    EXPECT_EQ(t.service.observe_gather_quantity("철광석", json::object()), 8);  // a rise after spending counts
    const json run = t.service.run_store()->run();
    EXPECT_EQ(run["completed"], 8);
    EXPECT_EQ(run["last_quantity"], 35);
    EXPECT_EQ(run["actions_completed"], 3);
    EXPECT_EQ(run["baseline_quantity"], 40);
}

// The counting quest's messages of one batch, as the capture decodes them.
json quest_event(const char* kind, int count, int goal = 10) { return fixtures::gather_event(kind, count, goal); }

TEST(GatherBatch, GoalInsideTheBatchStopsItOnceAndGoalAtItsEndNever) {
    const struct {
        std::string what;
        std::int64_t goal;
        int progress_to;
        bool removed;
        std::size_t stops;
        std::int64_t total;
    } cases[] = {
        {"goal 15: batch 2 stopped at its count 5", 15, 5, false, 1, 15},
        {"goal 20: batch 2 ends by itself at 10", 20, 10, true, 0, 20},
        {"resumed at 17, goal 20: batch 3 stopped at its count 3", 20, 3, false, 1, 20},
    };
    for (const auto& c : cases) {
        ToolService t;
        t.cli.reply("get_activity", activity(true));
        t.cli.reply("get_activity", activity(false));
        t.cli.reply("stop_action", {{"message", "정지"}});
        t.service.run_store()->begin_run("gather", "g", {{"completed", 0}, {"state", "running"}});
        t.capture.queued.push_back(quest_event("gather_started", 0));
        for (int i = 1; i <= c.progress_to; ++i) t.capture.queued.push_back(quest_event("gather_progress", i));
        if (c.removed) t.capture.queued.push_back(quest_event("gather_removed", c.progress_to));
        LifeService::GatherBatch batch;
        batch.node_name = "철 광맥";
        batch.goal = c.goal;
        batch.actions_completed = batch.completed = c.total - c.progress_to;
        GatherReceipt receipt("gather/" + std::to_string(batch.actions_completed), "mining-02", 50.0, true);
        t.service.count_gather_batch(t.capture, receipt, batch);
        EXPECT_EQ(t.cli.starts("stop_action").size(), c.stops) << c.what;
        EXPECT_EQ(batch.actions_completed, c.total) << c.what;
        EXPECT_EQ(batch.completed, c.total) << c.what;
        const json run = t.service.run_store()->run();
        EXPECT_EQ(run["actions_completed"], c.total) << c.what;
        EXPECT_EQ(run["state"], "between_batches") << c.what;
    }
}

TEST(GatherBatch, QuantityGoalStopsTheBatchOnceTheBagShowsIt) {
    ToolService t;
    t.cli.reply("get_activity", activity(true));
    t.cli.reply("get_activity", activity(false));
    t.cli.reply("stop_action", {{"message", "정지"}});
    for (const int count : {41, 45, 46}) t.cli.reply("get_items", bag(count));
    t.service.run_store()->begin_run("gather", "q", {{"completed", 0}, {"baseline_quantity", 40}, {"last_quantity", 40}});
    t.capture.queued.push_back(quest_event("gather_started", 0));
    for (int i = 1; i <= 3; ++i) t.capture.queued.push_back(quest_event("gather_progress", i));
    LifeService::GatherBatch batch;
    batch.node_name = "철 광맥";
    batch.goal = 5;
    batch.output_item = "철광석";
    GatherReceipt receipt("gather/0", "mining-02", 50.0, true);
    t.service.count_gather_batch(t.capture, receipt, batch);
    EXPECT_EQ(t.cli.starts("stop_action").size(), 1u);  // at the reading of 45, count 3 of 10
    EXPECT_EQ(batch.actions_completed, 3);
    EXPECT_EQ(batch.completed, 6);  // the last reading at the batch's end
    const json run = t.service.run_store()->run();
    EXPECT_EQ(run["completed"], 6);
    EXPECT_EQ(run["state"], "between_batches");
    EXPECT_TRUE(t.said("철 광맥 · 철광석 추가 1개/5개 · 행동 0회"));
}

TEST(GatherBatch, NoStartMessageWhileIdleTwiceEndsWithZeroGathers) {
    ToolService t;
    t.cli.reply("get_activity", activity(false));
    t.service.run_store()->begin_run("gather", "g", {{"completed", 0}, {"state", "running"}});
    LifeService::GatherBatch batch;
    batch.node_name = "철 광맥";
    batch.goal = 15;
    batch.actions_completed = batch.completed = 10;
    GatherReceipt receipt("gather/10", "mining-02", 50.0, true);
    const base::MonoTime start = t.clock.monotonic_now();
    t.service.count_gather_batch(t.capture, receipt, batch);
    EXPECT_EQ(batch.actions_completed, 10);
    EXPECT_TRUE(t.said("채집 시작 수신 미확인 · 공식 행동 종료 확인 · 현재 경로 재확인"));
    EXPECT_EQ(t.cli.starts("get_activity").size(), 2u);  // at 3 s and 6 s, never more often
    EXPECT_GE(t.clock.monotonic_now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(t.cli.starts("stop_action").empty());
}

TEST(GatherStart, BadGoalsAreRefusedBeforeAnyCaptureOrInput) {
    ToolService t;
    t.service.run_store()->begin_run("gather", "earlier", {{"completed", 4}, {"state", "running"}});
    const json before = t.service.run_store()->run();
    int captures = 0;
    t.service.set_capture_factory([&](std::uint32_t, StreamFactory, EventSink, StateSink) -> std::shared_ptr<CaptureSource> {
        ++captures;
        return std::make_shared<ReasonCapture>();
    });
    const json row{{"id", "mining-02"}, {"name", "철 광맥"}};
    const GatherNode node = GatherNode::of(row);
    const struct {
        std::string kind;
        std::optional<std::string> item;
        std::string message;
    } cases[] = {
        {"time", std::nullopt, "알 수 없는 채집 종료 조건입니다."},
        {"quantity", std::nullopt, "수량 목표는 정확한 수량 확인 품목명이 필요합니다."},
        {"quantity", std::string("  "), "수량 목표는 정확한 수량 확인 품목명이 필요합니다."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixtures::error_text([&] { t.service.gather(node, life::gather_goal(15, c.kind, c.item)); }), c.message) << c.kind;
    }
    // The life queue's runners reach the same run.
    EXPECT_EQ(fixtures::error_text([&] { t.service.queue_view().gather(node, 15, "time", std::nullopt); }),
              "알 수 없는 채집 종료 조건입니다.");
    EXPECT_EQ(fixtures::error_text([&] { t.service.queue_view().gather(node, std::nullopt, "quantity", std::nullopt); }),
              "수량 목표는 정확한 수량 확인 품목명이 필요합니다.");
    EXPECT_EQ(captures, 0);
    EXPECT_EQ(t.service.run_store()->run(), before);
    EXPECT_TRUE(t.cli.calls().empty());
}

// A selection whose tape fails a number of times with a view doubt, and
// whose recovery finds the link or the plain field as told.
class ScriptedSelection final : public life::GatherSelection {
public:
    int failures = 0;
    std::vector<std::optional<CoordinateRef>> recoveries;
    int tapes = 0, recovered = 0;
    CoordinateRef gather_tape(const GatherNode&) override {
        ++tapes;
        if (failures-- > 0) throw processing_screens::ProcessingViewUncertain("목록 재확인");
        return CoordinateRef("gather.travel#tape", 1);
    }
    std::optional<CoordinateRef> recover_gather_selection(const GatherNode&) override {
        return recovered < static_cast<int>(recoveries.size()) ? recoveries[recovered++] : std::nullopt;
    }
    bool guard_target(const CoordinateRef&) override { return true; }
};

TEST(GatherStart, AFailedTapeRecoversTheLinkOrRunsAgainFromTheField) {
    const GatherNode node{"mining-02", "철 광맥"};
    {
        WindowlessService s;
        ScriptedSelection selection;
        selection.failures = 1;
        selection.recoveries = {CoordinateRef("gather.travel#found", 1)};
        s.service.set_gather_selection(&selection);
        EXPECT_EQ(s.service.gather_tape(node).button_id(), "gather.travel#found");
        EXPECT_EQ(selection.tapes, 1);
        EXPECT_EQ(s.statuses.back(), "채집 선택 단계 재확인 · 작업/완료 횟수 유지 · 목록 재확인");
    }
    {
        WindowlessService s;
        ScriptedSelection selection;
        selection.failures = 2;
        selection.recoveries = {std::nullopt, std::nullopt};  // the plain field both times
        s.service.set_gather_selection(&selection);
        EXPECT_EQ(s.service.gather_tape(node).button_id(), "gather.travel#tape");
        EXPECT_EQ(selection.tapes, 3);
    }
    // Without a selection of its own the service selects through its life
    // port, which ends the job on an item the catalog does not hold so.
    WindowlessService s;
    EXPECT_EQ(fixtures::error_text([&] {
                  s.service.gather_tape(GatherNode{"mining-02", "구리 광맥"});
              }),
              "채집 도감 품목 불일치");
}

}  // namespace
}  // namespace mini_torvek
