// A travel-snack restock killed around its craft press and started again on
// the same game: the craft is never sent twice. Killed right after the
// press, the restarted job proves the craft from the stock, acknowledges the
// result window and closes the menu; killed once the receipt was saved but
// before the press reached the game, the restarted job only observes while
// the receipt stays open.
#include <gtest/gtest.h>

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
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "job_journal.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

fixtures::FinishedChild drive_snack(const fixtures::TempDir& state, const char* kill = nullptr) {
    std::vector<std::string> all{TORVEK_JOB_DRIVER, "snack", state.path().string()};
    if (kill) all.emplace_back(kill);
    return fixtures::run_to_end(all);
}

// The journal's button-down presses inside the prepared rectangle of a role.
int presses_in(const fixtures::TempDir& state, std::string_view scene, std::string_view role) {
    const PreparedRecord* record = find_prepared_role(fixtures::pool_1080p().bundle(scene, json::object()), role);
    EXPECT_TRUE(record && record->click_rect());
    if (!record || !record->click_rect()) return -1;
    const Rect r = *record->click_rect();
    int n = 0;
    for (const std::string& line : lines_of(state.path() / "journal")) {
        if (line.rfind("program mouse ", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        long flags = 0;
        int x = 0, y = 0;
        for (std::string field; fields >> field;) {
            if (field.rfind("flags=", 0) == 0) flags = std::stol(field.substr(6));
            if (field.rfind("x=", 0) == 0) x = std::stoi(field.substr(2));
            if (field.rfind("y=", 0) == 0) y = std::stoi(field.substr(2));
        }
        n += (flags & 0x0002) && x >= r.left() && x < r.right() && y >= r.top() && y < r.bottom();  // MOUSEEVENTF_LEFTDOWN
    }
    return n;
}

json stored(const fixtures::TempDir& state, const char* key) {
    base::VirtualClock clock;
    Store store(state.path() / "store", clock);
    return store.snapshot().value(key, json(nullptr));
}

json finished(const fixtures::FinishedChild& child) {
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    return json::parse(child.output);
}

TEST(SnackCrash, KilledRightAfterTheCraftPressTheRestartProvesItFromTheStockAndNeverCraftsAgain) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive_snack(state, "craft");
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    EXPECT_EQ(lines_of(state.path() / "crafts"), std::vector<std::string>{"craft 3"});
    const json receipt = stored(state, "snack_pending");
    EXPECT_EQ(receipt.value("action", ""), "craft");
    EXPECT_EQ(receipt.value("quantity", 0), 3);

    const json summary = finished(drive_snack(state));
    // Settled from the stock: 1 before, 4 after.
    EXPECT_EQ(summary["answer"]["settled"]["여행자 간식"], (json{{"total", 4}, {"locked", 0}})) << summary;
    EXPECT_EQ(summary["screen"], 0);  // the result acknowledged and the menu closed
    EXPECT_TRUE(summary["pending"].is_null());
    EXPECT_TRUE(summary["cleanup"].is_null());
    EXPECT_EQ(lines_of(state.path() / "crafts"), std::vector<std::string>{"craft 3"});
    // Over both processes: one craft press, one confirm of its result window.
    EXPECT_EQ(presses_in(state, "snack.detail", "snack.craft"), 1);
    EXPECT_EQ(presses_in(state, "snack.result", "snack.result.confirm"), 1);
}

TEST(SnackCrash, KilledAfterTheReceiptBeforeThePressTheRestartOnlyObservesWhileTheReceiptStaysOpen) {
    fixtures::TempDir state;
    const fixtures::FinishedChild killed = drive_snack(state, "receipt");
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    const json receipt = stored(state, "snack_pending");
    EXPECT_EQ(receipt.value("action", ""), "craft");
    EXPECT_EQ(receipt.value("quantity", 0), 3);
    EXPECT_EQ(presses_in(state, "snack.detail", "snack.craft"), 0);
    const std::size_t journalled = lines_of(state.path() / "journal").size();

    // The restarted job watches the stock and the screen until it is stopped:
    // no input at all, the receipt unchanged.
    const json summary = finished(drive_snack(state));
    EXPECT_EQ(summary["answer"], "cancelled") << summary;
    EXPECT_EQ(summary["inputs"], 0);
    EXPECT_EQ(summary["pending"], receipt);
    EXPECT_EQ(lines_of(state.path() / "journal").size(), journalled);
    EXPECT_TRUE(lines_of(state.path() / "crafts").empty());
    EXPECT_EQ(presses_in(state, "snack.detail", "snack.craft"), 0);
}

}  // namespace
}  // namespace mini_torvek::dungeon
