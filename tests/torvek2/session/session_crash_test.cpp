// A live quest session killed on its way to the game and started again: the
// crash child runs the whole stack (session, executor journal, action port,
// input ledger, transport) over one work folder and stops at a named point;
// the second run resumes the same item with a planner proposing the same
// click. The desktop's input log, kept across both runs, shows whether that
// click ever went out twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using ChildRun = fixtures::FirstLineChild;

// Runs the child to its first line; kills it there when `kill_it`.
ChildRun run_child(const fs::path& folder, const fs::path& log, const std::string& point, bool kill_it) {
    return fixtures::run_to_first_line({QUEST_SESSION_CRASH_CHILD, folder.string(), log.string(), point}, kill_it);
}

TEST(QuestSessionCrash, AClickKilledOnItsWayIsNeverSentTwice) {
    // One click is three events (move, press, release).
    constexpr std::size_t CLICK_EVENTS = 3;
    const struct {
        const char* point;
        std::size_t events;  // events on the desktop after the first run
    } cases[] = {{"before_send", 0}, {"after_reservation", 0}, {"after_dispatch", CLICK_EVENTS}, {"none", CLICK_EVENTS}};
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        const fs::path folder = dir / "work";
        const fs::path log = dir / "desktop-input.log";
        const bool kill_it = std::string(c.point) != "none";
        const ChildRun first = run_child(folder, log, c.point, kill_it);
        if (kill_it) {
            ASSERT_EQ(first.line, std::string("point:") + c.point);
            ASSERT_TRUE(WIFSIGNALED(first.status));
        } else {
            ASSERT_EQ(first.line.rfind("report:", 0), 0u) << first.line;  // the click went out whole
        }
        EXPECT_EQ(fixtures::line_count(log), c.events) << c.point;

        // The item started again: the run resumes through its pointer file
        // and stays armed on its pending intent, whose effect is unproven;
        // the planner's same click is not sent again.
        const ChildRun again = run_child(folder, log, "none", false);
        ASSERT_EQ(again.line.rfind("report:", 0), 0u) << c.point << ": " << again.line;
        const json report = json::parse(again.line.substr(7));
        EXPECT_EQ(report["execution"]["status"], "waiting") << c.point;
        EXPECT_EQ(report["execution"]["reason"], "pending_input_requires_current_effect") << c.point;
        EXPECT_EQ(report["input_enabled"], true) << c.point;
        EXPECT_EQ(fixtures::line_count(log), c.events) << c.point;
        EXPECT_EQ(WEXITSTATUS(again.status), 0) << c.point;
    }
}

}  // namespace
