// The pieces the elevated read roles stand on: the "runas" stand-in with the
// Windows command-line rules, pipes at a chosen name, and folders opened
// without following links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include <system_error>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/message_pipe.hpp"
#include "platform/shell_execute.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsCommandLine, ArgumentsSurviveQuotingAndSplitting) {
    const std::vector<std::string> arguments = {"plain", "two words", "", "say \"hi\"", "trailing\\", "C:\\Program Files\\x\\",
                                                "\\\\server\\share", "한글 경로", "a\\\\\"b"};
    std::string line;
    for (const auto& a : arguments) line += (line.empty() ? "" : " ") + quote_windows_argument(a);
    EXPECT_EQ(split_windows_parameters(line), arguments);
    EXPECT_EQ(quote_windows_argument("two words"), "\"two words\"");
    EXPECT_EQ(split_windows_parameters(R"(--role "C:\dir with space\request.json")"),
              (std::vector<std::string>{"--role", R"(C:\dir with space\request.json)"}));
    EXPECT_EQ(split_windows_parameters(R"(a\\\"b "c""d")"), (std::vector<std::string>{R"(a\"b)", R"(c"d)"}));
}

TEST(RunasStandIn, StartsOnlyTheRunningExecutableAndRecordsEveryCall) {
    fixtures::TempDir dir;
    const fs::path self = executable_path();
    RunasStandIn shell(self);
    auto run = [&](const std::string& verb, const fs::path& file) {
        ShellExecuteInfoW info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = verb;
        info.lpFile = file.string();
        info.lpParameters = "--gtest_list_tests \"--gtest_filter=Nothing here\"";
        info.lpDirectory = dir.path().string();
        const std::uint32_t result = shell.shell_execute_ex(info);
        return std::make_pair(result, info.hProcess);
    };
    fs::copy_file(self, dir / "copy");
    fs::create_symlink(self, dir / "link");
    EXPECT_EQ(run("open", self).first, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(run("runas", dir / "copy").first, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(run("runas", dir / "link").first, ERROR_FILE_NOT_FOUND);
    shell.fail_with(ERROR_CANCELLED);
    EXPECT_EQ(run("runas", self).first, ERROR_CANCELLED);
    shell.fail_with(0);
    const auto [result, handle] = run("runas", self);
    ASSERT_EQ(result, ERROR_SUCCESS);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(shell.processes().wait_for_single_object(handle, 60'000).result, WAIT_OBJECT_0);
    EXPECT_NE(shell.processes().get_process_id(handle), 0u);
    shell.processes().close_handle(handle);
    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].pid, 0u) << i;
    EXPECT_EQ(calls[4].arguments, (std::vector<std::string>{"--gtest_list_tests", "--gtest_filter=Nothing here"}));
    EXPECT_EQ(shell.exit_code(4), 0);
}

TEST(NamedPipe, OnlyTheFirstListenerOfANameListens) {
    const std::string name = "torvek-test-" + base::random_hex(16);
    auto first = PipeListener::at_name("\\\\.\\pipe\\" + name);
    try {
        PipeListener::at_name(name);
        ADD_FAILURE() << "a second listener";
    } catch (const PipeError& e) {
        EXPECT_STREQ(e.what(), "pipe name in use");
    }
    auto client = connect_named_pipe("\\\\.\\pipe\\" + name);
    auto server = first->accept(std::chrono::seconds(10));
    ASSERT_NE(server, nullptr);
    client->send("ping");
    EXPECT_EQ(server->receive(16), "ping");
    EXPECT_THROW(PipeListener::at_name("../escape"), PipeError);
    EXPECT_THROW(connect_named_pipe("a/b"), PipeError);
    struct stat st {};
    ASSERT_EQ(::lstat(fs::path(first->name()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FolderHandle, ALinkAnywhereOnThePathIsRefusedAndNamesStayInside) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "real" / "inner");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_THROW(FolderHandle(dir / "linked" / "inner"), std::system_error);
    EXPECT_THROW(FolderHandle(dir / "linked"), std::system_error);
    FolderHandle folder(dir / "real" / "inner");
    EXPECT_TRUE(folder.owned_by_current_user());
    folder.create("a.json", "{}", 0600);
    EXPECT_THROW(folder.create("a.json", "again"), std::system_error);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "real" / "inner" / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.read("a.json", 1), "{}");  // one byte over the limit says "longer"
    folder.rename("a.json", "b.json");
    EXPECT_FALSE(folder.exists("a.json"));
    fs::create_symlink(dir / "real" / "inner" / "b.json", dir / "real" / "inner" / "c.json");
    EXPECT_TRUE(folder.entry("c.json")->is_link);
    EXPECT_THROW(folder.read("c.json", 10), std::system_error);
    EXPECT_THROW(folder.exists("../inner"), std::system_error);
    // The folder moved away and replaced by a link: the handle still means the folder.
    fs::rename(dir / "real" / "inner", dir / "moved");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "inner");
    folder.create("d.json", "x");
    EXPECT_TRUE(fs::exists(dir / "moved" / "d.json"));
    // The listing is of the open folder, links named but not followed, and
    // a second listing starts from the beginning again.
    fs::create_directory(dir / "moved" / "sub");
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> names = folder.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"b.json", "c.json", "d.json", "sub"}));
    }
    EXPECT_TRUE(folder.remove("d.json"));
    EXPECT_FALSE(folder.remove("d.json"));
}

}  // namespace
}  // namespace platform
