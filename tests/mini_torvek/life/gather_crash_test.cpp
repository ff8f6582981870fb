// A gathering job killed right after the seventh gather of its second batch
// was saved: started again, the same job resumes at 17 with one link click
// for its third batch, stops that batch once at its count 3 and completes
// with 20; across both processes the journal holds one link click per
// batch.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

fixtures::FinishedChild drive(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{TORVEK_JOB_DRIVER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return fixtures::run_to_end(all);
}

// Program clicks of the journal (button down), as client points.
std::vector<std::pair<int, int>> journal_clicks(const std::filesystem::path& journal) {
    std::vector<std::pair<int, int>> out;
    std::ifstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("program mouse ", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string field;
        long flags = 0;
        int x = 0, y = 0;
        while (fields >> field) {
            if (field.rfind("flags=", 0) == 0) flags = std::stol(field.substr(6));
            if (field.rfind("x=", 0) == 0) x = std::stoi(field.substr(2));
            if (field.rfind("y=", 0) == 0) y = std::stoi(field.substr(2));
        }
        if (flags & 0x0002) out.emplace_back(x, y);  // MOUSEEVENTF_LEFTDOWN
    }
    return out;
}

TEST(GatherCrash, AKilledRunResumesAtItsSavedCountWithOneLinkClickPerBatch) {
    fixtures::TempDir state;
    // Batch 1 ends by itself at 10; batch 2 is counting when the save of 17 kills the job.
    const fixtures::FinishedChild killed = drive({state.path().string(), "20", "10r,10", "tit", "17"});
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
    {
        base::VirtualClock clock;
        Store store(state.path() / "store", clock);
        const json run = store.snapshot()["run"];
        EXPECT_EQ(run["actions_completed"], 17);
        EXPECT_NE(run["state"], "complete");
    }
    // Started again: batch 3 counts 3, the stop goes out once, then idle twice.
    const fixtures::FinishedChild resumed = drive({state.path().string(), "20", "3", "tgii"});
    ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0) << resumed.output;
    const json summary = json::parse(resumed.output);
    EXPECT_EQ(summary["result"], 20);
    EXPECT_EQ(summary["stop_actions"], 1);
    EXPECT_EQ(summary["run"]["state"], "complete");
    EXPECT_EQ(summary["run"]["actions_completed"], 20);

    // One link click per batch across both processes.
    const json travel{{"node_id", "mining-02"}, {"link_kind", "nearby"}, {"detail_confirmed", true},
                      {"requirement_met", true}, {"link_confirmed", true}, {"settled", true}, {"scroll_y", 0}};
    const PreparedRecord* link = find_prepared_role(fixtures::pool_1080p().bundle("gather.travel", travel), "gather.travel");
    ASSERT_TRUE(link && link->click_rect());
    const Rect r = *link->click_rect();
    int link_clicks = 0;
    for (const auto& [x, y] : journal_clicks(state.path() / "journal")) {
        link_clicks += x >= r.left() && x < r.right() && y >= r.top() && y < r.bottom();
    }
    EXPECT_EQ(link_clicks, 3);
}

}  // namespace
}  // namespace mini_torvek::life
