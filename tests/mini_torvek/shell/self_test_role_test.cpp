// torvek-app --self-test on an installed copy of the built program: the
// audit runs in the engine the program would load, over the resources as
// they ship, and its record lands in SELF-TEST.json.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/engine_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "mini_torvek/shell/self_test_role.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class SelfTestRoleTest : public ::testing::Test {
protected:
    SelfTestRoleTest() {
        fs::create_directories(install_);
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / "torvek-app", install_ / "torvek-app");
        fs::copy(fs::path(TORVEK_BIN_DIR) / "mini_torvek", install_ / "mini_torvek", fs::copy_options::recursive);
        fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", install_ / "resources", fs::copy_options::recursive);
        fs::create_directories(data_);
    }

    // Runs the role with the result variable set to `result` (nothing: unset);
    // answers the exit code.
    int run(const std::optional<std::string>& result) {
        platform::SpawnOptions o;
        o.arguments = {(install_ / "torvek-app").string(), "--self-test"};
        for (auto& e : platform::current_environment()) {
            if (e.rfind("TORVEK_", 0) == 0) continue;
            o.environment.push_back(e);
        }
        o.environment.push_back("TORVEK_MAIN_DATA=" + data_.string());
        if (result) o.environment.push_back(std::string(SELF_TEST_RESULT_VARIABLE) + "=" + *result);
        o.error_file = dir_ / "stderr.txt";
        auto child = platform::ChildProcess::spawn(o);
        if (!child->wait_for(fixtures::EVENT_WAIT)) {
            child->terminate();
            ADD_FAILURE() << "the self-test did not end: " << fixtures::read_text(dir_ / "stderr.txt");
            return -1;
        }
        return child->exit_code().value_or(-1);
    }

    static json record(const fs::path& file) { return json::parse(fixtures::read_text(file)); }

    fixtures::TempDir dir_;
    fs::path install_ = dir_ / "install";
    fs::path data_ = dir_ / "data";
};

// With the variable set but empty the result goes beside the executable, and
// the built program passes every check.
TEST_F(SelfTestRoleTest, TheBuiltProgramPassesAndWritesTheRecordBesideItself) {
    ASSERT_EQ(run(std::string()), 0) << fixtures::read_text(dir_ / "stderr.txt");
    const fs::path file = install_ / std::string(SELF_TEST_RESULT_NAME);
    ASSERT_TRUE(fs::is_regular_file(file)) << fixtures::read_text(dir_ / "stderr.txt");
    const std::string text = fixtures::read_text(file);
    EXPECT_EQ(text.substr(0, 4), "{\n  ") << "two-space indentation";
    json r = json::parse(text);
    ASSERT_EQ(r["ok"], true) << r.dump(2);
    const json versions = r["versions"];
    for (const char* library : {"onnxruntime", "opencv", "ocr_pipeline", "brotli"}) {
        EXPECT_TRUE(versions[library].is_string() && !versions[library].get<std::string>().empty()) << library;
    }
    EXPECT_EQ(versions["ocr_pipeline"], "unknown");
    const json quit = r["long_session_quit_keep_out"];
    ASSERT_TRUE(quit.is_array() && quit.size() == 4) << quit;
    EXPECT_LT(quit[0].get<double>(), quit[2].get<double>());
    EXPECT_LT(quit[1].get<double>(), quit[3].get<double>());
    r.erase("versions");
    r.erase("long_session_quit_keep_out");
    EXPECT_EQ(r, json({{"ok", true},
                       {"frozen", true},
                       {"resources", 13},
                       {"gather_nodes", 78},
                       {"quantity_output_nodes", 78},
                       {"gather_click_regions", 78},
                       {"processing_recipes", 91},
                       {"processing_click_regions", 91},
                       {"processing_time_authority", "game_observed_user_confirmed"},
                       {"abyss_list_start_profiles", 12},
                       {"dungeon_ui_modules", {"abyss", "deep", "dungeon", "vanguard"}},
                       {"ocr_pipeline_files", {"models/manifest.json", "models/korean_dict.txt", "models/latin_dict.txt"}}}));
    EXPECT_FALSE(fs::exists(data_ / ".runtime-self-test.tmp")) << "the write probe is removed";
}

