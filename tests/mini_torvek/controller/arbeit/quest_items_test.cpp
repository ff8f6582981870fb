// Quest items of the operating queue through the program's own controller
// and its bridge, on the shared live quest session (the game on the virtual
// desktop, the fake game tool, a copy of the shipped data): the run advances
// once a second on the virtual clock and completes on the same occurrence,
// stop, reset, close and an update reach the running session before the
// job's own cancel event, a user's input ends the item needing attention, the
// chat approval key goes through the session's adapter alone, and a reviewed
// assistant proposal takes the same road.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/quest_session/quest_session.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/controller/ondri_queue.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "platform/desktop.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/io/input_adapter.hpp"

namespace mini_torvek {
namespace quest_items_test {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace qc = fixtures::quest_core;

constexpr const char* QUEST_QUEUE_ID = "0123456789abcdef0123456789abcdef";
constexpr const char* SECOND_QUEUE_ID = "fedcba9876543210fedcba9876543210";
constexpr const char* TITLE = "케이틴의 달걀 심부름";

// The run record `after` is `before` paused: every member the same but the
// status, its reason and the events, which only gain the pause at the end.
::testing::AssertionResult paused_where_it_stood(const json& before, const json& after) {
    if (after.value("status", json()) != "paused")
        return ::testing::AssertionFailure() << "not paused: " << after["status"];
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (it.key() == "status" || it.key() == "reason" || it.key() == "events") continue;
        if (after.value(it.key(), json()) != it.value()) return ::testing::AssertionFailure() << it.key() << " changed";
    }
    if (after.size() != before.size()) return ::testing::AssertionFailure() << "members added or dropped";
    const json& old_events = before["events"];
    const json& new_events = after["events"];
    if (new_events.size() <= old_events.size()) return ::testing::AssertionFailure() << "no pause event";
    for (std::size_t i = 0; i < new_events.size(); ++i) {
        if (i < old_events.size() ? new_events[i] != old_events[i]
                                  : new_events[i].value("status", json()) != "paused") {
            return ::testing::AssertionFailure() << "event " << i << ": " << new_events[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Lets the worker pass one point of a tick only once the test let it.
class Gate {
public:
    // Worker: tells the test it arrived, then waits to be let through.
    void arrive() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, fixtures::EVENT_WAIT, [&] { return opened_; });
    }
    bool wait_arrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, fixtures::EVENT_WAIT, [&] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        opened_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool opened_ = false;
};

// The controller over a state whose quest queue holds the quest of the
// session (and a second mission when asked), the session's tool its tool.
struct Rig {
    void build(bool second = false) {
        const auto mission = [this](std::int64_t instance) {
            return json{{"quest_id", live.quest_id},
                        {"quest_title", TITLE},
                        {"character_id", fixtures::SESSION_CHARACTER},
                        {"instance_id", instance},
                        {"source", "Arbeit"}};
        };
        json items = json::array({{{"id", QUEST_QUEUE_ID},
                                   {"mission", mission(fixtures::SESSION_QUEST_INSTANCE)},
                                   {"status", "pending"},
                                   {"detail", ""}}});
        if (second) {
            items.push_back({{"id", SECOND_QUEUE_ID},
                             {"mission", mission(fixtures::SESSION_QUEST_INSTANCE + 1)},
                             {"status", "pending"},
                             {"detail", ""}});
        }
        const json state = {{"cli_path", live.cli->executable().string()},
                            {"quest_queue", {{"schema", 1}, {"items", items}, {"running_id", nullptr}}}};
        fixtures::write_text(data() / "settings" / "state.json", state.dump());
        IntegratedOptions o;
        o.web.data_path = data();
        o.web.start_tracking = false;
        o.web.clock = &live.desk.clock;
        // The job's service: its one-second waits on the stepped clock, its
        // status lines kept.
        o.web.automation_factory = [this](std::string_view) {
            AutomationOptions a;
            a.clock = &waits;
            a.ui_status = [this](const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            };
            auto service = std::make_shared<AutomationService>(std::move(a));
            std::lock_guard lock(mutex);
            last_service = service;
            return service;
        };
        bridge = ArbeitBridge::install(o, [this](torvek2::PreparationOptions& p) { live.into_bridge(p); });
        controller = std::make_unique<IntegratedController>(std::move(o));
    }

    fs::path data() const { return dir.path() / "data"; }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // Adds the quest queue's missions and runs the operating queue.
    void run_quests() {
        ASSERT_TRUE(ask("operation_add", {{"kind", "quest_queue"}}).is_object());
        ASSERT_EQ(ask("operation_run"), (json{{"started", true}}));
    }
    json items() { return controller->operation_queue().snapshot()["items"]; }
    json quest_item(const char* id) {
        const json queue = controller->quest_queue().snapshot();
        for (const json& item : queue["items"]) {
            if (item["id"] == id) return item;
        }
        ADD_FAILURE() << queue;
        return nullptr;
    }
    // The worker waits out one of its one-second pauses, or the job ended.
    bool waiting_or_done() {
        return fixtures::eventually(
            [this] { return waits.sleepers() == 1 || !controller->operation_queue().active(); });
    }
    // Lets `count` one-second pauses pass, each once the worker waits in it,
    // and returns once the worker waits in the next one (or the job ended).
    void seconds(int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(waiting_or_done());
            if (!controller->operation_queue().active()) return;
            // The session observes on the desk's clock: it moves with the job's.
            const std::size_t begun = waits.sleeps_begun();
            live.desk.clock.advance(std::chrono::seconds(1));
            waits.advance(std::chrono::seconds(1));
            // The worker left that pause once it is out of it or already in
            // its next one (a fast tick can be back before this looks).
            ASSERT_TRUE(fixtures::eventually([this, begun] {
                return waits.sleepers() == 0 || waits.sleeps_begun() > begun ||
                       !controller->operation_queue().active();
            }));
        }
        ASSERT_TRUE(waiting_or_done());
    }
    bool queue_ended() { return controller->operation_queue().wait_stopped(fixtures::EVENT_WAIT); }
    fs::path item_folder() { return data() / "quests" / items()[0]["id"].get<std::string>(); }
    fs::path journal() {
        const fs::path folder = item_folder();
        return folder / torvek2::read_checkpoint_pointer(folder / torvek2::checkpoint_pointer_name(live.quest_id));
    }
    std::vector<std::string> quest_lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (line.rfind(std::string(TITLE) + " · ", 0) == 0) out.push_back(line);
        }
        return out;
    }

