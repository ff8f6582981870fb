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

#include "fixtures/child_process.hpp"
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "torvek2/session/arbeit_runtime.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct DriverRun {
    int status = 0;  // the wait status
    json answer;     // the driver's JSON line (null when it died first)
};

// The world, and drivers run on it one after another.
struct DrivenWorld {
    fixtures::ShippedResourceScope resources;
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::QuestWorld> world = fixtures::QuestWorld::create(dir / "world");

    DriverRun drive(std::vector<std::string> options = {}) {
        std::vector<std::string> args = {TORVEK_JOB_DRIVER, "quest", (dir / "world").string()};
        args.insert(args.end(), options.begin(), options.end());
        const fixtures::FinishedChild r = fixtures::run_to_end(args);
        DriverRun out{r.status, json()};
        const auto line = r.output.rfind("\n{");
        const std::string last = line == std::string::npos ? r.output : r.output.substr(line + 1);
        if (!last.empty() && last.front() == '{') out.answer = json::parse(last, nullptr, false);
        return out;
    }
    // The program's presses (left button up, wheel notches) in the world's log, by control.
    std::vector<std::string> presses(const std::string& source = "program") const {
        std::vector<std::string> out;
        for (const json& row : world->input_log()) {
            if (row["kind"] != "mouse" || row["source"] != source) continue;
            const int flags = row["flags"].get<int>();
            if ((flags & platform::MOUSEEVENTF_LEFTUP) || (flags & platform::MOUSEEVENTF_WHEEL)) {
                out.push_back(row["control"].is_null() ? std::string("none") : row["control"].get<std::string>());
            }
        }
        return out;
    }
};

json journal_of(const fs::path& storage, std::int64_t quest) {
    const fs::path pointer = storage / checkpoint_pointer_name(quest);
    return json::parse(fixtures::read_text(storage / read_checkpoint_pointer(pointer)));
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
    const fs::path storage = w.world->data_root() / "quests" / "arbeit-item-1";
    const json journal = journal_of(storage, 7658096);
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
    const json journal = journal_of(w.world->data_root() / "quests" / "arbeit-item-1", 7658096);
    EXPECT_EQ(journal["nodes"]["q7658096/accepted"]["status"], "complete");
    const std::vector<std::string> all = w.presses();
    EXPECT_EQ(std::count(all.begin(), all.end(), "map_quest_card.progress"), 1) << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "hud.minimap"), 1) << json(all).dump();
    EXPECT_EQ(std::count(all.begin(), all.end(), "none"), 0) << json(all).dump();
}

}  // namespace
}  // namespace torvek2