// Each damage ends the audit at its own check with its own message, exit 1,
// and the record at the path the variable names.
TEST_F(SelfTestRoleTest, DamageEndsTheAuditAtItsCheck) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& install, const fs::path& data)> damage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one changed model byte",
         [](const fs::path& install, const fs::path&) {
             const fs::path model = install / "resources/models/rec.onnx";
             std::string bytes = fixtures::read_text(model);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             fixtures::write_text(model, bytes);
         },
         "OCR model hash mismatch: rec.onnx"},
        {"the Latin recogniser cut short",
         [](const fs::path& install, const fs::path&) {
             const fs::path model = install / "resources/models/latin_rec.onnx";
             const std::string bytes = fixtures::read_text(model);
             fixtures::write_text(model, bytes.substr(0, bytes.size() - 1));
         },
         "OCR model size mismatch: latin_rec.onnx"},
        {"one changed picture byte",
         [](const fs::path& install, const fs::path&) {
             const fs::path picture = install / "resources/mascot-working-v1.png";
             std::string bytes = fixtures::read_text(picture);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
             fixtures::write_text(picture, bytes);
         },
         "image integrity check failed: mascot-working-v1.png"},
        {"a mascot missing",
         [](const fs::path& install, const fs::path&) { fs::remove(install / "resources/mascot-paused-v1.png"); },
         "missing application resources: mascot-paused-v1.png"},
        // The probe cannot be written: a read-only root for an ordinary user,
        // and a folder in the probe's place for any user.
        {"a data root that takes no write",
         [](const fs::path&, const fs::path& data) {
             fs::create_directories(data / ".runtime-self-test.tmp");
             fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "portable data directory is not writable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir fresh;
        install_ = fresh / "install";
        data_ = fresh / "data";
        fs::create_directories(install_);
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / "torvek-app", install_ / "torvek-app");
        fs::copy(fs::path(TORVEK_BIN_DIR) / "mini_torvek", install_ / "mini_torvek", fs::copy_options::recursive);
        fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", install_ / "resources", fs::copy_options::recursive);
        fs::create_directories(data_);
        c.damage(install_, data_);
        const fs::path result = dir_ / (std::string(c.name) + ".json");
        EXPECT_EQ(run(result.string()), 1);
        const json r = record(result);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"], c.error);
        EXPECT_NE(r["traceback"].get<std::string>().find('\n'), std::string::npos) << r;
        EXPECT_FALSE(fs::exists(install_ / std::string(SELF_TEST_RESULT_NAME)));
        fs::permissions(data_, fs::perms::owner_all);
    }
}

TEST_F(SelfTestRoleTest, ALinkedResultPathIsRefused) {
    const fs::path target = dir_ / "elsewhere.json";
    fixtures::write_text(target, "kept");
    const fs::path link = dir_ / "result.json";
    fs::create_symlink(target, link);
    EXPECT_EQ(run(link.string()), 1);
    EXPECT_EQ(fixtures::read_text(target), "kept");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(fixtures::read_text(dir_ / "stderr.txt").find(std::string(MSG_SELF_TEST_RESULT_LINKED)), std::string::npos);
}

// An engine whose table carries no audit answers a failure record, never a
// success, so the audit always checks the engine that would run.
TEST(SelfTestRecord, AnEngineWithoutTheAuditGivesAFailureRecord) {
    EngineLoadOptions load;
    load.install_root = fixtures::test_engine_folder("A");
    fixtures::TempDir data;
    const auto modules = load_engine_modules(load);
    const json r = self_test_record(modules->module(), load.install_root, load.install_root / "resources", data.path());
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], MSG_SELF_TEST_NOT_OFFERED);
    EXPECT_TRUE(r["traceback"].is_string());

    EngineModule bare;
    EXPECT_EQ(self_test_record(bare, data.path(), data.path(), data.path())["error"], MSG_SELF_TEST_NOT_OFFERED);
}

}  // namespace
}  // namespace mini_torvek