    fixtures::QuestSession live;
    fixtures::TempDir dir;
    fixtures::RulesScope rules{json::object()};
    // The assistant's catalog reads the shipped product information.
    fixtures::ShippedResourceScope resources;
    // The job's waits: stepped by the test, one second at a time.
    base::VirtualClock waits{base::WallTime{std::chrono::seconds{1'800'000'000}}, false};
    std::mutex mutex;  // guards lines and last_service
    std::vector<std::string> lines;
    std::shared_ptr<AutomationService> last_service;
    std::shared_ptr<ArbeitBridge> bridge;
    std::unique_ptr<IntegratedController> controller;
};

class QuestItems : public ::testing::Test, protected Rig {};

// The run waits three ticks, then every node completes on its evidence: one
// tick per second, the queue item and the status line written once per
// change of the progress, and the same occurrence's completion recorded on
// both queues.
TEST_F(QuestItems, AQuestItemAdvancesOnceASecondAndCompletesOnTheSameOccurrence) {
    live.planner.fallback = [this](const json&, const json&, const json&) {
        if (live.planner.calls.size() <= 3) return qc::waiting(fixtures::SESSION_WAIT);
        return qc::complete(json::array({{{"proof", "fixture"}}}));
    };
    build();
    run_quests();
    // The start ticks once; each second after it ticks once more.
    ASSERT_TRUE(waiting_or_done());
    EXPECT_EQ(live.planner.calls.size(), 1u);
    EXPECT_TRUE(bridge->input_owner().adapter) << "published and armed while it runs";
    seconds(2);
    EXPECT_EQ(live.planner.calls.size(), 3u);
    EXPECT_EQ(quest_lines().size(), 1u) << "three equal waits are written once";
    const json running = items()[0];
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["detail"], fixtures::SESSION_WAIT);
    EXPECT_EQ(running["progress"]["status"], "waiting");
    EXPECT_EQ(running["progress"]["cursor"], 0);
    EXPECT_EQ(running["progress"]["node"]["op"], "context.identify") << running["progress"];
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["status"], "running");
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["detail"], TITLE);

