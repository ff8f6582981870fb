// Child processes, the process list and the platform records.
#include <gtest/gtest.h>

#include <unistd.h>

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

TEST(ChildProcessTest, PipedOutputIsReadWhileTheChildRuns) {
    SpawnOptions o;
    o.environment = current_environment();
    o.pipe_output = true;
    // Far more than a pipe holds: the child only ends if it is read meanwhile.
    o.arguments = {"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo warning >&2; exit 3"};
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child->wait_for(std::chrono::seconds(60)));
    const PipedOutput out = child->output(std::chrono::seconds(30));
    EXPECT_TRUE(out.complete);
    EXPECT_FALSE(out.overflow);
    EXPECT_EQ(out.output, std::string(3000000, '\0'));
    EXPECT_EQ(out.error, "warning\n");
    EXPECT_EQ(child->exit_code(), 3);

    o.pipe_limit = 1000;
    auto capped = ChildProcess::spawn(o);
    const PipedOutput cut = capped->output(std::chrono::seconds(60));
    EXPECT_TRUE(cut.overflow);
    EXPECT_EQ(cut.output.size(), 1000u);
}

TEST(ChildProcessTest, TerminationIsAskedPolitelyOrForced) {
    SpawnOptions o;
    o.environment = current_environment();
    o.pipe_output = true;
    o.arguments = {"/bin/sleep", "30"};
    auto polite = ChildProcess::spawn(o);
    polite->request_termination();
    ASSERT_TRUE(polite->wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(polite->exit_code(), 128 + 15);

    // A child that ignores the request only ends when forced.
    o.arguments = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    auto stubborn = ChildProcess::spawn(o);
    while (stubborn->output(std::chrono::milliseconds(10)).output.empty()) {
    }
    stubborn->request_termination();
    EXPECT_FALSE(stubborn->wait_for(std::chrono::milliseconds(200)));
    stubborn->terminate();
    ASSERT_TRUE(stubborn->wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(stubborn->exit_code(), 128 + 9);
    stubborn->close_pipes();
}

// A child of a group of its own leads it (the terminal's interrupt of this
// program's group never reaches it); any other child shares this group.
TEST(ChildProcessTest, AChildInAGroupOfItsOwnLeadsIt) {
    SpawnOptions o;
    o.environment = current_environment();
    o.arguments = {"/bin/sleep", "30"};
    auto shared = ChildProcess::spawn(o);
    o.own_process_group = true;
    auto apart = ChildProcess::spawn(o);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(shared->pid())), ::getpgrp());
    EXPECT_EQ(::getpgid(static_cast<pid_t>(apart->pid())), static_cast<pid_t>(apart->pid()));
    for (auto* child : {shared.get(), apart.get()}) {
        child->terminate();
        EXPECT_TRUE(child->wait_for(fixtures::EVENT_WAIT));
    }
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
