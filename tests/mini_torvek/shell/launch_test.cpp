// Role dispatch and the --data-dir option, in-process and through the real
// torvek-app binary with its exit codes.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/launch.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {
namespace fs = std::filesystem;

TEST(ChooseRole, FollowsTheOrderOfTheRules) {
    const std::pair<std::vector<std::string>, Role> cases[] = {
        {{"--ui-check"}, Role::ui_check},
        {{"--ui-check", "--data-dir", "/x"}, Role::window_host},
        {{"--ui-check", "--engine-worker"}, Role::engine_child},
        {{"--self-test", "--engine-worker"}, Role::engine_child},
        {{"--engine-worker", "--map-readonly-broker"}, Role::map_reader},
        {{"--quest-readonly-reader", "--self-test"}, Role::quest_reader},
        {{"--map-readonly-broker", "--quest-readonly-reader"}, Role::map_reader},
        {{"--self-test"}, Role::self_test},
        {{"--whatever", "x"}, Role::window_host},
        {{}, Role::window_host},
    };
    for (const auto& [args, role] : cases) EXPECT_EQ(choose_role(args), role) << ::testing::PrintToString(args);
}

// A snapshot of every path under a folder, to prove a refusal changed nothing.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

class DataDirTest : public ::testing::Test {
protected:
    DataDirTest() {
        fixtures::write_text(good_ / "settings" / "state.json", "{}");
        fs::create_directories(dir_ / "empty");
        fixtures::write_text(dir_ / "file.txt", "x");
        fs::create_directories(dir_ / "folder-state" / "settings" / "state.json");
        fixtures::write_text(dir_ / "real" / "settings" / "state.json", "{}");
        fs::create_directory_symlink(dir_ / "real", dir_ / "junction");
        // "x/link/../target" names x/target in its text, but the system goes
        // through the link and reaches y/target, which holds no data.
        fixtures::write_text(dir_ / "x" / "target" / "settings" / "state.json", "{}");
        fs::create_directories(dir_ / "y" / "inner");
        fs::create_directories(dir_ / "y" / "target");
        fs::create_directory_symlink(dir_ / "y" / "inner", dir_ / "x" / "link");
    }
    std::string message(const std::vector<std::string>& args) {
        return fixtures::error_text([&] { configure_data_path(args, "main"); }, "");
    }
    fixtures::TempDir dir_;
    fs::path good_ = dir_ / "good";
    fixtures::ScopedEnv main_data_{"TORVEK_MAIN_DATA", nullptr};
};

TEST_F(DataDirTest, RefusalsCarryTheirMessagesAndChangeNothing) {
    const std::string g = good_.string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--data-dir", g, "--data-dir", g}, std::string(MSG_DATA_DIR_TWICE)},
        {{"--data-dir"}, std::string(MSG_DATA_DIR_MISSING)},
        {{"--data-dir", "--ui-check"}, std::string(MSG_DATA_DIR_MISSING)},
        {{"--data-dir", "relative/path"}, std::string(MSG_DATA_DIR_INVALID) + "relative/path"},
        {{"--data-dir", (dir_ / "file.txt").string()}, std::string(MSG_DATA_DIR_INVALID) + (dir_ / "file.txt").string()},
        {{"--data-dir", (dir_ / "missing").string()}, std::string(MSG_DATA_DIR_INVALID) + (dir_ / "missing").string()},
        {{"--data-dir", (dir_ / "empty").string()}, std::string(MSG_DATA_DIR_NO_STATE)},
        {{"--data-dir", (dir_ / "folder-state").string()},
         std::string(MSG_DATA_FILE_IS_FOLDER) + (dir_ / "folder-state" / "settings" / "state.json").string()},
        {{"--data-dir", (dir_ / "junction").string()}, std::string(MSG_DATA_FILE_LINKED)},
        {{"--data-dir", (dir_ / "x" / "link" / ".." / "target").string()}, std::string(MSG_DATA_FILE_LINKED)},
    };
    const auto before = tree(dir_.path());
    for (const auto& [args, expected] : cases) EXPECT_EQ(message(args), expected) << ::testing::PrintToString(args);
    EXPECT_EQ(tree(dir_.path()), before);
    EXPECT_EQ(message({"--data-dir", good_.string()}), "");
    EXPECT_EQ(configure_data_path({"--data-dir", good_.string()}, "main"), fs::canonical(good_));
    // The folder is a value for the window host; no process setting changes.
    EXPECT_FALSE(platform::get_env("TORVEK_MAIN_DATA").has_value());
}

