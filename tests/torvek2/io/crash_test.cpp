#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const json CLICK = {{"kind", "click"},
                    {"target_id", "quest.target"},
                    {"evidence_ref", "calc:1"},
                    {"expected_rect", {0, 0, 1280, 720}},
                    {"x", 100},
                    {"y", 100}};

using ChildRun = fixtures::FirstLineChild;

// Runs the child to its first line; kills it there when `kill_it`.
ChildRun run_child(const fs::path& ledger, const fs::path& log, const std::string& id, const json& command,
              const std::string& point, bool kill_it) {
    return fixtures::run_to_first_line(
        {QUEST_INPUT_CRASH_CHILD, ledger.string(), log.string(), id, command.dump(), point}, kill_it);
}

json receipt_of(const ChildRun& run) {
    EXPECT_EQ(run.line.rfind("receipt:", 0), 0u) << run.line;
    return json::parse(run.line.substr(8));
}

TEST(QuestInputCrash, AKilledSendIsNeverSentAgain) {
    const struct {
        const char* point;
        std::size_t events;  // events that ever reach the desktop
    } cases[] = {{"after_reservation", 0}, {"after_dispatch", 3}};
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        const fs::path ledger = dir / "item" / "input-ledger.sqlite";
        const fs::path log = dir / "desktop-input.log";
        const ChildRun killed = run_child(ledger, log, "run:node:7:0", CLICK, c.point, true);
        ASSERT_EQ(killed.line, std::string("point:") + c.point);
        ASSERT_TRUE(WIFSIGNALED(killed.status));
        EXPECT_EQ(fixtures::line_count(log), c.events) << c.point;

        // Started again with the same ledger, id and command: the stored row answers.
        const json again = receipt_of(run_child(ledger, log, "run:node:7:0", CLICK, "none", false));
        EXPECT_EQ(again["status"], "unknown") << c.point;
        EXPECT_TRUE(again["attempted"].get<bool>()) << c.point;
        EXPECT_TRUE(again["duplicate_prevented"].get<bool>()) << c.point;
        EXPECT_EQ(fixtures::line_count(log), c.events) << c.point;

        json other = CLICK;
        other["x"] = 101;
        const json conflict = receipt_of(run_child(ledger, log, "run:node:7:0", other, "none", false));
        EXPECT_EQ(conflict["reason"], "operation_id_command_conflict") << c.point;
        EXPECT_EQ(fixtures::line_count(log), c.events) << c.point;
    }
}

}  // namespace
