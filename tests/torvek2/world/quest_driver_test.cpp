// An `arbeit` item of the operating queue run by the job driver (a process
// of its own, through the operating queue's bridge) on a quest world this
// test keeps alive: the page's stop while the character walks, a user's
// click while input is armed, and a run continued by a second driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "fixtures/game_stand_in/driven_quest_world.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/session/arbeit_runtime.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using fixtures::DriverRun;
struct DrivenWorld : fixtures::DrivenQuestWorld {
    explicit DrivenWorld(const fixtures::QuestWorldOptions& options = {}) : DrivenQuestWorld(TORVEK_JOB_DRIVER, options) {}
};

// The receipts of every row of an item's input ledger.
std::vector<json> ledger_rows(const fs::path& storage) {
    base::SqliteDatabase db((storage / INPUT_LEDGER_FILE).string());
    base::SqliteStatement& rows = db.cached("SELECT receipt FROM inputs");
    std::vector<json> out;
    while (rows.step()) out.push_back(json::parse(rows.text(0)));
    return out;
}

json journal_of(const fs::path& storage, std::int64_t quest) {
    const fs::path pointer = storage / checkpoint_pointer_name(quest);
    return json::parse(fixtures::read_text(storage / read_checkpoint_pointer(pointer)));
}

// The queued errand from its map card to its reward in one run: acceptance
// through the card, the eggs gathered by the route the planners chose, the
// game's own autoplay to Caitin, the delivery window's stack and submit, the
// quest clear screen's confirm. The item completes on the game's own effect;
// each node of the graph is settled on evidence the run observed; every
// consuming input was reserved in the ledger before it went out, and the
// world took each press once, on the control the planner named.
TEST(QuestDriver, TheQueuedErrandRunsFromItsMapCardToItsReward) {
    DrivenWorld w;
    const DriverRun run = w.drive();
    ASSERT_EQ(run.answer["outcome"], "complete") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["result"]["completion_basis"], "current_owned_quest_effect");
    EXPECT_EQ(run.answer["result"]["quest_id"], 7658096);
    EXPECT_EQ(run.answer["unledgered"], json::array()) << run.answer["sent"].dump();

    const json state = w.world->state();
    EXPECT_EQ(state["quests"][0]["state"], "completed");
    EXPECT_EQ(state["screen"]["kind"], "field");
    for (const json& row : state["bag"]) {
        if (row["name"] == "Egg") {
            EXPECT_EQ(row["count"], 0) << row.dump();  // all five went to Caitin
        }
    }

    const fs::path storage = w.world->data_root() / "quests" / "arbeit-item-1";
    const json journal = journal_of(storage, 7658096);
    EXPECT_EQ(journal["status"], "complete");
    // Acceptance came through the card, so the giver's dialogue nodes were
    // never needed (the acceptance they lead to is observed); the delivery's
    // node completes on the step the game ended after its submit together
    // with the eggs gone from the bag.
    const std::map<std::string, std::string> settled = {
        {"q7658096/context", "complete"},
        {"q7658096/offer", "complete"},
        {"q7658096/giver", "not_executed_already_accepted"},
        {"q7658096/accept", "not_executed_already_accepted"},
        {"q7658096/accepted", "complete"},
        {"q7658096/step1/objective0", "complete"},
        {"q7658096/step1/objective1", "complete"},
        {"q7658096/step1/effect", "complete"},
        {"q7658096/reward", "complete"},
        {"q7658096/completion", "complete"},
    };
    ASSERT_EQ(journal["nodes"].size(), settled.size()) << journal["nodes"].dump().substr(0, 400);
    for (const auto& [id, status] : settled) {
        const json& node = journal["nodes"][id];
        EXPECT_EQ(node["status"], status) << id;
        const bool evidenced = !node.value("effect_evidence", json()).empty() || !node.value("accepted_evidence", json()).empty() ||
                               node.value("step_effect_evidence", json()).is_object();
        EXPECT_TRUE(evidenced) << id << " " << node.dump().substr(0, 300);
        // Every node stands on its own observed effect: none is closed as a
        // branch the game ended without it.
        EXPECT_FALSE(node.value("not_objective_success", false)) << id << " " << node.dump().substr(0, 300);
        EXPECT_FALSE(node.contains("step_effect_evidence")) << id;
    }
    const json& delivered = journal["nodes"]["q7658096/step1/objective1"];
    EXPECT_EQ(delivered["pending"]["planner_receipt"]["phase"], "delivery.submit");
    ASSERT_EQ(delivered["effect_evidence"].size(), 2u) << delivered["effect_evidence"].dump();
    EXPECT_EQ(delivered["effect_evidence"][0]["state"], "step_complete");
    const json& bag = delivered["effect_evidence"][1];
    EXPECT_EQ(bag["state"], "delivered_items_left_bag");
    EXPECT_EQ(bag["item"], "Egg");
    EXPECT_EQ(bag["delivered"], 5);
    EXPECT_EQ(bag["bag_before"].get<int>() - bag["bag_after"].get<int>(), 5) << bag.dump();

    const std::vector<std::string> all = w.presses();
    std::vector<std::string> tail(all.end() - std::min<std::size_t>(all.size(), 6), all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"hud.minimap", "map.marker.quest:501:1", "map.move", "delivery.item.0", "delivery.submit",
                                              "reward.confirm"}))
        << json(all).dump();
    for (const std::string control : {"map_quest_card.progress", "delivery.item.0", "delivery.submit", "reward.confirm"}) {
        EXPECT_EQ(std::count(all.begin(), all.end(), control), 1) << control << " " << json(all).dump();
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();

    // The ledger holds every press, notch and key the world took from the
    // program (a scroll row holds its notches), and nothing more.
    std::size_t keys = 0;
    for (const json& row : w.world->input_log()) {
        if (row["source"] == "program" && row["kind"] == "key" && !(row["flags"].get<int>() & platform::KEYEVENTF_KEYUP)) ++keys;
    }
    std::size_t sent = 0;
    json rows = json::array();
    for (const json& receipt : ledger_rows(storage)) {
        const json& command = receipt["command"];
        const std::string kind = command.value("kind", "");
        rows.push_back({kind, command.value("target_id", json()), receipt.value("status", "")});
        if (!receipt.value("attempted", false) || kind == "pointer_probe" || kind == "official_stop") continue;
        sent += kind.ends_with("scroll") ? static_cast<std::size_t>(std::abs(command["delta"].get<int>()) / 120) : 1;
    }
    EXPECT_EQ(sent, all.size() + keys) << rows.dump();
}