TEST_F(DataDirTest, LeadingHomeShorthandIsExpanded) {
    fixtures::ScopedEnv home("HOME", dir_.path().c_str());
    EXPECT_EQ(configure_data_path({"--data-dir", "~/good"}, "main"), fs::canonical(good_));
    EXPECT_EQ(message({"--data-dir", "~/missing"}), std::string(MSG_DATA_DIR_INVALID) + (dir_ / "missing").string());
}

TEST_F(DataDirTest, AbsentOptionAndUnknownScope) {
    EXPECT_EQ(configure_data_path({"--whatever"}, "main"), std::nullopt);
    EXPECT_EQ(message({}), "");
    try {
        configure_data_path({}, "other");
        FAIL();
    } catch (const std::invalid_argument& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_UNKNOWN_SCOPE);
    }
}

// The real binary, run from a private copy of the install folder so that a
// default data root never lands beside the shared build.
class AppBinaryTest : public ::testing::Test {
protected:
    AppBinaryTest() {
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / "torvek-app", install_ / "torvek-app");
        fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", install_ / "resources", fs::copy_options::recursive);
        fixtures::write_text(data_ / "settings" / "state.json", "{}");
    }

    std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& args, const std::string& log) {
        platform::SpawnOptions o;
        o.arguments = {(install_ / "torvek-app").string()};
        o.arguments.insert(o.arguments.end(), args.begin(), args.end());
        for (auto& e : platform::current_environment()) {
            if (e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0 || e.rfind("TORVEK_", 0) == 0) continue;
            o.environment.push_back(e);
        }
        o.error_file = dir_ / log;
        return platform::ChildProcess::spawn(o);
    }

    int run(const std::vector<std::string>& args, const std::string& log = "stderr.txt") {
        auto child = start(args, log);
        EXPECT_TRUE(child->wait_for(fixtures::EVENT_WAIT));
        return child->exit_code().value_or(-1);
    }

    fixtures::TempDir dir_;
    fs::path install_ = dir_.path();
    fs::path data_ = dir_ / "data";
};

TEST_F(AppBinaryTest, RefusedDataDirExitsTwoAndCreatesNothing) {
    const auto before = tree(dir_.path());
    EXPECT_EQ(run({"--data-dir", (dir_ / "nowhere").string()}, "../stderr.txt"), 2);
    fs::remove(dir_.path().parent_path() / "stderr.txt");
    EXPECT_EQ(tree(dir_.path()), before);  // no user-data beside the program either
    EXPECT_EQ(run({"--data-dir", "relative"}), 2);
    const std::string text = fixtures::read_text(dir_ / "stderr.txt");
    EXPECT_NE(text.find("torvek-app 실행 경로 확인"), std::string::npos) << text;
    EXPECT_NE(text.find("기존 데이터 폴더를 확인해 주세요. 설정은 변경하지 않았습니다.\n\n기존 데이터 폴더의 올바른 "
                        "전체 경로가 필요합니다: relative"),
              std::string::npos)
        << text;
    EXPECT_EQ(run({"--data-dir", data_.string(), "--data-dir", data_.string()}), 2);
    EXPECT_EQ(run({"--data-dir", data_.string(), "--data-dir"}), 2);
    // --ui-check with anything else is a window host start, whose option is validated.
    EXPECT_EQ(run({"--ui-check", "--data-dir", "relative"}), 2);
    EXPECT_EQ(run({"--data-dir", "--ui-check"}), 2);
    EXPECT_FALSE(fs::exists(install_ / "user-data"));
}

TEST_F(AppBinaryTest, RoleSwitchesWinOverTheDataDirOption) {
    // An engine child without a host's pipe ends with 1 and no window host runs.
    EXPECT_EQ(run({"--ui-check", "--engine-worker", "--data-dir", "relative"}), 1);
    EXPECT_NE(fixtures::read_text(dir_ / "stderr.txt").find("engine"), std::string::npos);
    // The reader roles refuse any other arguments with exit 2.
    EXPECT_EQ(run({"--self-test", "--map-readonly-broker", "--data-dir"}), 2);
    EXPECT_EQ(run({"--quest-readonly-reader", "--data-dir", "relative"}), 2);
    EXPECT_FALSE(fs::exists(install_ / "user-data"));
    // The UI check alone: without a display its window cannot open, and its
    // result says so in its own folder.
    EXPECT_EQ(run({"--ui-check"}), 1);
    EXPECT_NE(fixtures::read_text(install_ / "user-data" / "ui-check" / "result.json").find("\"success\": false"),
              std::string::npos);
}

}  // namespace
}  // namespace mini_torvek
