// Every task through the operating queue: items added (an identical
// unfinished one reused), run in stored order by the dispatcher on the
// scripted job runner, stopped and run again; the end conditions written into
// the payloads and enforced on the virtual clock; the resets, the settings
// and rules actions and the engine hooks with the queue running.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/fake_jobs/fake_runner.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/job_gates.hpp"
#include "mini_torvek/controller/queue_commands.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

const json IDLE_ACTIVITY = {{"IsDead", false},
                            {"IsInCombat", false},
                            {"IsAutoPlaying", false},
                            {"IsAutoTraveling", false},
                            {"Dungeon", {{"State", "NotInDungeon"}}},
                            {"Mode", {{"MainButtonState", "Compass"}}},
                            {"Performance", {{"IsPlaying", false}}}};

// A latch a job body waits on, deaf to the job's stop.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;  // guards open_
    std::condition_variable changed_;
    bool open_ = false;
};

class OperatingQueueTest : public ::testing::Test {
protected:
    OperatingQueueTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        json commands = json::array();
        for (const char* name : {"get_activity", "stop_action", "get_instruments", "get_music_scores",
                                 "change_instrument", "play_music_score"}) {
            commands.push_back({{"Command", name}});
        }
        commands.push_back({{"Command", "get_currencies"}});
        commands.push_back({{"Command", "execute_gathering"}, {"Note", "Running this command consumes 5 정령의 날개."}});
        tool_.reply("capabilities", {{"commands", commands}});
        fixtures::write_text(dir_ / "data" / "settings" / "state.json",
                             json{{"cli_path", tool_.executable().string()}}.dump());
        UiRouteRuntimeOptions runtime_options;
        runtime_options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        runtime_options.require_prepared = true;
        runtime_options.cache = false;
        runtime_ = std::make_shared<UiRouteRuntime>(runtime_options);
        runtime_->prepare_all(window_, fixtures::TinyCompiler{});
        controller_ = make_controller();
    }

    // A controller on the test's data folder, tool and pool.
    std::unique_ptr<IntegratedController> make_controller() {
        IntegratedOptions o;
        o.web.data_path = dir_ / "data";
        o.web.clock = &clock_;
        o.web.start_tracking = false;
        o.web.coordinate_runtime = runtime_;
        o.web.job_runner = [this](AutomationService& service, std::string_view body, const json& arguments) {
            return runner_.run(service, body, arguments);
        };
        o.identity_status = [] { return json{{"identity", {{"character_id", "char-1"}}}}; };
        o.quest_bridge = [this](IntegratedController& controller, AutomationService& service, const json& row) {
            bridge_calls_.push_back({&controller, &service, row});
            return json{{"state", "complete"}};
        };
        return std::make_unique<IntegratedController>(std::move(o));
    }

    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    bool queue_ended() { return controller_->operation_queue().wait_stopped(fixtures::EVENT_WAIT); }
    json items() { return controller_->operation_queue().snapshot()["items"]; }
    json item_states() {
        json out = json::array();
        for (const json& item : items()) out.push_back({item["state"], item["detail"]});
        return out;
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeRouteWindow window_;
    fixtures::FakeCli tool_{dir_ / "tool"};
    std::shared_ptr<UiRouteRuntime> runtime_;
    fixtures::FakeRunner runner_;
    struct BridgeCall {
        IntegratedController* controller;
        AutomationService* service;
        json row;
    };
    std::vector<BridgeCall> bridge_calls_;  // written by the worker, read after the queue ended
    std::unique_ptr<IntegratedController> controller_;
};

// One game client on this thread's desktop, for the queued commands' window.
class GameOnDesktop {
public:
    GameOnDesktop() {
        desktop_->add_process(4242, "C:\\Games\\MabinogiMobile\\MabinogiMobile.exe");
        open();
    }
    // The game client's window goes, as when the game is closed; open()
    // brings a new one of the same process.
    void close() { desktop_->close_window(window_); }
    void open() {
        if (window_ != 0 && desktop_->is_window(window_)) return;
        platform::WindowDesc window;
        window.pid = 4242;
        window.client = platform::RECT{0, 0, 1920, 1080};
        window.title = "Mabinogi Mobile";
        window.class_name = "UnityWndClass";
        window_ = desktop_->add_window(window);
        desktop_->activate(window_);
    }

private:
    std::shared_ptr<platform::VirtualDesktop> desktop_ = std::make_shared<platform::VirtualDesktop>();
    platform::DesktopScope scope_{desktop_};
    platform::HWND window_ = 0;
};

const json APPLES = {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 5}};

TEST_F(OperatingQueueTest, ItemsAreReusedWhileUnfinishedAndRunInStoredOrder) {
    runner_.returns({{"state", "complete"}});
    ask("operation_add", APPLES);
    ask("operation_add", APPLES);
    ASSERT_EQ(items().size(), 1u) << "an identical unfinished item is reused";
    EXPECT_EQ(items()[0]["title"], "채집");
    EXPECT_EQ(items()[0]["payload"]["_queue_end"], (json{{"mode", "native"}}));
    json second = APPLES;
    second["goal"] = 6;
    ask("operation_add", second);
    ASSERT_EQ(items().size(), 2u);

    EXPECT_EQ(ask("operation_run", {{"x", 1}}), MSG_QUEUE_RUNS_IN_ORDER);
    EXPECT_EQ(ask("operation_run"), (json{{"started", true}}));
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(item_states(), json::parse(R"([["complete","실행 함수의 완료 결과 확인"],["complete","실행 함수의 완료 결과 확인"]])"));
    const auto calls = runner_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments["goal"], 5);
    EXPECT_EQ(calls[1].arguments["goal"], 6);
    EXPECT_EQ(controller_->status(), STATUS_QUEUE_ENDED);

    // Once complete, the same task is a new item; `start` adds and runs it.
    EXPECT_EQ(ask("start", APPLES), (json{{"started", true}}));
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(items().size(), 3u);
    EXPECT_EQ(items()[2]["state"], "complete");
}

// With no game window nothing of the first item could start: it needs
// attention, holds no input record, and the user may remove it so that the
// queue moves on. A started quest item is kept while the quest engine may
// hold its inputs (here nothing tells otherwise).
TEST_F(OperatingQueueTest, AnItemThatCouldNotStartCanBeRemovedAndTheQueueMovesOn) {
    ASSERT_TRUE(ask("operation_add", APPLES).is_object());
    ASSERT_TRUE(ask("operation_add", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 7}}).is_object());
    runner_.raises("마비노기 모바일 클라이언트를 정확히 하나만 실행해 주세요.");
    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    ASSERT_EQ(items()[0]["state"], "attention") << items();
    EXPECT_EQ(items()[1]["state"], "pending");
    const json removed = ask("operation_edit", {{"id", items()[0]["id"]}, {"action", "remove"}});
    ASSERT_TRUE(removed.is_object()) << removed;
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0]["payload"]["goal"], 7);

    json record = controller_->operation_queue().snapshot();
    record["items"].push_back({{"id", "0123456789abcdef0123456789abcdef"},
                               {"title", "배달 의뢰"},
                               {"payload", {{"kind", "arbeit"}, {"mission", {{"quest_id", 1}}}}},
                               {"fingerprint", "x"},
                               {"state", "attention"},
                               {"detail", "퀘스트 중단: preflight_incomplete"},
                               {"progress", json::object()}});
    controller_->operation_queue().save(record);
    EXPECT_EQ(ask("operation_edit", {{"id", "0123456789abcdef0123456789abcdef"}, {"action", "remove"}}),
              "시작한 항목은 입력 기록을 보존하기 위해 삭제할 수 없습니다.");
}