    seconds(1000);
    ASSERT_TRUE(queue_ended());
    const json done = items()[0];
    EXPECT_EQ(done["state"], "complete") << done;
    const json outcome = controller->last_operation_outcome();
    EXPECT_EQ(outcome["result"]["completion_basis"], "current_owned_quest_effect") << outcome;
    EXPECT_EQ(outcome["result"]["quest_id"], live.quest_id);
    EXPECT_EQ(outcome["result"]["journal"], journal().string());
    const json node_count = done["progress"]["node_count"];
    ASSERT_TRUE(node_count.is_number_integer()) << done;
    EXPECT_TRUE(done["progress"]["node"].is_null()) << "no node past the last";
    // A line for each new progress, never one twice running: the wait, then
    // the cursor as it passed the nodes, ending on the last.
    const std::vector<std::string> written = quest_lines();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.front(), std::string(TITLE) + " · 0/" + node_count.dump() + " · " + fixtures::SESSION_WAIT);
    for (std::size_t i = 1; i < written.size(); ++i) EXPECT_NE(written[i], written[i - 1]) << json(written);
    EXPECT_EQ(written.back(), std::string(TITLE) + " · " + node_count.dump() + "/" + node_count.dump() + " · " +
                                  done["progress"]["reason"].get<std::string>());
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["status"], "complete");
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["detail"], DETAIL_QUEST_SAME_OCCURRENCE);
    EXPECT_FALSE(bridge->input_owner().adapter) << "cleared once it ended";
    EXPECT_TRUE(live.desk.take_program_events().empty());
}

// Standing on an objective, the item's progress names it as the page shows
// it: the operation, the step, the objective's place and its own text.
TEST_F(QuestItems, TheItemsProgressNamesTheObjectiveTheRunStandsOn) {
    live.planner.fallback = [](const json& node, const json&, const json&) {
        if (node.value("op", "") == "inventory.hold") return qc::waiting(fixtures::SESSION_WAIT);
        return qc::complete(json::array({{{"proof", "fixture"}}}));
    };
    const json quest = json::parse(fixtures::read_text(live.engine_root / "data" / "arbeit-catalog.json"))["quests"][0];
    const json& step = quest["steps"][0];
    build();
    run_quests();
    // One node a tick through the acceptance prefix, then it waits on the hold.
    seconds(8);
    const json progress = items()[0]["progress"];
    EXPECT_EQ(progress["status"], "waiting") << progress;
    EXPECT_EQ(progress["node"], (json{{"id", "q" + quest["id"].dump() + "/step" + step["id"].dump() + "/objective0"},
                                      {"op", "inventory.hold"},
                                      {"step_id", step["id"]},
                                      {"objective_index", 0},
                                      {"objective", step["objectives"][0]["text"]}}))
        << progress;
    ASSERT_TRUE(progress["cursor"].is_number_integer());
    EXPECT_GT(progress["cursor"].get<int>(), 0);
    controller->request("stop", json::object());
    ASSERT_TRUE(queue_ended());
}

