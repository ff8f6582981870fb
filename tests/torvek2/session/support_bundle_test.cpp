// The diagnostics archive of one storage folder: what is selected and how it
// is named inside the archive, the manifest, the ledger's consistent copy,
// the source lock, and every refusal leaving no archive behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/sqlite.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/session/support_bundle.hpp"

namespace torvek2 {
namespace support_bundle_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The entries of an archive, in order, with their bytes.
std::vector<std::pair<std::string, std::string>> entries_of(const fs::path& archive) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << error;
    std::vector<std::pair<std::string, std::string>> out;
    if (zip == nullptr) return out;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        std::string bytes(st.size, '\0');
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        out.emplace_back(st.name, bytes);
    }
    zip_close(zip);
    return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.first);
    return names;
}

struct Storage {
    Storage() {
        fs::create_directories(storage);
        fs::create_directories(package / "data");
    }
    void write(const std::string& relative, const std::string& bytes) const {
        fs::create_directories((storage / relative).parent_path());
        base::write_file_atomic(storage / relative, bytes);
    }
    std::size_t archives() const {
        if (!fs::exists(storage / SUPPORT_BUNDLES_FOLDER)) return 0;
        const fs::directory_iterator entries(storage / SUPPORT_BUNDLES_FOLDER);
        return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
    }
    nlohmann::ordered_json run(const SupportBundleHooks& hooks = {}) const { return export_support_bundle(storage, package, hooks).to_json(); }
    fixtures::TempDir dir;
    fs::path storage = dir / "storage";
    fs::path package = dir / "package";
};

TEST(SupportBundle, AnEmptyStorageFolderGivesOnlyTheManifest) {
    Storage s;
    const nlohmann::ordered_json result = s.run();
    const fs::path archive = result["path"].get<std::string>();
    EXPECT_EQ(archive.parent_path(), fs::canonical(s.storage) / SUPPORT_BUNDLES_FOLDER);
    const std::string name = archive.filename().string();
    // "torvek-logs-YYYYMMDDTHHMMSSZ-xxxxxxxx.zip"
    ASSERT_EQ(name.size(), std::string("torvek-logs-20261213T194330Z-0123abcd.zip").size()) << name;
    EXPECT_TRUE(name.starts_with("torvek-logs-")) << name;
    EXPECT_EQ(name[20], 'T');
    EXPECT_EQ(name.substr(27, 2), "Z-");
    EXPECT_EQ(result["file_count"], 0);
    EXPECT_EQ(result["upload_performed"], false);
    EXPECT_EQ(result["input_stopped_before_export"], true);
    EXPECT_EQ(result["size"], fs::file_size(archive));
    EXPECT_EQ(result["sha256"], base::sha256_hex(base::read_file(archive)));
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "file_count", "size", "sha256", "upload_performed", "input_stopped_before_export"}));

    const auto entries = entries_of(archive);
    ASSERT_EQ(names_of(entries), std::vector<std::string>{"manifest.json"});
    const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(entries[0].second);
    keys.clear();
    for (const auto& [k, v] : manifest.items()) keys.push_back(k);
    // No source lock: no digest of it.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "revision", "created_at", "upload_performed", "scope", "files"}));
    EXPECT_EQ(manifest["version"], build_identity().version);
    EXPECT_EQ(manifest["revision"], build_identity().revision);
    EXPECT_EQ(manifest["scope"], SUPPORT_BUNDLE_SCOPE);
    EXPECT_EQ(manifest["files"], nlohmann::ordered_json::array());
    EXPECT_EQ(manifest["created_at"].get<std::string>().size(), std::string("2026-12-13T19:43:30.123456+00:00").size());
    EXPECT_NE(entries[0].second.find("\n  \"version\""), std::string::npos);  // two-space indentation

    // A second export in the same second has a name of its own.
    const nlohmann::ordered_json second = s.run();
    EXPECT_NE(second["path"], result["path"]);
    EXPECT_EQ(s.archives(), 2u);
}

TEST(SupportBundle, RecordFilesAreSelectedByNameAndPackedInPathOrder) {
    Storage s;
    s.write("arbeit-0123.json", "{\"run\":1}");
    s.write("arbeit-0123.json.events", "{\"kind\":\"old\"}\n");
    s.write("arbeit-0123.json.lock", "");
    s.write("arbeit-0123.json.new", "{}");
    s.write("arbeit-child-9.json", "{\"child\":true}");  // a material child journal
    s.write("arbeit-q7-last.txt", "arbeit-0123.json");
    s.write("notes.txt", "not a record");
    fs::create_directories(s.storage / "arbeit-folder.json");  // a folder of a record's name
    s.write("readonly-evidence/a/b/20260501-get_items.json", "{\"items\":[]}");
    s.write("readonly-evidence/top.json", "{}");
    base::write_file_atomic(s.package / "data" / "arbeit-source-lock.json", "{\"lock\":1}");

    const nlohmann::ordered_json result = s.run();
    const auto entries = entries_of(result["path"].get<std::string>());
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"user-data/arbeit-0123.json", "user-data/arbeit-0123.json.events",
                                                           "user-data/arbeit-child-9.json", "user-data/arbeit-q7-last.txt",
                                                           "user-data/readonly-evidence/a/b/20260501-get_items.json",
                                                           "user-data/readonly-evidence/top.json", "build/arbeit-source-lock.json",
                                                           "manifest.json"}));
    EXPECT_EQ(entries[0].second, "{\"run\":1}");
    EXPECT_EQ(result["file_count"], 6);
    const json manifest = json::parse(entries.back().second);
    EXPECT_EQ(manifest["files"][4], json({{"path", "readonly-evidence/a/b/20260501-get_items.json"},
                                          {"size", 12},
                                          {"sha256", base::sha256_hex("{\"items\":[]}")}}));
    EXPECT_EQ(manifest["source_lock_sha256"], base::sha256_hex("{\"lock\":1}"));
    // Nothing but the archive is left in the bundles folder.
    EXPECT_EQ(s.archives(), 1u);
}