TEST_F(OperatingQueueTest, AStopPausesTheItemAndTheNextRunResumesIt) {
    runner_.waits_for_stop();
    runner_.returns({{"state", "complete"}});
    EXPECT_EQ(ask("stop"), (json{{"cancel_requested", false}})) << "nothing runs: still answered";
    ASSERT_EQ(ask("start", APPLES), (json{{"started", true}}));
    ASSERT_TRUE(runner_.wait_calls(1));
    // Everyone but the dispatcher is refused while the queue owns execution.
    EXPECT_EQ(ask("start", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 9}}), MSG_QUEUE_RUNNING);
    EXPECT_EQ(ask("reset_progress", {{"confirm", true}}), MSG_QUEUE_RUNNING);
    EXPECT_EQ(ask("diagnose", {{"kind", "client"}}), MSG_QUEUE_RUNNING);
    EXPECT_EQ(ask("operation_add", APPLES), MSG_QUEUE_RUNNING);
    EXPECT_EQ(ask("snapshot")["busy"], true);

    EXPECT_EQ(ask("stop"), (json{{"cancel_requested", true}}));
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(item_states(), (json::array({json::array({"paused", fixtures::FAKE_STOP_MESSAGE})})));
    EXPECT_EQ(controller_->status(), STATUS_QUEUE_STOPPED);

    EXPECT_EQ(ask("operation_run"), (json{{"started", true}}));
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(items()[0]["state"], "complete");
    EXPECT_EQ(runner_.calls().size(), 2u);
}

// The page's start and its delta poll carry the operating and the assistant's
// queues whole, and the poll's busy taking in the queue, however little else
// changed since the revisions the page holds.
TEST_F(OperatingQueueTest, ThePagesPollCarriesTheQueuesWhole) {
    const json boot = ask("bootstrap");
    EXPECT_EQ(boot["operation_queue"]["items"], json::array()) << boot["operation_queue"];
    EXPECT_TRUE(boot["ondri_queue"].is_object());
    EXPECT_FALSE(boot.contains("busy"));

    runner_.waits_for_stop();
    runner_.returns({{"state", "complete"}});
    ASSERT_EQ(ask("start", APPLES), (json{{"started", true}}));
    ASSERT_TRUE(runner_.wait_calls(1));
    const json first = ask("snapshot", {{"snapshot_protocol", 1}});
    const json again = ask("snapshot", {{"snapshot_protocol", 1},
                                        {"snapshot_epoch", first["_snapshot_epoch"]},
                                        {"known_sections", first["_section_revisions"]}});
    EXPECT_FALSE(again.contains("job")) << "a counted section the page holds is not sent again";
    EXPECT_EQ(again["busy"], true);
    EXPECT_EQ(again["operation_queue"]["items"].size(), 1u) << again["operation_queue"];
    EXPECT_TRUE(again["ondri_queue"].is_object());
    EXPECT_FALSE(again["_section_revisions"].contains("operation_queue"));

    ask("stop");
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(ask("snapshot")["busy"], false);
}

TEST_F(OperatingQueueTest, ARefusedDispatchStopsTheQueueInAttention) {
    controller_->life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 3}});
    ASSERT_TRUE(ask("operation_add", {{"kind", "life_queue"}}).is_object());
    ask("operation_add", APPLES);
    ASSERT_EQ(items()[0]["payload"]["_queued_definitions"].size(), 1u);
    // The saved life queue changes after the item froze it.
    controller_->life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 4}});
    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(item_states(), (json::array({json::array({"attention", MSG_QUEUED_SOURCE_CHANGED}),
                                           json::array({"pending", "실행 대기"})})));
    EXPECT_TRUE(runner_.calls().empty()) << "nothing behind the refused item ran";
    // Items needing attention keep their order.
    EXPECT_EQ(ask("operation_edit", {{"id", items()[1]["id"]}, {"action", "up"}}),
              "중단된 작업을 먼저 재개해 주세요. 미확정 입력의 순서를 바꾸지 않습니다.");
    EXPECT_EQ(ask("quest_queue_move", {{"id", "x"}}), MSG_QUEST_MOVE_REFUSED);
    EXPECT_EQ(ask("operation_add", {{"kind", "arbeit"}}), MSG_OPERATION_KIND);
}

TEST_F(OperatingQueueTest, FinishAndEndFollowTheRunningItemsCondition) {
    runner_.waits_for_stop();
    json counted = APPLES;
    counted["_queue_end"] = {{"mode", "count"}, {"value", 3}};
    ask("start", counted);
    ASSERT_TRUE(runner_.wait_calls(1));
    EXPECT_EQ(runner_.calls()[0].arguments["goal"], 3) << "the count became the goal";
    const std::string id = items()[0]["id"];
    EXPECT_EQ(ask("operation_finish"), MSG_FINISH_NOT_BOUNDED);
    EXPECT_EQ(ask("operation_end", {{"id", id}, {"end", {{"mode", "count"}, {"value", 2}}}}), MSG_QUEUE_RUNNING)
        << "edits wait for the queue";
    ask("stop");
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(ask("operation_end", {{"id", id}, {"end", {{"mode", "count"}, {"value", 2}}}}), MSG_END_OF_STARTED);
    const json changed = ask("operation_end", {{"id", id}, {"end", {{"mode", "user_stop"}}}});
    ASSERT_TRUE(changed.is_object()) << changed;
    EXPECT_EQ(items()[0]["payload"]["_queue_end"], (json{{"mode", "user_stop"}}));
    EXPECT_EQ(ask("operation_end", {{"id", "nope"}, {"end", {{"mode", "user_stop"}}}}), MSG_QUEUE_NO_ITEM);
    EXPECT_EQ(ask("operation_finish"), MSG_NOTHING_RUNNING);
}