// Each way the host ends work reaches the running session before the job's
// own cancel event: the item is paused with the bridge's text, the session's
// input record byte for byte as it was, and its journal paused where it
// stood, the queue's next item untouched.
TEST(QuestItemStops, StopResetCloseAndUpdateReachTheRunningSessionFirstAndKeepItsRecords) {
    struct Case {
        const char* what;
        std::function<void(IntegratedController&)> act;
    };
    const Case cases[] = {
        {"stop", [](IntegratedController& c) { c.request("stop", json::object()); }},
        {"reset_task",
         [](IntegratedController& c) {
             c.request("reset_task", {{"confirm", true}});
         }},
        {"update", [](IntegratedController& c) { c.engine_stop_reset(); }},
        {"close", [](IntegratedController& c) { c.close(base::Seconds{30.0}); }},
    };
    for (const Case& c : cases) {
        Rig r;
        r.build(true);
        r.run_quests();
        ASSERT_TRUE(r.waiting_or_done()) << c.what;
        r.seconds(1);
        ASSERT_TRUE(r.waiting_or_done()) << c.what;
        ASSERT_TRUE(r.controller->operation_queue().active()) << c.what;
        const fs::path ledger = r.item_folder() / torvek2::INPUT_LEDGER_FILE;
        const std::string ledger_before = fixtures::read_text(ledger);
        const json journal_before = json::parse(fixtures::read_text(r.journal()));
        // Whether the session was already stopped when the job's own cancel event was set.
        std::vector<bool> session_stopped_first;
        std::shared_ptr<AutomationService> service;
        {
            std::lock_guard lock(r.mutex);
            service = r.last_service;
        }
        ASSERT_TRUE(service) << c.what;
        std::stop_callback first(service->stop_token(),
                                 [&] { session_stopped_first.push_back(!r.bridge->input_owner().adapter); });
        c.act(*r.controller);
        ASSERT_TRUE(r.queue_ended()) << c.what;
        EXPECT_EQ(session_stopped_first, std::vector<bool>{true}) << c.what;
        const json paused = r.items()[0];
        EXPECT_EQ(paused["state"], "paused") << c.what << " " << paused;
        EXPECT_EQ(paused["detail"], MSG_ARBEIT_CANCELLED_WAITING) << c.what;
        EXPECT_EQ(r.items()[1]["state"], "pending") << c.what;
        EXPECT_EQ(fixtures::read_text(ledger), ledger_before) << c.what;
        const json journal_after = json::parse(fixtures::read_text(r.journal()));
        EXPECT_TRUE(paused_where_it_stood(journal_before, journal_after)) << c.what;
        EXPECT_TRUE(r.live.desk.take_program_events().empty()) << c.what;
    }
}

// A stop that lands while a tick runs is seen at the next turn of the loop,
// before any further wait: the item is paused with the full text.
TEST_F(QuestItems, AStopDuringATickPausesTheItemWithTheFullText) {
    Gate gate;
    live.planner.fallback = [&gate, this](const json&, const json&, const json&) {
        if (live.planner.calls.size() == 2) gate.arrive();
        return qc::waiting(fixtures::SESSION_WAIT);
    };
    build();
    run_quests();
    ASSERT_TRUE(waiting_or_done());
    live.desk.clock.advance(std::chrono::seconds(1));
    waits.advance(std::chrono::seconds(1));
    ASSERT_TRUE(gate.wait_arrived());
    EXPECT_EQ(ask("stop")["cancel_requested"], true);
    gate.open();
    ASSERT_TRUE(queue_ended());
    EXPECT_EQ(items()[0]["state"], "paused");
    EXPECT_EQ(items()[0]["detail"], MSG_ARBEIT_CANCELLED);
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["status"], "error");
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["detail"], MSG_ARBEIT_CANCELLED);
}

// The user's own mouse while input is armed ends the lease at once: the item
// needs attention with the session's reason, and the queue stops there.
TEST_F(QuestItems, AUsersInputWhileArmedEndsTheItemNeedingAttention) {
    live.planner.fallback = [this](const json&, const json&, const json&) {
        if (live.planner.calls.size() == 2) live.desk.desktop->user_move(live.desk.clock.monotonic_now(), 50, 50);
        return qc::waiting(fixtures::SESSION_WAIT);
    };
    build(true);
    run_quests();
    seconds(10);
    ASSERT_TRUE(queue_ended());
    const json ended = items()[0];
    EXPECT_EQ(ended["state"], "attention");
    EXPECT_EQ(ended["detail"], std::string(MSG_ARBEIT_STOPPED_PREFIX) + "input_owner_cancelled" +
                                   std::string(MSG_ARBEIT_STOPPED_SUFFIX));
    EXPECT_EQ(items()[1]["state"], "pending") << "the queue does not go on";
    EXPECT_EQ(quest_item(QUEST_QUEUE_ID)["status"], "error");
    EXPECT_EQ(quest_item(SECOND_QUEUE_ID)["status"], "pending");
    EXPECT_TRUE(live.desk.take_program_events().empty());
}

