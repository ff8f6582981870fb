// An `arbeit` item of the operating queue run by the job driver (a process
// of its own, through the operating queue's bridge) on a quest world this
// test keeps alive: the page's stop while the character walks, a user's
// click while input is armed, and a run continued by a second driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/driven_quest_world.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
using fixtures::DriverRun;
struct DrivenWorld : fixtures::DrivenQuestWorld {
    DrivenWorld() : DrivenQuestWorld(TORVEK_JOB_DRIVER) {}
};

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