// The same errand in the half window (960 x 540): the HUD, the map card,
// the life skill panel, the delivery window and the quest clear screen are
// all drawn at half size, and the run reaches the reward as at full size.
TEST(QuestDriver, TheErrandReachesItsRewardInTheHalfWindowToo) {
    fixtures::QuestWorldOptions half;
    half.width = 960;
    half.height = 540;
    DrivenWorld w(half);
    const DriverRun run = w.drive();
    ASSERT_EQ(run.answer["outcome"], "complete") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["result"]["completion_basis"], "current_owned_quest_effect");
    EXPECT_EQ(run.answer["unledgered"], json::array());
    EXPECT_EQ(w.world->state()["quests"][0]["state"], "completed");
    const std::vector<std::string> all = w.presses();
    for (const std::string control : {"map_quest_card.progress", "gather.travel.egg-nest", "delivery.item.0", "delivery.submit", "reward.confirm"}) {
        EXPECT_EQ(std::count(all.begin(), all.end(), control), 1) << control << " " << json(all).dump();
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}

// The page's stop while the game's own autoplay walks the character to the
// giver pauses the item with its input record kept; the queue run again
// resumes the same run by observation: the acceptance the walk ends in
// settles the acceptance nodes, and no input is sent twice.
TEST(QuestDriver, AStopWhileTheCharacterWalksPausesAndTheNextRunResumesByObservation) {
    DrivenWorld w;
    const DriverRun stopped = w.drive({"--stop-when", "moving"});
    ASSERT_EQ(stopped.answer["outcome"], "cancelled") << stopped.answer.dump().substr(0, 800);
    const std::string message = stopped.answer["message"];
    EXPECT_TRUE(message == mini_torvek::MSG_ARBEIT_CANCELLED || message == mini_torvek::MSG_ARBEIT_CANCELLED_WAITING) << message;
    EXPECT_EQ(w.world->state()["activity"]["kind"], "autoplay");  // the game walks on
    const std::vector<std::string> first = w.presses();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "map_quest_card.progress");

    // Stopped again once the character gathers the eggs the quest asks for.
    const DriverRun resumed = w.drive({"--stop-when", "gathering"});
    ASSERT_EQ(resumed.answer["outcome"], "cancelled") << resumed.answer.dump().substr(0, 800);
    const json journal = w.journal(7658096);
    EXPECT_EQ(journal["nodes"]["q7658096/accepted"]["status"], "complete") << resumed.answer.dump().substr(0, 800);
    EXPECT_EQ(journal["nodes"]["q7658096/giver"]["status"], "not_executed_already_accepted");
    // Nothing of the first run was sent again.
    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(std::count(all.begin(), all.end(), "map_quest_card.progress"), 1) << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "hud.minimap"), 1) << json(all).dump();

    // Run a third time, the item goes on from the gathering to its reward.
    const DriverRun finished = w.drive();
    ASSERT_EQ(finished.answer["outcome"], "complete") << finished.answer.dump().substr(0, 800);
    EXPECT_EQ(w.world->state()["quests"][0]["state"], "completed");
    const std::vector<std::string> end = w.presses();
    for (const std::string control : {"map_quest_card.progress", "gather.travel.egg-nest", "delivery.item.0", "delivery.submit", "reward.confirm"}) {
        EXPECT_EQ(std::count(end.begin(), end.end(), control), 1) << control << " " << json(end).dump();
    }
}