// While the quest item owns the input, the chat approval key goes through
// its adapter, recorded in its ledger, once; nothing else sends it, and once
// the item has ended the same sender refuses.
TEST_F(QuestItems, TheChatApprovalKeyGoesThroughTheRunningSessionsAdapterOnce) {
    build();
    run_quests();
    ASSERT_TRUE(waiting_or_done());
    live.desk.take_program_events();
    const QuestInputOwner owner = bridge->input_owner();
    ASSERT_TRUE(owner.item && owner.adapter);
    EXPECT_TRUE(owner.adapter->armed());
    EXPECT_EQ(owner.adapter->window_handle(), live.desk.game.hwnd);
    EXPECT_EQ(owner.adapter->window_pid(), live.desk.game.pid);

    detail::ApprovalRequest request;
    request.window_handle = live.desk.game.hwnd;
    request.window_pid = live.desk.game.pid;
    request.request_id = "probe-1";
    const auto lookup = [this] { return bridge->input_owner(); };
    const auto send = detail::owned_approval(lookup, request, {});
    ASSERT_TRUE(send);
    int reserved = 0;
    EXPECT_TRUE(send(
        "SPACE", [] { return true; }, [&reserved] { ++reserved; }));
    EXPECT_EQ(reserved, 1);
    // A second press of the same request answers the stored receipt.
    EXPECT_TRUE(send(
        "SPACE", [] { return true; }, [&reserved] { ++reserved; }));

    const std::vector<platform::RecordedInput> sent = live.desk.take_program_events();
    ASSERT_EQ(sent.size(), 2u) << "one key, down and up";
    for (const platform::RecordedInput& in : sent) {
        EXPECT_EQ(in.kind, platform::RecordedInput::Kind::key);
        EXPECT_EQ(in.vk, 0x20);
    }
    std::string fingerprint;
    json receipt;
    torvek2::InputLedger ledger(item_folder() / torvek2::INPUT_LEDGER_FILE);
    ASSERT_TRUE(ledger.get(std::string(APPROVAL_OPERATION) + "probe-1", &fingerprint, &receipt));
    EXPECT_EQ(receipt["status"], "sent_unconfirmed");
    EXPECT_EQ(receipt["command"]["target_id"], APPROVAL_TARGET);
    EXPECT_EQ(receipt["command"]["evidence_ref"], std::string(APPROVAL_EVIDENCE) + "probe-1");

    ask("stop");
    ASSERT_TRUE(queue_ended());
    EXPECT_FALSE(bridge->input_owner().adapter);
    EXPECT_FALSE(owner.adapter->armed());
    EXPECT_THROW(owner.adapter->guard(), MiniError);
    EXPECT_TRUE(live.desk.take_program_events().empty());
}

// A proposal the user reviewed, saved and ran from the assistant queue runs
// as the same quest item: its own folder, the same bridge, the same session.
TEST_F(QuestItems, AReviewedArbeitProposalRunsThroughTheSameBridge) {
    build();
    const std::string proposal = ProposalInbox(data()).submit(
        {{"request", "달걀 심부름"}, {"features", {"arbeit"}}, {"reason", "외부 제안"}}, SOURCE_EXTERNAL_MCP)["id"];
    const json moved = ask("ondri_move", {{"proposal_id", proposal}, {"feature_id", "arbeit"}});
    ASSERT_TRUE(moved.is_object()) << moved;
    const std::string id = moved["id"];
    ASSERT_TRUE(ask("ondri_begin_edit", {{"id", id}}).is_object());
    const json saved = ask(
        "ondri_save", {{"id", id}, {"action", "start"}, {"payload", json::object()}, {"mission_id", QUEST_QUEUE_ID}});
    ASSERT_TRUE(saved.is_object()) << saved;
    ASSERT_EQ(ask("ondri_run"), (json{{"started", true}}));
    ASSERT_TRUE(fixtures::eventually([this] { return waits.sleepers() == 1 || !controller->ondri_queue().active(); }));
    EXPECT_TRUE(bridge->input_owner().adapter) << "the same bridge published its session";
    EXPECT_TRUE(fs::exists(data() / "quests" / id / torvek2::checkpoint_pointer_name(live.quest_id)));
    ask("stop");
    ASSERT_TRUE(controller->ondri_queue().wait_stopped(fixtures::EVENT_WAIT));
    const json item = controller->ondri_queue().snapshot()["items"][0];
    EXPECT_EQ(item["state"], "paused") << item;
    EXPECT_EQ(item["detail"], MSG_ARBEIT_CANCELLED_WAITING);
    EXPECT_EQ(item["payload"]["kind"], "arbeit");
    EXPECT_EQ(item["payload"]["mission"]["quest_id"], live.quest_id);
    EXPECT_EQ(live.planner.calls.size(), 1u);
}

}  // namespace quest_items_test
}  // namespace mini_torvek
