#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A child saving state.json in a loop is killed at random moments; the file
// must always be a whole document (old or new), never torn or empty.
TEST(StoreCrash, KilledSaverLeavesAWholeDocument) {
    fixtures::TempDir dir;
    const fs::path state = dir.path() / "settings" / "state.json";
    std::mt19937 rng(12345);
    long long last_counter = -1;
    int seen = 0;
    for (int round = 0; round < 30; ++round) {
        // The child has saved once and is saving in a loop when it says so;
        // however slow the machine, the kill then lands among its saves.
        const auto child = fixtures::spawn_with_output({STORE_CRASH_CHILD, dir.path().string()});
        const pid_t pid = child.pid;
        ASSERT_EQ(fixtures::read_output(child.output, 6), "ready\n") << "the child did not start saving";
        close(child.output);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        if (!fs::exists(state)) continue;
        const std::string text = fixtures::read_text(state);
        ASSERT_FALSE(text.empty()) << "round " << round;
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = base::parse_strict(text)) << "round " << round;
        ASSERT_TRUE(doc["ui_settings"].is_object());
        const auto& prefs = doc["ui_settings"];
        if (prefs.contains("pad")) {
            EXPECT_EQ(prefs["pad"].get<std::string>().size(), 100000u);
        }
        const long long counter = prefs.value("counter", 0LL);
        EXPECT_GE(counter, last_counter);  // a later child continues from the saved value
        last_counter = counter;
        ++seen;
    }
    EXPECT_GT(seen, 0);
    EXPECT_GT(last_counter, 0);
}

}  // namespace
