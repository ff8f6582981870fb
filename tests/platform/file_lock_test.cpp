// Lock files and deletion that never follows a link.
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "platform/file_lock.hpp"

namespace platform {
namespace {
namespace fs = std::filesystem;

TEST(LockFileTest, TwoOwnersInOneProcessExcludeEachOther) {
    fixtures::TempDir dir;
    LockFile a(dir / "x.lock");
    LockFile b(dir / "x.lock");
    EXPECT_TRUE(a.try_lock());
    EXPECT_FALSE(b.try_lock());
    EXPECT_TRUE(lock_file_busy(dir / "x.lock"));
    a.unlock();
    EXPECT_TRUE(b.try_lock());
    // A bounded wait for a lock another owner keeps ends without it.
    EXPECT_FALSE(a.lock_within(std::chrono::milliseconds(20)));
    b.unlock();
    EXPECT_TRUE(a.lock_within(std::chrono::milliseconds(0)));
    a.unlock();
    EXPECT_TRUE(b.try_lock());
    EXPECT_EQ(fixtures::read_text(dir / "x.lock"), "1");
    fs::create_symlink(dir / "x.lock", dir / "l.lock");
    EXPECT_THROW(LockFile(dir / "l.lock"), LinkedPathError);
}

TEST(RemoveTree, RemovesPlainTreesAndNeverFollowsALink) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "t" / "a" / "b" / "f.txt", "x");
    fixtures::write_text(dir / "t" / "g.txt", "y");
    EXPECT_FALSE(tree_has_link(dir / "t"));
    remove_tree_no_follow(dir / "t");
    EXPECT_FALSE(fs::exists(dir / "t"));

    fixtures::write_text(dir / "outside" / "keep.txt", "keep");
    fixtures::write_text(dir / "u" / "a" / "f.txt", "x");
    fs::create_directory_symlink(dir / "outside", dir / "u" / "a" / "link");
    EXPECT_TRUE(tree_has_link(dir / "u"));
    EXPECT_THROW(remove_tree_no_follow(dir / "u"), LinkedPathError);
    EXPECT_EQ(fixtures::read_text(dir / "outside" / "keep.txt"), "keep");

    fs::create_directory_symlink(dir / "outside", dir / "v");
    EXPECT_TRUE(tree_has_link(dir / "v"));
    EXPECT_THROW(remove_tree_no_follow(dir / "v"), LinkedPathError);
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
}

}  // namespace
}  // namespace platform