// The driver killed right after the delivery's submit was sent and recorded
// (its fifth pointer click: the category, the card, its button, the stack,
// the submit); a second driver resumes by observation: the game took the
// items and ended the step, so the submit is not pressed again, and the run
// goes on to the reward.
TEST(QuestDriver, ADriverKilledAfterTheDeliverySubmitIsResumedToTheRewardWithoutASecondSubmit) {
    DrivenWorld w;
    const DriverRun killed = w.drive({"--kill", "sent:pointer_click:5"});
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status << " " << killed.answer.dump().substr(0, 600);
    std::vector<std::string> before = w.presses();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), "delivery.submit") << json(before).dump();
    EXPECT_EQ(w.world->state()["screen"]["kind"], "reward");

    const DriverRun resumed = w.drive();
    ASSERT_EQ(resumed.answer["outcome"], "complete") << resumed.answer.dump().substr(0, 800);
    EXPECT_EQ(resumed.answer["unledgered"], json::array());
    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end()), std::vector<std::string>{"reward.confirm"});
    const json journal = journal_of(w.world->data_root() / "quests" / "arbeit-item-1", 7658096);
    EXPECT_EQ(journal["status"], "complete");
    EXPECT_EQ(journal["nodes"]["q7658096/step1/objective1"]["pending"]["planner_receipt"]["phase"], "delivery.submit");
}

// A game that stops answering while the character walks leaves the run
// waiting on a walk that never ends: after the controller's stall limit
// the item ends needing attention, its run paused with that reason, and
// nothing more was sent.
TEST(QuestDriver, ARunWhoseGameStopsAnsweringEndsNeedingAttentionAfterTheStallLimit) {
    DrivenWorld w;
    const DriverRun run = w.drive({"--hang-when", "moving", "--stall-limit", "20"});
    ASSERT_EQ(run.answer["outcome"], "attention") << run.answer.dump().substr(0, 800);
    const std::string message = run.answer["message"];
    EXPECT_EQ(message.rfind(mini_torvek::MSG_ARBEIT_STOPPED_PREFIX, 0), 0u) << message;
    EXPECT_NE(message.find(mini_torvek::ARBEIT_STALLED_REASON), std::string::npos) << message;
    const json journal = journal_of(w.world->data_root() / "quests" / "arbeit-item-1", 7658096);
    EXPECT_EQ(journal["status"], "paused");
    // The pause says why, before the session closes.
    bool stalled = false;
    for (const json& event : journal["events"]) {
        stalled = stalled || (event["kind"] == "boundary" && event["status"] == "paused" && event["reason"] == mini_torvek::ARBEIT_STALLED_REASON);
    }
    EXPECT_TRUE(stalled) << journal["events"].dump().substr(0, 600);
    EXPECT_EQ(w.world->state()["activity"]["kind"], "autoplay");
    const std::vector<std::string> all = w.presses();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "map_quest_card.progress");
}