TEST(SupportBundle, TheLedgerIsACommittedReadOnlyCopy) {
    Storage s;
    {
        base::SqliteDatabase db((s.storage / "input-ledger.sqlite").string());
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("CREATE TABLE rows(id TEXT); INSERT INTO rows VALUES('op-1')");
        // Still open: the row sits in the write-ahead log.
        const auto entries = entries_of(s.run()["path"].get<std::string>());
        ASSERT_EQ(names_of(entries), (std::vector<std::string>{"user-data/input-ledger.sqlite", "manifest.json"}));
        const json manifest = json::parse(entries.back().second);
        EXPECT_EQ(manifest["files"][0]["path"], "input-ledger.sqlite");
        EXPECT_EQ(manifest["files"][0]["method"], "sqlite_readonly_backup");
        const fs::path copy = s.dir / "copy.sqlite";
        base::write_file_atomic(copy, entries[0].second);
        base::SqliteDatabase read(copy.string());
        base::SqliteStatement q(read.handle(), "SELECT id FROM rows");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.text(0), "op-1");
    }
}

TEST(SupportBundle, ALinkAnywhereOrAMissingFolderFailsWithNoArchive) {
    const struct {
        const char* name;
        std::function<void(const Storage&)> arrange;
        std::string message;
    } cases[] = {
        {"linked journal", [](const Storage& s) { fs::create_symlink(s.dir / "outside.json", s.storage / "arbeit-1.json"); },
         std::string(MSG_LOG_PATH_OUTSIDE)},
        {"linked evidence file",
         [](const Storage& s) {
             s.write("readonly-evidence/a/x.json", "{}");
             fs::create_symlink(s.dir / "outside.json", s.storage / "readonly-evidence" / "a" / "y.json");
         },
         std::string(MSG_LOG_PATH_OUTSIDE)},
        {"linked evidence folder", [](const Storage& s) { fs::create_directory_symlink(s.dir.path(), s.storage / "readonly-evidence"); },
         std::string(MSG_LOG_PATH_OUTSIDE)},
        {"linked ledger", [](const Storage& s) { fs::create_symlink(s.dir / "outside.json", s.storage / "input-ledger.sqlite"); },
         std::string(MSG_LOG_PATH_OUTSIDE)},
        {"linked bundles folder",
         [](const Storage& s) {
             fs::create_directories(s.dir / "elsewhere");
             fs::create_directory_symlink(s.dir / "elsewhere", s.storage / SUPPORT_BUNDLES_FOLDER);
         },
         std::string(MSG_LOG_PATH_OUTSIDE)},
        {"a file for the folder",
         [](const Storage& s) {
             fs::remove_all(s.storage);
             base::write_file_atomic(s.storage, "x");
         },
         std::string(MSG_LOG_DIRECTORY_REQUIRED)},
    };
    for (const auto& c : cases) {
        Storage s;
        base::write_file_atomic(s.dir / "outside.json", "{\"secret\":1}");
        s.write("arbeit-0.json", "{}");
        c.arrange(s);
        EXPECT_EQ(fixtures::error_text([&] { s.run(); }), c.message) << c.name;
        if (fs::is_directory(s.storage)) {
            EXPECT_EQ(s.archives(), 0u) << c.name;
        }
        EXPECT_TRUE(!fs::exists(s.dir / "elsewhere") || fs::is_empty(s.dir / "elsewhere")) << c.name;
    }
    // A storage folder that does not exist fails before anything is written.
    Storage s;
    fs::remove_all(s.storage);
    EXPECT_THROW(s.run(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(s.storage));
}

TEST(SupportBundle, AFileSwappedForALinkAfterSelectionIsRefused) {
    for (const char* target : {"arbeit-5.json", "readonly-evidence/deep/e.json"}) {
        Storage s;
        base::write_file_atomic(s.dir / "outside.json", "{\"secret\":1}");
        s.write("arbeit-5.json", "{}");
        s.write("readonly-evidence/deep/e.json", "{}");
        SupportBundleHooks hooks;
        hooks.after_selection = [&](const fs::path& storage) {
            fs::remove(storage / target);
            fs::create_symlink(s.dir / "outside.json", storage / target);
        };
        EXPECT_EQ(fixtures::error_text([&] { s.run(hooks); }), MSG_LOG_PATH_OUTSIDE) << target;
        EXPECT_EQ(s.archives(), 0u) << target;  // no archive and no temporary folder
    }
    // A file replaced by another file (not a link) after selection is not the tested one either.
    Storage s;
    s.write("arbeit-6.json", "{}");
    SupportBundleHooks hooks;
    hooks.after_selection = [&](const fs::path& storage) {
        base::write_file_atomic(storage / "arbeit-6.json", "{\"other\":true}");
    };
    EXPECT_EQ(fixtures::error_text([&] { s.run(hooks); }), MSG_LOG_PATH_OUTSIDE);
    EXPECT_EQ(s.archives(), 0u);
}

}  // namespace support_bundle_test
}  // namespace torvek2
