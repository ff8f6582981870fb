#include "mini_torvek/window/windows.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process_memory.hpp"

namespace {

using namespace mini_torvek;

TEST(ProcessImage, ARunningClientIsNamedByItsImageFile) {
    fixtures::TempDir dir;
    fixtures::FixtureGame game(fixtures::MemoryImage{}, dir.path() / "Client Folder");
    const std::string path = process_image_path(game.pid());
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::canonical(dir.path() / "Client Folder" / "MabinogiMobile.exe"));
    EXPECT_EQ(process_image_name(game.pid()), "MabinogiMobile.exe");
    const auto pid = game.pid();
    game.exit(0);
    // A process that is gone answers the empty text, never an old name.
    EXPECT_EQ(process_image_path(pid), "");
    EXPECT_EQ(process_image_name(pid), "");
}

TEST(ProcessImage, WindowsPathsAndRefusedQueriesThroughTheProcessCalls) {
    fixtures::MemoryImage image;
    image.image_path = "C:\\Games\\Mabinogi Mobile\\MABINOGIMOBILE.EXE";
    {
        fixtures::FakeProcess process(image);
        EXPECT_EQ(process_image_path(image.pid, process), image.image_path);
        EXPECT_EQ(process_image_name(image.pid, process), "MABINOGIMOBILE.EXE");
        EXPECT_EQ(process.open_handles(), 0u);
        EXPECT_EQ(process_image_name(image.pid + 1, process), "");
    }
    {
        fixtures::FakeProcess process(image);
        process.fail_open(platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(process_image_path(image.pid, process), "");
    }
    {
        fixtures::FakeProcess process(image);
        process.fail_image_query(platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(process_image_name(image.pid, process), "");
        EXPECT_EQ(process.open_handles(), 0u);
    }
    image.image_path = "MabinogiMobile.exe";
    fixtures::FakeProcess process(image);
    EXPECT_EQ(process_image_name(image.pid, process), "MabinogiMobile.exe");
}

}  // namespace