// A seconds condition counts across runs on the virtual clock; the item
// completes only once the game is seen idle twice, and no stop is sent to an
// idle game.
TEST_F(OperatingQueueTest, ASecondsItemEndsAfterItsRemainingTimeAndCompletesOnIdle) {
    auto desktop = std::make_shared<platform::VirtualDesktop>();
    desktop->add_process(4242, "C:\\Games\\MabinogiMobile\\MabinogiMobile.exe");
    platform::WindowDesc window;
    window.pid = 4242;
    window.client = platform::RECT{0, 0, 1920, 1080};
    window.title = "Mabinogi Mobile";
    window.class_name = "UnityWndClass";
    desktop->activate(desktop->add_window(window));
    platform::DesktopScope scope(desktop);

    base::MonoTime second_start{};
    // The jobs' sleeps pass on the test's virtual clock, never in real time.
    // First run: stopped by the user after 40 s.
    runner_.runs([&](AutomationService& service) {
        service.sleep(base::Seconds{40.0});
        service.stop();
        service.check();
    });
    // Second run: works until the condition ends it.
    runner_.runs([&](AutomationService& service) {
        service.attach_window(std::make_shared<ReadOnlyGameWindow>(service.clock()));
        second_start = clock_.monotonic_now();
        for (;;) service.sleep(base::Seconds{1.0});
    });
    tool_.reply("get_activity", IDLE_ACTIVITY);
    json timed = {{"kind", "fishing"}, {"_queue_end", {{"mode", "seconds"}, {"value", 60}}}};
    ask("start", timed);
    ASSERT_TRUE(queue_ended());
    ASSERT_EQ(items()[0]["state"], "paused") << items();
    EXPECT_DOUBLE_EQ(items()[0]["receipts"]["queue-clock"]["elapsed_seconds"].get<double>(), 40.0);

    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    const json item = items()[0];
    ASSERT_EQ(item["state"], "complete") << item;
    const double ran = std::chrono::duration<double>(clock_.monotonic_now() - second_start).count();
    EXPECT_GE(ran, 20.0);
    EXPECT_LT(ran, 25.0) << "20 s of work, then two idle reads a second apart";
    EXPECT_EQ(item["receipts"]["queue-clock"]["end_requested"], true);
    EXPECT_FALSE(item["receipts"].contains("queue-stop")) << "an idle game gets no stop";
    EXPECT_EQ(item["receipts"]["command-owner"], (json{{"character_id", "char-1"}, {"pid", 4242}}));
    EXPECT_TRUE(tool_.starts("stop_action").empty());
}

TEST_F(OperatingQueueTest, AQuestItemReachesTheBridgeWithTheControllerServiceAndRow) {
    const std::string id = controller_->operation_queue().add(
        {{"kind", "arbeit"}, {"mission", {{"quest_id", 7}}}, {"quest_queue_id", "q1"}, {"bag_policy", nullptr}}, "의뢰");
    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    ASSERT_EQ(bridge_calls_.size(), 1u);
    EXPECT_EQ(bridge_calls_[0].controller, controller_.get());
    EXPECT_NE(bridge_calls_[0].service, nullptr);
    EXPECT_EQ(bridge_calls_[0].row["id"], id);
    EXPECT_EQ(bridge_calls_[0].row["payload"]["quest_queue_id"], "q1");
    EXPECT_EQ(items()[0]["state"], "complete");
}

// An operating item of the older quest-queue kind, stored by an earlier
// version, still runs the saved missions; an unconfirmed quest input of
// another mission keeps it from starting.
TEST_F(OperatingQueueTest, AStoredQuestQueueItemRunsOnlyFromItsOwnReceipt) {
    const fixtures::ShippedResourceScope resources;  // the quest catalog resolves saved titles
    const json mission = {{"character_id", "77"}, {"quest_id", 7100002}, {"quest_title", "숲의 소문"}, {"title", "숲의 소문"}};
    for (const char* owner : {"Q1", "Q2"}) {
        SCOPED_TRACE(owner);
        controller_.reset();
        runner_.reset();
        fixtures::write_text(
            dir_ / "data" / "settings" / "state.json",
            json{{"cli_path", tool_.executable().string()},
                 {"quest_queue",
                  {{"schema", 1},
                   {"items", json::array({{{"id", "Q1"}, {"mission", mission}, {"status", "pending"}, {"detail", ""}},
                                          {{"id", "Q2"}, {"mission", mission}, {"status", "pending"}, {"detail", ""}}})},
                   {"running_id", nullptr}}},
                 {"quest_pending", {{"action", "start"}, {"queue_id", owner}, {"character_id", "77"}}}}
                .dump());
        controller_ = make_controller();
        controller_->operation_queue().add({{"kind", "quest_queue"}}, "퀘스트 자동화 큐");
        ask("operation_run");
        ASSERT_TRUE(queue_ended());
        if (std::string(owner) == "Q1") {
            ASSERT_EQ(runner_.calls().size(), 1u);
            EXPECT_EQ(runner_.calls()[0].body, "quest_queue");
        } else {
            EXPECT_TRUE(runner_.calls().empty());
            EXPECT_EQ(item_states(), json::array({json::array({"attention", MSG_PENDING_QUEST_INPUT})}));
        }
    }
}

