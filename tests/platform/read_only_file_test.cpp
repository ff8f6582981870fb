#include <gtest/gtest.h>

#include <cerrno>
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

}  // namespace
