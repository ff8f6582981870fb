// An Abyss repair trip killed right after its repair confirm press went
// out, and started again on the same game: the payment that may have been
// sent is only observed until the game shows its effect, never sent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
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

fixtures::FinishedChild drive_repair(const fixtures::TempDir& state, bool kill) {
    std::vector<std::string> all{TORVEK_JOB_DRIVER, "repair", state.path().string()};
    if (kill) all.emplace_back("kill");
    return fixtures::run_to_end(all);
}

TEST(AbyssRepairCrash, KilledRightAfterTheConfirmPressTheRestartOnlyWatchesUntilTheSuccessNoticeAndNeverPaysTwice) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive_repair(state, true);
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output << "\n" << ::testing::PrintToString(lines_of(state.path() / "lines"));
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    const std::vector<std::string> first = lines_of(state.path() / "presses");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "repair.confirm");
    {
        base::VirtualClock clock;
        Store store(state.path() / "store", clock);
        const json snapshot = store.snapshot();
        const json trip = snapshot.value("abyss_repair_checkpoint", json());
        EXPECT_EQ(trip.value("phase", ""), "payment");
        EXPECT_EQ(trip.value("payment", ""), "possibly_sent");
        EXPECT_EQ(trip.value("wings_reserved", false), true);
        EXPECT_EQ(snapshot["run"].value("state", ""), "repairing");
        EXPECT_EQ(snapshot["run"].value("completed", -1), 0);
    }
    const std::size_t journalled = journal_presses(state.path() / "journal");

    const fixtures::FinishedChild resumed = drive_repair(state, false);
    ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0)
        << resumed.output << "\n" << ::testing::PrintToString(lines_of(state.path() / "lines"));
    const json summary = json::parse(resumed.output);
    EXPECT_EQ(summary["result"], 1);
    EXPECT_EQ(summary["run"].value("state", ""), "complete");
    EXPECT_EQ(summary["run"]["abyss_repair_trip"].value("payment", ""), "effect_observed");
    EXPECT_TRUE(summary["checkpoint"].is_null());
    // The game repaired once and took the gold once.
    EXPECT_EQ(summary["repairs"], 1);
    EXPECT_EQ(summary["gold"], 50000 - 1200);
    EXPECT_EQ(summary["entries"], 1);

    // The restarted job sent nothing before the game showed the repair, then
    // closed the shop and went on to the Abyss.
    const std::vector<std::string> all = lines_of(state.path() / "presses");
    const std::vector<std::string> second(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "(repaired)");
    EXPECT_EQ(second.at(1), "ESC");
    EXPECT_EQ(std::count(all.begin(), all.end(), "repair.confirm"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "repair.shop.all"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "T"), 1);
    // The journal holds one confirm press over both processes: the first
    // process's presses, and the restarted job's clicks the game took.
    const auto clicks = std::count_if(second.begin(), second.end(), [](const std::string& p) {
        return p != "ESC" && p != "T" && p != "." && p != "(repaired)" && p != "wheel";
    });
    EXPECT_EQ(journal_presses(state.path() / "journal") - journalled, static_cast<std::size_t>(clicks));
}

}  // namespace
}  // namespace mini_torvek::dungeon
