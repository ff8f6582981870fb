#include <gtest/gtest.h>

#include <unistd.h>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/paths.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mini_torvek;

TEST(Paths, DataRootFromTheEnvironmentIsCreatedWithItsSections) {
    fixtures::TempDir dir;
    const fs::path root = dir / "deep/new/user-data";
    fixtures::ScopedEnv env("TORVEK_MAIN_DATA", root.c_str());
    EXPECT_EQ(data_dir(), root);
    for (const auto& [made, name] : {std::pair{settings_dir(), "settings"}, {logs_dir(), "logs"},
                                     {runtime_dir(), "runtime"}, {exports_dir(), "exports"}}) {
        EXPECT_EQ(made, root / name);
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_FALSE(fs::is_symlink(made));
    }
    // An explicit root wins over the environment.
    EXPECT_EQ(logs_dir(dir / "other"), dir / "other/logs");
}

TEST(Paths, DefaultDataRootLiesBesideTheProgram) {
    fixtures::ScopedEnv env("TORVEK_MAIN_DATA", nullptr);
    fixtures::ScopedEnv pipe("TORVEK_ENGINE_PIPE", nullptr);
    EXPECT_EQ(install_dir() / "user-data", fs::path(install_dir()) / std::string(DATA_FOLDER_NAME));
    EXPECT_EQ(resource_dir(), install_dir() / "resources");
}

TEST(Paths, EngineChildTakesItsRootsFromTheEnvironment) {
    fixtures::TempDir dir;
    fixtures::ScopedEnv pipe("TORVEK_ENGINE_PIPE", "torvek-engine-x");
    fixtures::ScopedEnv inst("TORVEK_INSTALL_ROOT", dir.path().c_str());
    fixtures::ScopedEnv res("TORVEK_ENGINE_RESOURCES", (dir / "update/resources").c_str());
    fixtures::ScopedEnv data("TORVEK_ENGINE_DATA", (dir / "chosen").c_str());
    fixtures::ScopedEnv main_data("TORVEK_MAIN_DATA", (dir / "inherited").c_str());
    EXPECT_EQ(install_dir(), dir.path());
    EXPECT_EQ(resource_dir(), dir / "update/resources");
    // The host's chosen root wins over a root the child merely inherited.
    EXPECT_EQ(data_dir(), dir / "chosen");
    EXPECT_EQ(settings_dir(), dir / "chosen/settings");
    // Outside an engine child the same variables are ignored.
    fixtures::ScopedEnv no_pipe("TORVEK_ENGINE_PIPE", nullptr);
    EXPECT_NE(install_dir(), dir.path());
    EXPECT_EQ(data_dir(), dir / "inherited");
}

TEST(Paths, ALinkInTheRootOrAnyAncestorIsRefusedBeforeAnythingIsCreated) {
    fixtures::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "junction");
    EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "junction/user-data"); }), MSG_DATA_ROOT_LINKED);
    EXPECT_FALSE(fs::exists(dir / "real/user-data"));
    EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "junction"); }), MSG_DATA_ROOT_LINKED);
    // A ".." after the link does not take the link out of the path.
    EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "junction/../other"); }), MSG_DATA_ROOT_LINKED);
    EXPECT_EQ(fixtures::error_text([&] { plain_data_file(dir / "junction/../settings/state.json"); }), MSG_DATA_FILE_LINKED);
    EXPECT_FALSE(fs::exists(dir / "other"));

    fixtures::ScopedEnv env("TORVEK_MAIN_DATA", (dir / "junction/new").c_str());
    EXPECT_EQ(fixtures::error_text([] { data_dir(); }), MSG_DATA_ROOT_LINKED);
    EXPECT_FALSE(fs::exists(dir / "real/new"));
}

TEST(Paths, ALinkedSectionIsRefusedAndNotFollowed) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root/logs");
    EXPECT_EQ(fixtures::error_text([&] { logs_dir(dir / "root"); }), MSG_SECTION_LINKED);
    EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "root", {"logs", "inner"}); }), MSG_SECTION_LINKED);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(Paths, PartsMustBePlainNames) {
    fixtures::TempDir dir;
    for (const char* part : {"a/b", "..", ".", "", "/abs", "a\\b"}) {
        try {
            contained_directory(dir / "root", {part});
            ADD_FAILURE() << "accepted " << part;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), MSG_BAD_PART) << part;
        }
    }
    // Only the root itself was created; nothing for any refused part.
    EXPECT_TRUE(fs::is_empty(dir / "root"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(contained_directory(dir / "root", {"a", "b"}), dir / "root/a/b");
    EXPECT_TRUE(fs::is_directory(dir / "root/a/b"));
}

TEST(Paths, PlainDataFileChecks) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "settings/state.json");
    EXPECT_EQ(fixtures::error_text([&] { plain_data_file(dir / "settings/state.json"); }),
              std::string(MSG_DATA_FILE_IS_FOLDER) + (dir / "settings/state.json").string());
    EXPECT_EQ(plain_data_file(dir / "settings/missing.json"), dir / "settings/missing.json");
    fs::create_directory_symlink(dir / "settings", dir / "alias");
    EXPECT_EQ(fixtures::error_text([&] { plain_data_file(dir / "alias/missing.json"); }), MSG_DATA_FILE_LINKED);
    fixtures::write_text(dir / "target.json", "{}");
    fs::create_symlink(dir / "target.json", dir / "link.json");
    EXPECT_EQ(fixtures::error_text([&] { plain_data_file(dir / "link.json"); }), MSG_DATA_FILE_LINKED);
    EXPECT_TRUE(linked(dir / "link.json"));
    EXPECT_FALSE(linked(dir / "target.json"));
}

TEST(Paths, AReadOnlyLocationGivesTheCannotWriteMessageAndNothingElseIsTried) {
    if (::geteuid() == 0) {
        // root ignores permission bits; a file in the way fails the same step.
        fixtures::TempDir dir;
        fixtures::write_text(dir / "blocked", "");
        EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "blocked/user-data"); }), MSG_DATA_UNWRITABLE);
        EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir.path(), {"blocked"}); }), MSG_DATA_UNWRITABLE);
        EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "blocked");
        return;
    }
    fixtures::TempDir dir;
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "ro/user-data"); }), MSG_DATA_UNWRITABLE);
    EXPECT_EQ(fixtures::error_text([&] { contained_directory(dir / "ro", {"logs"}); }), MSG_DATA_UNWRITABLE);
}

}  // namespace