// The same hang with a stall limit the run never reaches: the driver's bound
// on the world's clock ends it within that bound, saying what it waited on
// (the item's node and wait, the world's walk), instead of waiting on.
TEST(QuestDriver, ARunThatNeverEndsIsCutAtTheClockBoundSayingWhatItWaitedOn) {
    DrivenWorld w;
    const DriverRun run = w.drive({"--hang-when", "moving", "--stall-limit", "100000", "--clock-limit", "120"});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status << " " << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["outcome"], "clock_limit") << run.answer.dump().substr(0, 800);
    EXPECT_EQ(run.answer["clock_limit_seconds"], 120);
    EXPECT_EQ(run.answer["world"]["activity"]["kind"], "autoplay") << run.answer.dump().substr(0, 800);
    const json& progress = run.answer["item"]["progress"];
    EXPECT_EQ(progress["status"], "waiting") << progress.dump();
    EXPECT_TRUE(progress["node"].is_object() && !progress["node"].empty()) << progress.dump();
    EXPECT_FALSE(progress["reason"].get<std::string>().empty()) << progress.dump();
    // The world's clock stopped at the bound, counted from the driver's
    // start (its opening of the world takes a moment before it), and not
    // long before it.
    EXPECT_LE(w.clock_seconds(), 125);
    EXPECT_GE(w.clock_seconds(), 100);
}

// A user's click while input is armed cancels the engine's input at once:
// the item ends needing attention with `input_owner_cancelled`, and the
// program sends nothing after the click.
TEST(QuestDriver, AUserClickWhileInputIsArmedEndsTheItemNeedingAttention) {
    DrivenWorld w;
    const DriverRun run = w.drive({"--click-when", "map:300,900"});
    ASSERT_EQ(run.answer["outcome"], "attention") << run.answer.dump().substr(0, 800);
    EXPECT_NE(run.answer["message"].get<std::string>().find("input_owner_cancelled"), std::string::npos) << run.answer["message"];
    bool user_clicked = false;
    for (const json& row : w.world->input_log()) {
        if (row["source"] == "user") user_clicked = true;
        if (user_clicked) {
            EXPECT_NE(row["source"], "program") << row.dump();
        }
    }
    EXPECT_TRUE(user_clicked);
}

// The driver killed right after the card's button press was sent and
// recorded (its sixth consuming input: the minimap, the category, two
// notches, the card, its button); a second driver resumes the run by
// observation: the button is not pressed again, and the acceptance the
// game's walk ends in settles the acceptance nodes.
TEST(QuestDriver, ADriverKilledAfterTheCardButtonIsResumedByObservationWithoutAPressTwice) {
    DrivenWorld w;
    const DriverRun killed = w.drive({"--kill", "sent:*:6"});
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status << " " << killed.answer.dump().substr(0, 600);
    const std::vector<std::string> before = w.presses();
    EXPECT_EQ(std::count(before.begin(), before.end(), "map_quest_card.progress"), 1) << json(before).dump();

    const DriverRun resumed = w.drive({"--stop-when", "gathering"});
    ASSERT_EQ(resumed.answer["outcome"], "cancelled") << resumed.answer.dump().substr(0, 800);
    const json journal = w.journal(7658096);
    EXPECT_EQ(journal["nodes"]["q7658096/accepted"]["status"], "complete");
    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(std::count(all.begin(), all.end(), "map_quest_card.progress"), 1) << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "hud.minimap"), 1) << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}

}  // namespace
}  // namespace torvek2