TEST_F(OperatingQueueTest, CloseFromTheJobsOwnWorkerDoesNotWaitForItself) {
    json answer;
    // A wait for itself would last the whole (long) timeout.
    runner_.runs([&](AutomationService&) { answer = controller_->close(base::Seconds{36'000.0}); });
    ask("start", APPLES);
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(answer["worker_stopped"], false) << "its own worker was still running";
    EXPECT_TRUE(controller_->closed());
}

// Resuming a queued command only observes: what its receipts say decides,
// and nothing under a stored key is sent again.
TEST_F(OperatingQueueTest, ResumedCommandsObserveTheirReceiptsAndSendNothing) {
    GameOnDesktop game;
    tool_.reply("get_activity", IDLE_ACTIVITY);
    const json owner = {{"character_id", "char-1"}, {"pid", 4242}};
    struct Case {
        const char* name;
        json item;
        json receipts;
        std::string detail;
        bool reads_effects;
    };
    const std::vector<Case> cases = {
        {"score left at intent", {{"kind", "music_action"}, {"action", "score"}, {"name", "봄의 노래"}},
         {{"command-owner", owner}, {"score", {{"status", "intent"}, {"attempted", true}}}},
         std::string(UNPROVEN_SCORE_START) + "봄의 노래" + std::string(UNPROVEN_SUFFIX), true},
        {"chat left unknown", {{"kind", "chat"}, {"text", "안녕하세요"}, {"settings", json::object()}},
         {{"command-owner", owner}, {"chat", {{"status", "unknown"}, {"attempted", true}, {"error", "파이프 끊김"}}}},
         std::string(UNPROVEN_CHAT) + "파이프 끊김" + std::string(UNPROVEN_SUFFIX), false},
        {"game restarted", {{"kind", "music_action"}, {"action", "instrument"}, {"name", "류트"}},
         {{"command-owner", {{"character_id", "char-1"}, {"pid", 9999}}}}, std::string(MSG_OWNER_CHANGED), false},
    };
    for (const Case& c : cases) {
        const std::size_t reads_before = tool_.starts("get_activity").size();
        // Each case alone in the queue.
        controller_->operation_queue().save({{"items", json::array()}, {"running_id", nullptr}});
        ASSERT_TRUE(ask("operation_add", c.item).is_object()) << c.name;
        const std::string id = items().back()["id"];
        controller_->operation_queue().receipts(id, c.receipts);
        ask("operation_run");
        ASSERT_TRUE(queue_ended()) << c.name;
        const json item = items().back();
        EXPECT_EQ(item["state"], "attention") << c.name;
        EXPECT_EQ(item["detail"], c.detail) << c.name;
        EXPECT_EQ(item["receipts"], c.receipts) << c.name << ": receipts kept as they were";
        EXPECT_EQ(tool_.starts("get_activity").size() > reads_before, c.reads_effects) << c.name;
    }
    for (const json& call : tool_.starts()) {
        const std::string command = call.value("command", "");
        EXPECT_TRUE(command == "get_activity" || command == "status" || command == "capabilities") << call;
    }
}

// A finish request on a busy game: one stop through the tool, then the idle
// state seen twice a second apart.
TEST_F(OperatingQueueTest, AFinishedUserStopItemStopsTheGameOnceAndCompletesOnIdle) {
    GameOnDesktop game;
    json busy = IDLE_ACTIVITY;
    busy["IsAutoPlaying"] = true;
    busy["Mode"]["MainButtonState"] = "Stop";
    tool_.reply("get_activity", busy);
    tool_.reply("stop_action", {{"ok", true}});
    tool_.reply_after("get_activity", "stop_action", IDLE_ACTIVITY);
    // The job works on the virtual clock until the finish request stops it.
    runner_.runs([&](AutomationService& service) {
        service.attach_window(std::make_shared<ReadOnlyGameWindow>(service.clock()));
        for (;;) service.sleep(base::Seconds{1.0});
    });
    ask("start", {{"kind", "fishing"}, {"_queue_end", {{"mode", "user_stop"}}}});
    ASSERT_TRUE(runner_.wait_calls(1));
    EXPECT_EQ(ask("operation_finish"), (json{{"requested", true}}));
    ASSERT_TRUE(queue_ended());
    const json item = items()[0];
    ASSERT_EQ(item["state"], "complete") << item;
    EXPECT_EQ(item["receipts"]["queue-stop"]["status"], "returned");
    EXPECT_EQ(item["receipts"]["queue-stop"]["before"], busy);
    ASSERT_EQ(tool_.starts("stop_action").size(), 1u);
    const double stopped_at = tool_.starts("stop_action")[0]["time"];
    int idle_reads = 0;
    for (const json& call : tool_.starts("get_activity")) idle_reads += call["time"].get<double>() > stopped_at;
    EXPECT_EQ(idle_reads, 2);
}

// A finish that comes before the job bound itself to the game (the user
// pressed it as the item started): the item still ends on the idle game,
// owned by the game's process.
TEST_F(OperatingQueueTest, AFinishBeforeTheJobBoundToTheGameCompletesOnIdle) {
    GameOnDesktop game;
    tool_.reply("get_activity", IDLE_ACTIVITY);
    Gate started, finish_seen;
    runner_.runs([&](AutomationService& service) {
        started.open();
        finish_seen.wait();
        service.check();  // the first check of a job's preparation
        service.attach_window(std::make_shared<ReadOnlyGameWindow>(service.clock()));
        ADD_FAILURE() << "the job went on past the finish";
    });
    ask("start", {{"kind", "fishing"}, {"_queue_end", {{"mode", "user_stop"}}}});
    started.wait();
    EXPECT_EQ(ask("operation_finish"), (json{{"requested", true}}));
    finish_seen.open();
    ASSERT_TRUE(queue_ended());
    const json item = items()[0];
    ASSERT_EQ(item["state"], "complete") << item;
    EXPECT_EQ(item["receipts"]["command-owner"], (json{{"character_id", "char-1"}, {"pid", 4242}}));
    EXPECT_TRUE(tool_.starts("stop_action").empty());
}

// A saved music queue of three rows whose first two settled before the
// process ended: the run goes on with the third row's instrument, and every
// acting command goes out once.
TEST_F(OperatingQueueTest, AMusicQueueResumesAfterItsLastSettledRow) {
    GameOnDesktop game;
    const json plain = {{"Name", "류트"}, {"IsEquipped", false}};
    json equipped = plain;
    equipped["IsEquipped"] = true;
    tool_.reply("get_instruments", json::array({plain}));
    tool_.reply_after("get_instruments", "change_instrument", json::array({equipped}));
    tool_.reply("get_music_scores", json::array({{{"DisplayTitle", "셋째 곡"}}}));
    tool_.reply("change_instrument", {{"ok", true}});
    tool_.reply("play_music_score", {{"ok", true}});
    tool_.reply("get_activity", IDLE_ACTIVITY);
    json playing = IDLE_ACTIVITY;
    playing["Performance"] = {{"IsPlaying", true}, {"MusicTitle", "셋째 곡"}, {"IsLoop", false}};
    tool_.reply_after("get_activity", "play_music_score", playing);
    tool_.reply_after("get_activity", "play_music_score", IDLE_ACTIVITY);
    for (const char* title : {"첫째 곡", "둘째 곡", "셋째 곡"}) controller_->music_queue().add(title, "류트");
    ASSERT_TRUE(ask("operation_add", {{"kind", "music_queue"}}).is_object());
    const json rows = items()[0]["payload"]["_queued_definitions"];
    ASSERT_EQ(rows.size(), 3u);
    json receipts = {{"command-owner", {{"character_id", "char-1"}, {"pid", 4242}}}};
    for (int i = 0; i < 2; ++i) {
        for (const char* part : {"/instrument", "/score"}) {
            receipts[rows[i]["id"].get<std::string>() + part] = {{"status", "complete"}, {"attempted", true}};
        }
    }
    controller_->operation_queue().receipts(items()[0]["id"], receipts);

    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    const json item = items()[0];
    ASSERT_EQ(item["state"], "complete") << item;
    const std::string third = rows[2]["id"];
    EXPECT_EQ(item["receipts"][third + "/instrument"]["status"], "complete");
    EXPECT_EQ(item["receipts"][third + "/score"]["effect"],
              (json{{"score", "셋째 곡"}, {"started", true}, {"IsPlaying", false}}));
    const auto instrument_sends = tool_.starts("change_instrument");
    const auto score_sends = tool_.starts("play_music_score");
    ASSERT_EQ(instrument_sends.size(), 1u);
    ASSERT_EQ(score_sends.size(), 1u);
    EXPECT_EQ(instrument_sends[0]["argument"], (json{{"name", "류트"}}));
    EXPECT_EQ(score_sends[0]["argument"], (json{{"title", "셋째 곡"}}));
    const json music = controller_->music_queue().snapshot();
    ASSERT_EQ(music["items"].size(), 3u);
    for (const json& row : music["items"]) EXPECT_EQ(row["status"], "complete") << row;
}

// The program ends while a score plays: the state file keeps the item as
// running with its receipts. The next program on the same state file finds
// it paused, runs it again, only observes, and sends the score nothing more.
TEST_F(OperatingQueueTest, ARestartedProgramResumesTheItemWithoutSendingAgain) {
    GameOnDesktop game;
    tool_.reply("get_activity", IDLE_ACTIVITY);
    tool_.reply("get_music_scores", json::array({{{"DisplayTitle", "봄의 노래"}}}));
    tool_.reply("play_music_score", {{"ok", true}});
    json playing = IDLE_ACTIVITY;
    playing["Performance"] = {{"IsPlaying", true}, {"MusicTitle", "봄의 노래"}, {"IsLoop", false}};
    tool_.reply_after("get_activity", "play_music_score", playing);
    ask("music_action", {{"kind", "score"}, {"name", "봄의 노래"}});
    ASSERT_TRUE(fixtures::eventually([&] {
        const json receipts = items()[0]["receipts"];
        return receipts.is_object() && receipts.contains("score") && receipts["score"].value("started", false) == true;
    })) << items();
    const auto state_file = dir_ / "data" / "settings" / "state.json";
    const std::string left_behind = fixtures::read_text(state_file);
    ASSERT_EQ(json::parse(left_behind)["operation_queue_v2"]["items"][0]["state"], "running");
    controller_.reset();
    // As the ended process left it, with the song over meanwhile.
    fixtures::write_text(state_file, left_behind);
    tool_.reply_after("get_activity", "play_music_score", IDLE_ACTIVITY);

    controller_ = make_controller();
    EXPECT_EQ(items()[0]["state"], "paused");
    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    const json item = items()[0];
    EXPECT_EQ(item["state"], "complete") << item;
    EXPECT_EQ(item["receipts"]["score"]["effect"], (json{{"score", "봄의 노래"}, {"started", true}, {"IsPlaying", false}}));
    EXPECT_EQ(tool_.starts("play_music_score").size(), 1u);
}

// A queued quick gathering runs the quick-action service: its checks of the
// tool first, then the launch handed to the item's receipt once, and the
// item completes on the activity the game shows afterwards.
TEST_F(OperatingQueueTest, AQueuedQuickGatheringIsLaunchedOnceThroughItsReceipt) {
    GameOnDesktop game;
    tool_.reply("get_currencies", json::array({{{"DisplayName", "정령의 날개"}, {"Amount", 20}}}));
    tool_.reply("execute_gathering", {{"ok", true}});
    tool_.reply("get_activity", IDLE_ACTIVITY);
    json gathering = IDLE_ACTIVITY;
    gathering["IsAutoPlaying"] = true;
    gathering["Mode"]["MainButtonState"] = "Stop";
    tool_.reply_after("get_activity", "execute_gathering", gathering);
    tool_.reply_after("get_activity", "execute_gathering", IDLE_ACTIVITY);
    // A quick gathering runs until the game ends it or its bound does.
    const json added = ask("operation_add", {{"kind", "quick"}, {"action", "gather"}, {"name", "사과"},
                                             {"_queue_end", {{"mode", "seconds"}, {"value", 600}}}});
    ASSERT_TRUE(added.is_object()) << added;
    ask("operation_run");
    ASSERT_TRUE(queue_ended());
    const json item = items()[0];
    ASSERT_EQ(item["state"], "complete") << item;
    EXPECT_EQ(item["receipts"]["quick"]["effect"],
              (json{{"activity_started", true}, {"idle_confirmed", true}, {"name", "사과"}}));
    ASSERT_EQ(tool_.starts("execute_gathering").size(), 1u);
    EXPECT_EQ(tool_.starts("execute_gathering")[0]["argument"], (json{{"displayName", "사과"}}));
    // The wing balance was read before the launch.
    EXPECT_LT(tool_.starts("get_currencies")[0]["time"].get<double>(),
              tool_.starts("execute_gathering")[0]["time"].get<double>());
}

TEST_F(OperatingQueueTest, AddedItemsAreTitledAndCheckedForTheirKind) {
    struct Case {
        const char* name;
        json payload;
        json expected;  // the title, or the refusal
    };
    const json alby = {{"name", "알비"}};
    const std::string long_text = "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하";
    const std::vector<Case> cases = {
        {"dungeon", {{"kind", "dungeon"}, {"module", "dungeon"}, {"destination", alby}, {"repetitions", 3}},
         "던전 반복 · 알비 · 3회"},
        {"dungeon until stopped",
         {{"kind", "dungeon"}, {"module", "abyss"}, {"destination", {{"name", "허상의 정박지"}}}, {"mode", "until_stopped"},
          {"_queue_end", {{"mode", "user_stop"}}}},
         "던전 반복 · 허상의 정박지 · 사용자 중지까지"},
        {"a mode its kind does not have",
         {{"kind", "dungeon"}, {"module", "dungeon"}, {"destination", alby}, {"mode", "until_stopped"},
          {"_queue_end", {{"mode", "user_stop"}}}},
         "선택한 던전 종류의 종료 조건이 아닙니다."},
        {"instrument", {{"kind", "music_action"}, {"action", "instrument"}, {"name", "류트"}}, "악기/악보 · 류트"},
        {"collect", {{"kind", "quick"}, {"action", "collect"}, {"group", "furnace"}}, "커넥터 퀵 · furnace"},
        {"chat", {{"kind", "chat"}, {"text", long_text}}, "멘트 전송 · " + long_text.substr(0, 40 * 3)},
        {"nightmare drill", {{"kind", "nightmare_drill"}}, "나이트메어 드릴"},
        {"unknown kind", {{"kind", "dance"}}, MSG_OPERATION_KIND},
        {"unbounded without an end", {{"kind", "fishing"}}, MSG_END_UNBOUNDED},
    };
    for (const Case& c : cases) {
        const json answer = ask("operation_add", c.payload);
        if (answer.is_string()) {
            EXPECT_EQ(answer, c.expected) << c.name;
        } else {
            EXPECT_EQ(items().back()["title"], c.expected) << c.name;
        }
    }
    // A life queue with an endless inner task needs a time or user end.
    controller_->life_queue().add({{"kind", "gather"}, {"node_id", "apple-tree"}, {"mode", "infinite"}});
    EXPECT_EQ(ask("operation_add", {{"kind", "life_queue"}}), MSG_LIFE_QUEUE_INFINITE);
    EXPECT_TRUE(ask("operation_add", {{"kind", "life_queue"}, {"_queue_end", {{"mode", "seconds"}, {"value", 60}}}})
                    .is_object());
    // The bag-recovery policy names a bag-cleanup rule, or none.
    EXPECT_EQ(ask("operation_recovery", {{"id", "no-such-rule"}}), MSG_BAG_POLICY_PICK);
    EXPECT_EQ(ask("operation_recovery")["bag_policy"], nullptr);
    EXPECT_EQ(ask("operation_status")["active"], false);
}

// Each kind's start checks run when the item is added, with their own
// messages, so that bad input never waits in the queue for its turn.
TEST_F(OperatingQueueTest, AnItemIsRefusedOnAddAsItsStartWouldRefuseIt) {
    struct Case {
        const char* name;
        json payload;
        std::string refusal;  // empty: added
    };
    const json alby = {{"name", "알비"}};
    const std::string goal = "작업 목표는 1~999,999 정수로 입력해 주세요.";
    const std::vector<Case> cases = {
        {"gathering without a goal", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", nullptr}}, goal},
        {"gathering with a negative goal", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", -5}}, goal},
        {"gathering of no node", {{"kind", "gather"}, {"node_id", "moon-rock"}, {"goal", 5}}, "채집 품목을 목록에서 선택해 주세요."},
        {"gathering", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 5}}, ""},
        {"processing of no recipe", {{"kind", "processing"}, {"recipe_id", "moon-bread"}, {"goal_kind", "runs"}, {"goal", 3}},
         "가공 품목을 목록에서 선택해 주세요."},
        {"dungeon run of no kind", {{"kind", "dungeon"}, {"module", "moon"}, {"destination", alby}}, std::string(MSG_DUNGEON_KIND)},
        {"dungeon run of no times",
         {{"kind", "dungeon"}, {"module", "dungeon"}, {"destination", alby}, {"repetitions", 0}},
         "반복 횟수" + std::string(MSG_INT_RANGE)},
        {"dungeon run", {{"kind", "dungeon"}, {"module", "dungeon"}, {"destination", alby}, {"repetitions", 2}}, ""},
        {"fishing with a setting",
         {{"kind", "fishing"}, {"spot", "fishing-01"}, {"_queue_end", {{"mode", "user_stop"}}}},
         std::string(MSG_FISHING_EXTRA)},
        {"life queue with nothing in it", {{"kind", "life_queue"}, {"_queue_end", {{"mode", "user_stop"}}}},
         std::string(MSG_LIFE_NOTHING_TO_RUN)},
    };
    for (const Case& c : cases) {
        const std::size_t before = items().size();
        const json answer = ask("operation_add", c.payload);
        if (c.refusal.empty()) {
            EXPECT_TRUE(answer.is_object()) << c.name << ": " << answer;
            EXPECT_EQ(items().size(), before + 1) << c.name;
        } else {
            EXPECT_EQ(answer, c.refusal) << c.name;
            EXPECT_EQ(items().size(), before) << c.name << ": nothing stored";
        }
    }
}

TEST_F(OperatingQueueTest, QueuedCommandsAnswerQueuedNotSentAndAddOneItemEach) {
    struct Case {
        const char* name;
        const char* action;
        json payload;
        json expected;  // the queued item's payload, or the refusal
    };
    const json only = {{"_queue_only", true}};
    const auto with = [&only](json payload) {
        payload.update(only);
        return payload;
    };
    const std::vector<Case> cases = {
        {"gather not in the quick list", "quick_dispatch", with({{"kind", "gather"}, {"name", "사과"}}), MSG_QUICK_PICK},
        {"fishing of a land node", "quick_dispatch", with({{"kind", "fishing"}, {"node_id", "apple-tree"}}),
         MSG_FISHING_PICK},
        {"fishing of no node", "quick_dispatch", with({{"kind", "fishing"}, {"node_id", "fishing-99"}}), MSG_FISHING_PICK},
        {"collect of no facility", "quick_dispatch", with({{"kind", "collect"}, {"group", "moon"}}), MSG_FACILITY_PICK},
        {"another kind", "quick_dispatch", with({{"kind", "dance"}, {"group", "wood"}}), MSG_FACILITY_PICK},
        {"fishing", "quick_dispatch",
         with({{"kind", "fishing"}, {"node_id", "fishing-01"}, {"_queue_end", {{"mode", "user_stop"}}}}),
         {{"kind", "quick"}, {"action", "fishing"}, {"node_id", "fishing-01"}}},
        {"collect", "quick_dispatch", with({{"kind", "collect"}, {"group", "wood"}}),
         {{"kind", "quick"}, {"action", "collect"}, {"group", "wood"}}},
        {"chat unconfirmed", "chat_send", with({{"text", "안녕"}}), MSG_CHAT_CONFIRM},
        {"chat with both", "chat_send", with({{"confirm", true}, {"text", "안녕"}, {"quick_id", "q1"}}),
         MSG_CHAT_ONE_SOURCE},
        {"chat with neither", "chat_send", with({{"confirm", true}}), MSG_CHAT_ONE_SOURCE},
        {"quick text changed", "chat_send",
         with({{"confirm", true}, {"quick_id", "q1"}, {"expected_text", "안녕"}}), MSG_CHAT_QUICK_CHANGED},
        {"no such quick message", "chat_send",
         with({{"confirm", true}, {"quick_id", "q9"}, {"expected_text", "안녕하세요."}}), MSG_CHAT_QUICK_CHANGED},
        {"quick message", "chat_send", with({{"confirm", true}, {"quick_id", "q1"}, {"expected_text", "안녕하세요."}}),
         {{"kind", "chat"}, {"text", "안녕하세요."}}},
        {"direct line", "chat_send", with({{"confirm", true}, {"text", "  <b>모두</b> 안녕  "}}),
         {{"kind", "chat"}, {"text", "<b>모두</b> 안녕"}}},
    };
    for (const Case& c : cases) {
        const std::size_t before = items().size();
        const json answer = ask(c.action, c.payload);
        if (c.expected.is_string()) {
            EXPECT_EQ(answer, c.expected) << c.name;
            EXPECT_EQ(items().size(), before) << c.name;
            continue;
        }
        ASSERT_TRUE(answer.is_object()) << c.name << ": " << answer;
        EXPECT_EQ(answer["queued"], true) << c.name;
        EXPECT_EQ(answer["accepted"], false) << c.name;
        EXPECT_EQ(answer["sent"], false) << c.name;
        EXPECT_EQ(answer["message"], MSG_QUEUED) << c.name;
        ASSERT_EQ(items().size(), before + 1) << c.name;
        json payload = items().back()["payload"];
        payload.erase("_queue_end");
        payload.erase("settings");
        EXPECT_EQ(payload, c.expected) << c.name;
    }
    EXPECT_EQ(items().back()["payload"]["settings"]["quick_messages"][0]["id"], "q1") << "the chat settings travel along";
    EXPECT_EQ(tool_.starts("write_chat").size(), 0u) << "nothing was sent";
}

TEST(QueueCommands, AnUnknownKindFailsBeforeAnythingIsRead) {
    struct NoHost final : CommandHost {
        OperationQueue& execution_queue() override { throw std::logic_error("read"); }
        json identity_status() override { throw std::logic_error("read"); }
        Connector& command_tool() override { throw std::logic_error("read"); }
        MusicQueue& command_music_queue() override { throw std::logic_error("read"); }
        void chat_event(const json&) override {}
        void quick(AutomationService&, const json&, const QuickDispatch&) override {}
    } host;
    AutomationService service;
    try {
        run_command(host, service, {{"id", "a"}, {"payload", {{"kind", "dance"}}}});
        ADD_FAILURE() << "ran";
    } catch (const MiniError& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_UNSUPPORTED_COMMAND);
    }
}

// One queued command item run directly on a host over a real store, queue,
// tool and game window, so that a test can change the world between the
// run's construction (its owner check) and its send.
class CommandRunTest : public ::testing::Test, public CommandHost {
public:
    CommandRunTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "write_chat"}}, {{"Command", "get_activity"}}})}});
        fresh_service();
    }

    // A job service on the game window as it is now.
    void fresh_service() {
        service_ = std::make_unique<AutomationService>();
        service_->attach_window(std::make_shared<ReadOnlyGameWindow>(clock_));
    }

    OperationQueue& execution_queue() override { return queue_; }
    json identity_status() override { return {{"identity", {{"character_id", character_}}}}; }
    Connector& command_tool() override { return connector_; }
    MusicQueue& command_music_queue() override { return music_; }
    void chat_event(const json&) override {}
    // A quick action that returns without launching anything.
    void quick(AutomationService&, const json&, const QuickDispatch&) override {}

    // The stored row of a new item of `payload`.
    json row(const json& payload) {
        queue_.add(payload, "item");
        return queue_.snapshot()["items"].back();
    }
    json stored_receipts() { return queue_.snapshot()["items"].back().value("receipts", json()); }
    // Every later save of the state fails (its temporary file cannot be made).
    void fail_saves() { std::filesystem::create_directories(dir_ / "settings" / "state.tmp"); }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    GameOnDesktop game_;
    fixtures::FakeCli tool_{dir_ / "tool"};
    Store store_{dir_ / "settings" / "state.json", dir_ / "logs"};
    OperationQueue queue_{store_};
    MusicQueue music_{store_};
    Connector connector_{tool_.executable(), ConnectorOptions{&clock_}};
    std::unique_ptr<AutomationService> service_;
    std::string character_ = "char-1";
};

