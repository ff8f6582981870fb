#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/fs.hpp"
#include "torvek2/ui/settled_file.hpp"

namespace torvek2 {
namespace {

namespace settled_fs = std::filesystem;

std::int64_t settled_test_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rewrites the file in place (same inode), as an editor saving over it does.
void settled_rewrite(const settled_fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file kept by its identity is read again after every kind of edit that
// changes its bytes, and not before; a file changed just before its read is
// never kept by identity, so a same-size rewrite within the same clock tick
// (same inode, size and, here, modification time) is still seen.
TEST(SettledJsonFile, AKeptDocumentFollowsEveryEditOfItsFile) {
    // Reads an hour after the file's last change: settled at once.
    const std::int64_t later = settled_test_now() + 3'600'000'000'000;
    struct Edit {
        const char* name;
        std::function<void(const settled_fs::path&)> apply;
        nlohmann::json now;  // the document after the edit
    } edits[] = {
        {"longer, in place", [](const settled_fs::path& p) { settled_rewrite(p, R"({"v":10})"); }, {{"v", 10}}},
        {"same size, in place, other time",
         [](const settled_fs::path& p) {
             const auto was = settled_fs::last_write_time(p);
             settled_rewrite(p, R"({"v":2})");
             settled_fs::last_write_time(p, was + std::chrono::seconds(1));
         },
         {{"v", 2}}},
        {"replaced by another file",
         [](const settled_fs::path& p) {
             settled_rewrite(p.string() + ".new", R"({"v":3})");
             settled_fs::rename(p.string() + ".new", p);
         },
         {{"v", 3}}},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        const fixtures::TempDir dir;
        const settled_fs::path file = dir / "rules.json";
        settled_rewrite(file, R"({"v":1})");
        const auto first = settled_json_file(file, later);
        EXPECT_EQ(*first, nlohmann::json({{"v", 1}}));
        const std::uint64_t reads = settled_json_file_reads();
        EXPECT_EQ(settled_json_file(file, later).get(), first.get());
        EXPECT_EQ(settled_json_file_reads(), reads) << "an unchanged settled file is not read again";
        e.apply(file);
        EXPECT_EQ(*settled_json_file(file, later), e.now);
        EXPECT_EQ(*first, nlohmann::json({{"v", 1}})) << "an earlier holder keeps its document";
    }

    const fixtures::TempDir dir;
    const settled_fs::path file = dir / "rules.json";
    settled_rewrite(file, R"({"v":1})");
    const auto was = settled_fs::last_write_time(file);
    EXPECT_EQ(*settled_json_file(file), nlohmann::json({{"v", 1}}));
    settled_rewrite(file, R"({"v":2})");
    settled_fs::last_write_time(file, was);
    EXPECT_EQ(*settled_json_file(file), nlohmann::json({{"v", 2}})) << "a file changed just before its read is not kept by identity";

    // Read within the settling time of its last change, a file is read at
    // every call; read after it, once.
    settled_rewrite(file, R"({"v":3})");
    const std::int64_t changed = platform::target_identity(file)->changed_ns;
    const std::uint64_t before = settled_json_file_reads();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*settled_json_file(file, changed + SETTLED_FILE_NS / 2), nlohmann::json({{"v", 3}}));
    EXPECT_EQ(settled_json_file_reads(), before + 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*settled_json_file(file, changed + 2 * SETTLED_FILE_NS), nlohmann::json({{"v", 3}}));
    EXPECT_EQ(settled_json_file_reads(), before + 3);

    settled_fs::remove(file);
    const std::string missing = fixtures::error_text([&] { settled_json_file(file, later); });
    EXPECT_NE(missing, fixtures::NOTHING_THROWN);
    EXPECT_EQ(missing, fixtures::error_text([&] { base::read_json_file_strict_kept(file); })) << "a missing file fails as a plain read";
    settled_rewrite(file, R"({"v":4})");
    EXPECT_EQ(*settled_json_file(file, later), nlohmann::json({{"v", 4}}));
}

}  // namespace
}  // namespace torvek2
