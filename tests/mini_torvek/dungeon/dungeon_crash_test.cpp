// A paid dungeon job killed right after the entry press of its first
// repetition went out, and started again on the same game: the run the
// killed job paid for is only observed, never configured or paid again.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "job_journal.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

fixtures::FinishedChild drive_dungeon(const fixtures::TempDir& state, std::vector<std::string> more) {
    std::vector<std::string> all{TORVEK_JOB_DRIVER, "dungeon", state.path().string(), "2"};
    all.insert(all.end(), more.begin(), more.end());
    return fixtures::run_to_end(all);
}

TEST(DungeonEntryCrash, KilledRightAfterThePaidEntryPressTheRestartedJobObservesTheRunAndNeverPaysTwice) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive_dungeon(state, {"kill"});
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    const std::vector<std::string> first = lines_of(state.path() / "presses");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "dungeon.entry.confirm");
    {
        base::VirtualClock clock;
        Store store(state.path() / "store", clock);
        const json snapshot = store.snapshot();
        EXPECT_EQ(snapshot["dungeon_entry_pending"].value("state", ""), "possibly_sent");
        EXPECT_EQ(snapshot["run"].value("completed", -1), 0);
    }
    const std::size_t journalled = journal_presses(state.path() / "journal");

    const fixtures::FinishedChild resumed = drive_dungeon(state, {});
    ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0)
        << resumed.output << "\n" << ::testing::PrintToString(lines_of(state.path() / "lines"));
    const json summary = json::parse(resumed.output);
    EXPECT_EQ(summary["result"], 2);
    EXPECT_EQ(summary["run"].value("state", ""), "complete");
    EXPECT_TRUE(summary["pending"].is_null());
    // One paid entry per repetition: the game entered twice and took the price twice.
    EXPECT_EQ(summary["entries"], 2);
    EXPECT_EQ(summary["balance"], 80);

    // The restarted job's first input was the result's Retry: no option,
    // no selection and no entry press for the run already paid for.
    const std::vector<std::string> all = lines_of(state.path() / "presses");
    const std::vector<std::string> second(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "dungeon.result.retry");
    EXPECT_EQ(std::count(all.begin(), all.end(), "dungeon.entry.confirm"), 2);
    EXPECT_EQ(second.back(), "dungeon.result.exit");
    // The journal saw each of the restarted job's presses once (its wheel
    // steps are no button presses).
    EXPECT_EQ(journal_presses(state.path() / "journal") - journalled,
              static_cast<std::size_t>(std::count_if(second.begin(), second.end(), [](const std::string& p) { return p != "wheel"; })));
}

}  // namespace
}  // namespace mini_torvek::dungeon
