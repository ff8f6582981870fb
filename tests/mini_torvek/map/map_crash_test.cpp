// A map move killed right after the game took its move press, or its marker
// click: started again for the same destination, the move never repeats a
// press the game already has. After the move press it sends no input at all
// and ends "arrived" once the walk arrives; after the marker click it never
// clicks the marker again and presses the move button once.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

fixtures::FinishedChild drive(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{TORVEK_MAP_DRIVER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return fixtures::run_to_end(all);
}

TEST(MapCrash, AKilledMoveResumesWithoutRepeatingAPressTheGameAlreadyHas) {
    const struct {
        const char* kill_after;
        const char* phase_left;
        bool resume_sends_nothing;
    } cases[] = {
        {"move", "move_sent", true},
        {"marker", "select_sent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kill_after);
        fixtures::TempDir state;
        const fixtures::FinishedChild killed = drive({state.path().string(), c.kill_after});
        ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
        EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
        {
            base::VirtualClock clock;
            Store store(state.path() / "store", clock);
            EXPECT_EQ(store.snapshot()["map_movement_pending"]["phase"], c.phase_left);
        }

        const fixtures::FinishedChild resumed = drive({state.path().string()});
        ASSERT_TRUE(WIFEXITED(resumed.status) && WEXITSTATUS(resumed.status) == 0) << resumed.output;
        const json summary = json::parse(resumed.output);
        EXPECT_EQ(summary["result"]["state"], "arrived");
        EXPECT_EQ(summary["receipt"]["phase"], "arrived");
        // Across both processes the game took one marker click and one move press.
        EXPECT_EQ(summary["selections"], 1);
        EXPECT_EQ(summary["move_presses"], 1);
        if (c.resume_sends_nothing) {
            EXPECT_EQ(summary["inputs"], 0);  // not even a map-open click
        } else {
            EXPECT_GT(summary["inputs"], 0);
        }
    }
}

}  // namespace
}  // namespace mini_torvek
