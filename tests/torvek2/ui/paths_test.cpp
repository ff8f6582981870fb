#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/engine_folders.hpp"
#include "mini_torvek/core/engine_payload_selection.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;

TEST(QuestPaths, TheDataRootFollowsTheActiveUpdate) {
    fixtures::TempDir dir;
    // Packaged: the folder that holds the host's resources.
    EXPECT_EQ(paths::root(), mini_torvek::resource_dir().parent_path());

    const fs::path update = dir / "update" / "resources" / "integrated-engine";
    mini_torvek::select_engine_payload({{"root", update.string()}, {"modules", nlohmann::json::object()}});
    EXPECT_EQ(paths::root(), update);
    EXPECT_FALSE(fs::exists(update));
    {
        paths::RootSourceScope scope([&] { return dir / "mine"; });
        EXPECT_EQ(paths::root(), dir / "mine");
    }
    EXPECT_EQ(paths::root(), update);
    mini_torvek::select_engine_payload(nullptr);
    EXPECT_EQ(paths::root(), mini_torvek::resource_dir().parent_path());
}

TEST(QuestPaths, UserDataIsTheEngineChildsHandedRootOnlyInAnEngineChild) {
    fixtures::TempDir dir;
    const fs::path beside = platform::executable_path().parent_path() / "user-data";
    const bool beside_existed = fs::exists(beside);
    const struct {
        const char* name;
        const char* pipe;
        const char* engine_data;
        const char* main_data;
        fs::path expected;
    } cases[] = {
        {"an engine child", "pipe-1", "engine", "main", dir / "engine"},
        {"no pipe: the handed root is ignored", nullptr, "engine", "main", dir / "main"},
        {"an empty pipe is no child", "", "engine", "main", dir / "main"},
        {"a child without a handed root", "pipe-1", "", "main", dir / "main"},
        {"nothing named", "pipe-1", "", "", beside},
    };
    for (const auto& c : cases) {
        const auto in_dir = [&](const char* v) -> std::string { return v && *v ? (dir / v).string() : std::string(v ? v : ""); };
        const std::string engine = in_dir(c.engine_data);
        const std::string main = in_dir(c.main_data);
        fixtures::ScopedEnv pipe("TORVEK_ENGINE_PIPE", c.pipe);
        fixtures::ScopedEnv engine_env("TORVEK_ENGINE_DATA", engine.c_str());
        fixtures::ScopedEnv main_env("TORVEK_MAIN_DATA", main.c_str());
        const fs::path got = paths::user_data();
        EXPECT_EQ(got, fs::canonical(c.expected)) << c.name;
        EXPECT_TRUE(fs::is_directory(got)) << c.name;
    }
    if (!beside_existed) fs::remove(beside);

    // Inside an engine module the pipe's name is gone, but the launcher
    // handed the module its folders: still the engine child's data root.
    const auto saved = mini_torvek::named_engine_folders();
    mini_torvek::set_engine_folders(dir / "install", dir / "install" / "resources");
    {
        fixtures::ScopedEnv pipe("TORVEK_ENGINE_PIPE", nullptr);
        const std::string engine = (dir / "module-data").string();
        fixtures::ScopedEnv engine_env("TORVEK_ENGINE_DATA", engine.c_str());
        fixtures::ScopedEnv main_env("TORVEK_MAIN_DATA", nullptr);
        const fs::path got = paths::user_data();
        EXPECT_EQ(got, fs::canonical(dir / "module-data"));
    }
    mini_torvek::restore_engine_folders(saved);
}

TEST(QuestPaths, ALinkedUserDataParentIsRefusedAndNothingIsCreated) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    const std::string main = (dir / "linked" / "data").string();
    fixtures::ScopedEnv pipe("TORVEK_ENGINE_PIPE", nullptr);
    fixtures::ScopedEnv main_env("TORVEK_MAIN_DATA", main.c_str());
    EXPECT_EQ(fixtures::error_text([] { paths::user_data(); }), std::string(mini_torvek::MSG_DATA_ROOT_LINKED));
    EXPECT_FALSE(fs::exists(dir / "real" / "data"));
}

}  // namespace
}  // namespace torvek2
