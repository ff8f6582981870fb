#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "platform/fs.hpp"

namespace {
namespace fs = std::filesystem;

TEST(PlatformFs, LinksAreFoundAtThePathOrAnyAncestor) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "real/inner");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_FALSE(platform::is_link(dir / "real"));
    EXPECT_TRUE(platform::is_link(dir / "link"));
    EXPECT_FALSE(platform::path_or_ancestor_linked(dir / "real/inner"));
    EXPECT_TRUE(platform::path_or_ancestor_linked(dir / "link"));
    EXPECT_TRUE(platform::path_or_ancestor_linked(dir / "link/inner/not-yet"));
    // The path is walked as the system walks it: ".." neither hides a link
    // behind it nor erases one before it (the system goes through the link).
    EXPECT_TRUE(platform::path_or_ancestor_linked(dir / "real/../link/inner"));
    EXPECT_TRUE(platform::path_or_ancestor_linked(dir / "link/../real/inner"));
    EXPECT_FALSE(platform::path_or_ancestor_linked(dir / "real/inner/../../real/"));
    // A dangling link is still a link.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(platform::is_link(dir / "dangling"));
}

TEST(PlatformFs, FileIdentityTellsSameAndChangedFiles) {
    fixtures::TempDir dir;
    EXPECT_FALSE(platform::file_identity(dir / "missing").has_value());
    fixtures::write_text(dir / "a", "one");
    const auto first = platform::file_identity(dir / "a");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_regular);
    EXPECT_EQ(first->size, 3u);
    fs::create_hard_link(dir / "a", dir / "b");
    const auto hard = platform::file_identity(dir / "b");
    EXPECT_TRUE(hard->same_file(*first));
    EXPECT_EQ(hard->link_count, 2u);
    fixtures::write_text(dir / "a", "longer");
    EXPECT_NE(*platform::file_identity(dir / "a"), *first);
    fs::create_symlink(dir / "a", dir / "c");
    EXPECT_TRUE(platform::file_identity(dir / "c")->is_link);
    // Followed, the link is the file it points at; a dangling one is nothing.
    EXPECT_EQ(*platform::target_identity(dir / "c"), *platform::file_identity(dir / "a"));
    fs::create_symlink(dir / "nowhere", dir / "d");
    EXPECT_FALSE(platform::target_identity(dir / "d").has_value());
}

TEST(PlatformFs, ExecutablePathIsAbsolute) {
    EXPECT_TRUE(platform::executable_path().is_absolute());
    EXPECT_TRUE(fs::exists(platform::executable_path()));
}

}  // namespace