const json CHAT = {{"kind", "chat"}, {"text", "안녕하세요"}, {"settings", {{"skip_confirmation", false}}}};

// What fails before the chat line's intent is stored ends the item with
// its own message, leaves no receipt under the command's key and never
// reads as an unknown send; only a send whose intent is durable may.
TEST_F(CommandRunTest, AChatFailureBeforeItsIntentIsStoredEndsWithItsOwnMessage) {
    struct Case {
        const char* name;
        std::function<void(CommandRunTest&)> between;  // after the owner was stored, before the send
        std::string message;                            // empty: the save's own failure, whatever its text
    };
    const std::vector<Case> cases = {
        {"game window closed", [](CommandRunTest& t) { t.game_.close(); }, std::string(MSG_GAME_WINDOW_CLOSED)},
        {"another character", [](CommandRunTest& t) { t.character_ = "char-2"; }, std::string(MSG_OWNER_CHANGED)},
        {"intent not saved", [](CommandRunTest& t) { t.fail_saves(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue_.save({{"items", json::array()}, {"running_id", nullptr}});
        game_.open();
        fresh_service();
        character_ = "char-1";
        const json item = row(CHAT);
        CommandRun run(*this, *service_, item);
        c.between(*this);
        std::string message;
        try {
            run.chat(item["payload"], "chat");
            ADD_FAILURE() << "completed";
        } catch (const std::exception& ex) {
            message = ex.what();
        }
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(message.find(CHAT_REASON_UNKNOWN), std::string::npos) << message;
        EXPECT_EQ(message.find(UNPROVEN_SUFFIX), std::string::npos) << message;
        EXPECT_FALSE(run.receipts().contains("chat")) << run.receipts();
        for (const auto& [key, value] : run.receipts().items()) EXPECT_FALSE(value.is_null()) << key;
        std::filesystem::remove_all(dir_ / "settings" / "state.tmp");
        EXPECT_FALSE(stored_receipts().contains("chat"));
    }
    EXPECT_EQ(tool_.starts("write_chat").size(), 0u) << "nothing was sent";

    // A send that returns without its acknowledgement is kept, and only then
    // the item ends unproven with the game's reason.
    queue_.save({{"items", json::array()}, {"running_id", nullptr}});
    tool_.reply("write_chat", {{"error", "채팅 금지 상태"}});
    const json item = row(CHAT);
    CommandRun run(*this, *service_, item);
    try {
        run.chat(item["payload"], "chat");
        ADD_FAILURE() << "completed";
    } catch (const MiniError& ex) {
        EXPECT_NE(std::string(ex.what()).find(std::string(UNPROVEN_CHAT)), std::string::npos) << ex.what();
        EXPECT_NE(std::string(ex.what()).find(std::string(UNPROVEN_SUFFIX)), std::string::npos) << ex.what();
    }
    EXPECT_EQ(stored_receipts()["chat"]["status"], "returned");
    EXPECT_EQ(tool_.starts("write_chat").size(), 1u);
}

// A quick action that ends without handing its launch to the durable
// dispatcher has no receipt to read: it ends with its own message.
TEST_F(CommandRunTest, AQuickActionThatNeverLaunchedEndsWithoutAReceipt) {
    const json item = row({{"kind", "quick"}, {"action", "gather"}, {"name", "거미줄"}});
    try {
        run_command(*this, *service_, item);
        ADD_FAILURE() << "completed";
    } catch (const MiniError& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_QUICK_NOT_SENT);
    }
    EXPECT_FALSE(stored_receipts().contains("quick"));
    EXPECT_EQ(tool_.starts("execute_gathering").size(), 0u);
}

TEST(QueueEndConfigure, EachKindGetsItsConditionOrTheRefusal) {
    struct Case {
        const char* name;
        json payload;
        json choice;
        json expected;  // the changed members, or the refusal text
    };
    const json count5 = {{"mode", "count"}, {"value", 5}};
    const std::vector<Case> cases = {
        {"fishing native", {{"kind", "fishing"}}, nullptr, MSG_END_UNBOUNDED},
        {"fishing count 30", {{"kind", "fishing"}}, {{"mode", "count"}, {"value", 30}}, {{"_fishing_goal", 30}}},
        {"free infinite dungeon count 5", {{"kind", "dungeon"}, {"mode", "free_infinite"}}, count5,
         {{"mode", "free_count"}, {"repetitions", 5}}},
        {"until stopped dungeon native", {{"kind", "dungeon"}, {"mode", "until_stopped"}}, nullptr, MSG_END_UNBOUNDED},
        {"gather count", {{"kind", "gather"}, {"mode", "infinite"}}, count5,
         {{"mode", "actions"}, {"goal", 5}, {"output_item", ""}}},
        {"processing without goal kind", {{"kind", "processing"}}, nullptr, MSG_END_UNBOUNDED},
        {"processing count", {{"kind", "processing"}}, count5, {{"goal_kind", "runs"}, {"goal", 5}}},
        {"repeating life queue count", {{"kind", "life_queue"}, {"repeat", true}}, count5,
         {{"repeat", true}, {"_max_passes", 5}}},
        {"count 0", {{"kind", "fishing"}}, {{"mode", "count"}, {"value", 0}}, MSG_END_VALUE},
        {"seconds 86,400", {{"kind", "fishing"}}, {{"mode", "seconds"}, {"value", 86'400}}, json::object()},
        {"seconds 86,401", {{"kind", "fishing"}}, {{"mode", "seconds"}, {"value", 86'401}}, MSG_END_VALUE},
        {"seconds 2.5", {{"kind", "fishing"}}, {{"mode", "seconds"}, {"value", 2.5}}, MSG_END_VALUE},
        {"count true", {{"kind", "fishing"}}, {{"mode", "count"}, {"value", true}}, MSG_END_VALUE},
        {"user stop needs no value", {{"kind", "fishing"}}, {{"mode", "user_stop"}}, json::object()},
        {"unknown mode", {{"kind", "gather"}}, {{"mode", "forever"}}, MSG_END_MODE},
        {"quick count 1", {{"kind", "quick"}, {"action", "collect"}}, {{"mode", "count"}, {"value", 1}},
         MSG_END_COUNT_UNSUPPORTED},
        {"quick gather native", {{"kind", "quick"}, {"action", "gather"}}, nullptr, MSG_END_UNBOUNDED},
        {"chat count 1", {{"kind", "chat"}}, {{"mode", "count"}, {"value", 1}}, json::object()},
        {"chat count 2", {{"kind", "chat"}}, {{"mode", "count"}, {"value", 2}}, MSG_END_COUNT_UNSUPPORTED},
        {"nightmare drill native", {{"kind", "nightmare_drill"}}, nullptr, json::object()},
        {"nightmare drill seconds", {{"kind", "nightmare_drill"}}, {{"mode", "seconds"}, {"value", 5}}, MSG_END_NIGHTMARE},
        {"stored nightmare drill", {{"kind", "nightmare_drill"}, {"_queue_end", {{"mode", "native"}}}}, nullptr,
         MSG_END_NIGHTMARE},
    };
    for (const Case& c : cases) {
        try {
            const json out = configure_queue_end(c.payload, c.choice);
            ASSERT_TRUE(c.expected.is_object()) << c.name << " was accepted: " << out;
            json expected = c.payload;
            for (auto it = c.expected.begin(); it != c.expected.end(); ++it) expected[it.key()] = it.value();
            expected["_queue_end"] = c.payload.value("kind", "") == "nightmare_drill"
                                         ? json{{"mode", "native"}}
                                         : (c.choice.is_null() ? json{{"mode", "native"}} : c.choice);
            EXPECT_EQ(out, expected) << c.name;
        } catch (const MiniError& ex) {
            EXPECT_EQ(json(ex.what()), c.expected) << c.name;
        }
    }
    // A gather item once counted keeps its finite goal when set back to native.
    const json counted = configure_queue_end({{"kind", "gather"}, {"mode", "infinite"}}, {{"mode", "count"}, {"value", 20}});
    const json native = configure_queue_end(counted, nullptr);
    EXPECT_EQ(native["mode"], "actions");
    EXPECT_EQ(native["goal"], 20);
}

TEST_F(OperatingQueueTest, ResetsAndHooksWaitForTheJob) {
    Gate gate;
    runner_.runs([&](AutomationService&) { gate.wait(); });
    ask("start", APPLES);
    ASSERT_TRUE(runner_.wait_calls(1));
    // A full reset while busy is deferred, and asked twice it logs once.
    EXPECT_EQ(ask("reset_task", {{"confirm", true}}), (json{{"reset", false}, {"reset_pending", true}}));
    EXPECT_EQ(ask("reset_task", {{"confirm", true}}), (json{{"reset", false}, {"reset_pending", true}}));
    EXPECT_EQ(ask("reset_task", json::object()), MSG_TASK_RESET_CONFIRM);
    // The update hook stops the queue and the job, but is not ready while the worker lives.
    EXPECT_EQ(controller_->engine_stop_reset(), (json{{"ready", false}, {"message", MSG_WAITING_FOR_JOB_END}}));
    gate.open();
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(controller_->engine_reset_status(), (json{{"ready", true}, {"reset", true}}));
    const Page page = controller_->store().read_logs("", 0, 200, "basic");
    int requested = 0;
    for (const auto& row : page.rows) requested += json(row).value("message", "") == LOG_TASK_RESET_REQUESTED;
    EXPECT_EQ(requested, 1);
    EXPECT_FALSE(controller_->coordinate_runtime().prepared_ready()) << "the pool is dropped for the update";
    EXPECT_EQ(controller_->engine_finish_update(), (json{{"ready", true}, {"restarted", false}}));
    // Admitted again, but the coordinate gate refuses until the aspect check.
    ask("start", {{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 7}});
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(items().back()["state"], "attention");
    EXPECT_EQ(runner_.calls().size(), 1u);

    EXPECT_EQ(ask("reset_progress", {{"confirm", true}}), (json{{"reset", true}, {"receipts_preserved", true}}));
    EXPECT_EQ(ask("reset_progress"), MSG_PROGRESS_RESET_CONFIRM);
}

TEST_F(OperatingQueueTest, SettingsSaveChecksEachPreferenceInOrder) {
    struct Case {
        const char* name;
        json payload;
        json expected;  // refusal text, or null: saved
    };
    const std::vector<Case> cases = {
        {"stella 4", {{"settings", {{"popup", {{"stella_choice", 4}}}}}}, MSG_PREF_STELLA},
        {"stella 3", {{"settings", {{"popup", {{"stella_choice", 3}}}}}}, nullptr},
        {"interval true", {{"settings", {{"input", {{"coordinate_interval_seconds", true}}}}}}, MSG_PREF_COORDINATE_INTERVAL},
        {"interval 0.1", {{"settings", {{"input", {{"coordinate_interval_seconds", 0.1}}}}}}, nullptr},
        {"input not an object", {{"settings", {{"input", 3}}}}, MSG_PREF_INPUT},
        {"first refusal in order", {{"settings", {{"popup", {{"stella_choice", 9}}}, {"input", {{"resume_delay_seconds", -1}}}}}},
         MSG_PREF_RESUME_DELAY},
        {"pins too long", {{"settings", {{"inventory", {{"pins", {std::string(201, 'a')}}}}}}}, MSG_PREF_PINS},
        {"max count 99", {{"settings", {{"history", {{"max_count", 99}}}}}}, MSG_BAD_MAX_COUNT},
        {"repeat interval 2..1", {{"repeat_interval", {{"minimum", 2}, {"maximum", 1}}}}, MSG_REPEAT_RANGE},
        {"repeat interval not an object", {{"repeat_interval", 5}}, MSG_REPEAT_FORMAT},
        {"repeat not an object", {{"settings", {{"repeat", 5}}}}, MSG_REPEAT_SETTING},
        {"repeat interval 0..0", {{"repeat_interval", {{"minimum", 0}, {"maximum", 0}}}}, nullptr},
    };
    for (const Case& c : cases) {
        const json before = controller_->store().snapshot();
        const json answer = ask("settings_save", c.payload);
        if (c.expected.is_null()) {
            EXPECT_TRUE(answer.is_object()) << c.name << answer;
        } else {
            EXPECT_EQ(answer, c.expected) << c.name;
            EXPECT_EQ(controller_->store().snapshot(), before) << c.name << ": nothing saved";
        }
    }
    const json state = controller_->store().snapshot();
    EXPECT_EQ(state["repeat_interval"], (json{{"minimum", 0.0}, {"maximum", 0.0}}));
    EXPECT_EQ(state["ui_settings"]["repeat"], state["repeat_interval"]) << "stored twice";
    ask("settings_save", {{"settings", {{"inventory", {{"pins", {"가", "나"}}}}}}});
    ask("settings_save", {{"settings", {{"inventory", {{"pins", {"다"}}}}}}});
    EXPECT_EQ(controller_->store().snapshot()["ui_settings"]["inventory"]["pins"], json::array({"다"}));
}

TEST_F(OperatingQueueTest, ARulesImportWhileBusyWaitsForTheFirstPollAfterTheJob) {
    Gate gate;
    runner_.runs([&](AutomationService&) { gate.wait(); });
    EXPECT_EQ(ask("rules_import", {{"document", 5}}), MSG_RULES_DOCUMENT);
    ask("start", APPLES);
    ASSERT_TRUE(runner_.wait_calls(1));
    const json document = {{"schema", 1}, {"revision", "user-7"}, {"values", json::object()}};
    const json pending = ask("rules_import", {{"document", document}});
    ASSERT_TRUE(pending.is_object()) << pending;
    EXPECT_EQ(pending["pending"], true);
    EXPECT_EQ(pending["changed"], false);
    EXPECT_EQ(pending["pending_revision"], "user-7");
    gate.open();
    ASSERT_TRUE(queue_ended());
    const json section = ask("snapshot")["execution_rules"];
    EXPECT_EQ(section["revision"], "user-7") << section;
    EXPECT_EQ(section["pending"], false);
}

}  // namespace
}  // namespace mini_torvek
