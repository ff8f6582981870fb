// Child processes, the process list and the platform records.
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "platform/process.hpp"
#include "platform/win_records.hpp"

namespace platform {
namespace {

static_assert(sizeof(ProcessEntry32W) == PROCESSENTRY32W_SIZE_X64);
static_assert(sizeof(OpenFileNameW) == OPENFILENAMEW_SIZE_X64);
static_assert(sizeof(TcpOwnerRow) == 24);
static_assert(sizeof(PcapHeader) == 16 && sizeof(PcapStats) == 16);

TEST(ChildProcessTest, RunsWithTheGivenEnvironmentAndFolderAndReportsItsExit) {
    fixtures::TempDir dir;
    SpawnOptions o;
    o.arguments = {"/bin/sh", "-c", "echo \"$ONLY\" > out.txt; pwd >> out.txt; exit 7"};
    o.environment = {"ONLY=value"};
    o.working_directory = dir.path();
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child->wait_for(fixtures::EVENT_WAIT));
    EXPECT_EQ(child->exit_code(), 7);
    EXPECT_EQ(fixtures::read_text(dir / "out.txt"), "value\n" + dir.path().string() + "\n");

    o.arguments = {"/bin/sleep", "30"};
    auto sleeper = ChildProcess::spawn(o);
    EXPECT_TRUE(sleeper->running());
    EXPECT_FALSE(sleeper->wait_for(std::chrono::milliseconds(10)));
    sleeper->terminate();
    ASSERT_TRUE(sleeper->wait_for(fixtures::EVENT_WAIT));
    EXPECT_FALSE(process_exists(sleeper->pid()));
}

TEST(ProcessSnapshotTest, HoldsThisProcessWithItsParentAndName) {
    const auto list = process_snapshot();
    const auto self = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.pid == current_process_id(); });
    ASSERT_NE(self, list.end());
    EXPECT_GT(self->parent, 0u);
    EXPECT_EQ(entry_exe_name(*self), "platform_test");
}

}  // namespace
}  // namespace platform
