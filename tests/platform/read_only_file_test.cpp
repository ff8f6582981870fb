#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "fixtures/temp_dir.hpp"
#include "platform/fs.hpp"

namespace {

TEST(PlatformFs, ReadOnlyFileReadsWhatItOpenedAndRefusesALinkAtTheEnd) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "a", "abcdef");
    platform::ReadOnlyFile file(dir / "a");
    const auto opened = file.identity();
    EXPECT_TRUE(opened.same_file(*platform::file_identity(dir / "a")));
    EXPECT_EQ(file.read_at_most(4), "abcd");
    EXPECT_EQ(file.read_at_most(100), "ef");
    EXPECT_EQ(file.read_at_most(100), "");

    std::filesystem::create_symlink(dir / "a", dir / "link");
    try {
        platform::ReadOnlyFile linked(dir / "link");
        ADD_FAILURE() << "a link was opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
    }
    EXPECT_THROW(platform::ReadOnlyFile(dir / "missing"), std::system_error);
}

// A regular file is read in one call sized by the file, then its end is
// confirmed: sizes around that probe and the old chunk, with limits on either side.
TEST(PlatformFs, ReadAtMostReadsEveryByteUpToTheLimitWhateverTheFileSize) {
    fixtures::TempDir dir;
    for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 300000u}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        fixtures::write_text(dir / "f", content);
        for (const std::size_t limit : {static_cast<std::size_t>(-1), size + 1, size, size / 2}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " limit " << limit);
            platform::ReadOnlyFile file(dir / "f");
            EXPECT_EQ(file.read_at_most(limit), content.substr(0, std::min(size, limit)));
        }
        platform::ReadOnlyFile file(dir / "f");
        file.read_at_most(size / 2);
        EXPECT_EQ(file.read_at_most(static_cast<std::size_t>(-1)), content.substr(size / 2));
    }
}

TEST(PlatformFs, ReadAtLeavesThePositionAndStopsAtTheEnd) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "a", "abcdef");
    platform::ReadOnlyFile file(dir / "a");
    char buffer[8] = {};
    EXPECT_EQ(file.read_at(2, buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    EXPECT_EQ(file.read_at(4, buffer, 8), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(file.read_at(9, buffer, 8), 0u);
    EXPECT_EQ(file.read_at_most(2), "ab");
}

int error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST(PlatformFs, NewFileAndRenameNeverReplaceAnExistingEntry) {
    fixtures::TempDir dir;
    {
        platform::NewFile file(dir / "new");
        file.write("first");
        file.sync();
        file.close();
        file.close();
    }
    EXPECT_EQ(fixtures::read_text(dir / "new"), "first");
    EXPECT_EQ(error_of([&] { platform::NewFile again(dir / "new"); }), EEXIST);
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(error_of([&] { platform::NewFile linked(dir / "dangling"); }), EEXIST);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    fixtures::write_text(dir / "other", "second");
    EXPECT_EQ(error_of([&] { platform::rename_no_replace(dir / "other", dir / "new"); }), EEXIST);
    EXPECT_EQ(fixtures::read_text(dir / "new"), "first");
    platform::rename_no_replace(dir / "other", dir / "moved");
    EXPECT_EQ(fixtures::read_text(dir / "moved"), "second");

    std::filesystem::create_directories(dir / "d1" / "x");
    std::filesystem::create_directories(dir / "d2");
    EXPECT_EQ(error_of([&] { platform::rename_no_replace(dir / "d1", dir / "d2"); }), EEXIST);
    platform::rename_no_replace(dir / "d1", dir / "d3");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d3" / "x"));

    EXPECT_GT(platform::available_bytes(dir.path()), 0u);
    EXPECT_NE(error_of([&] { platform::available_bytes(dir / "missing"); }), 0);
}

}  // namespace
