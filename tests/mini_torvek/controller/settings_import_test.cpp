// Settings brought over from an older installation through the page's
// actions: the chunked upload, the preview with its plan, the confirmed
// import with its byte-exact backup, and every way it is refused or rolled
// back without touching the state file or the chat sender.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/fake_jobs/fake_runner.hpp"
#include "fixtures/waits.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/settings_import.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string older_state() {
    return file_bytes(fs::path(TORVEK_SOURCE_DIR) / "tests" / "fixtures" / "settings_import" / "older-state.json");
}

// The installation the user imports into: a current page preference, one
// pending delay in the life queue and saved chat settings without messages.
const json CURRENT = {
    {"ui_settings",
     {{"appearance", {{"theme", "blue"}, {"font", "Freesentation"}, {"scale_percent", 100}}},
      {"inventory", {{"search", "철광석"}}}}},
    {"life_queue",
     {{"schema", 1},
      {"running_id", nullptr},
      {"items",
       {{{"id", "current-1"},
         {"kind", "delay"},
         {"params", {{"kind", "delay"}, {"seconds", 10.0}}},
         {"label", "기다리기 · 10초"},
         {"status", "pending"},
         {"created_at", "2026-12-01T00:00:00Z"}}}}}}};

// The game as the collector finds it: no game window at all.
class NoGameWindow final : public CharacterReader {
protected:
    GameToken locate() override { throw MiniError("게임 창 없음"); }
};

class SettingsImportTest : public ::testing::Test {
protected:
    // The shipped catalogs name the dungeons, gather groups and recipes.
    static void SetUpTestSuite() { use_catalog_folder(fixtures::shipped_resources()); }
    SettingsImportTest() { tool_.reply("status", {{"pipe", "connected"}}); }

    fs::path state_file() const { return dir_ / "data" / "settings" / "state.json"; }
    fs::path backups() const { return dir_ / "data" / "settings" / "settings-import-backups"; }

    void build(json state = CURRENT, bool tracking = false) {
        state["cli_path"] = tool_.executable().string();
        fs::create_directories(dir_ / "data" / "settings");
        std::ofstream(state_file()) << state.dump(2);
        IntegratedOptions o;
        o.web.data_path = dir_ / "data";
        o.web.start_tracking = tracking;
        if (tracking) {
            o.web.collector_factory = [this](std::shared_ptr<AcquisitionTracker> tracker, std::shared_ptr<Connector> tool) {
                CollectorOptions c;
                c.reader = std::make_shared<NoGameWindow>();
                collector_ = std::make_shared<AcquisitionCollector>(std::move(tracker), std::move(tool), c);
                return collector_;
            };
        } else {
            o.web.clock = &clock_;
        }
        o.web.automation_factory = [this](std::string_view) {
            AutomationOptions options;
            options.clock = &clock_;
            return std::make_shared<AutomationService>(std::move(options));
        };
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }
    json answer(const std::string& action, const json& payload) { return controller_->request(action, payload); }
    json ok(const std::string& action, const json& payload) {
        const json a = answer(action, payload);
        EXPECT_EQ(a["ok"], true) << action << ": " << a.dump();
        return a["data"];
    }
    std::string refused(const std::string& action, const json& payload) {
        const json a = answer(action, payload);
        EXPECT_EQ(a["ok"], false) << action;
        EXPECT_EQ(a["error"]["code"], "invalid_request") << a.dump();
        return a["error"]["message"].get<std::string>();
    }
    // The whole text sent in chunks of at most `size` bytes, cut between
    // characters as the page cuts it.
    json upload(const std::string& text, const std::string& filename, std::size_t size = 16'000) {
        json id;
        for (std::size_t at = 0, index = 0;; ++index) {
            std::size_t end = std::min(text.size(), at + size);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
            const bool last = end == text.size();
            json chunk = {{"text", text.substr(at, end - at)}, {"index", index}, {"final", last}};
            at = end;
            if (index == 0) chunk["filename"] = filename;
            else chunk["upload_id"] = id;
            const json a = answer("settings_import_upload", chunk);
            if (a["ok"] != true || last) return a;
            id = a["data"]["upload_id"];
        }
    }

    fixtures::ShippedResourceScope resources_;
    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeCli tool_{dir_ / "tool"};
    std::shared_ptr<AcquisitionCollector> collector_;
    std::unique_ptr<IntegratedController> controller_;
};

TEST_F(SettingsImportTest, TheOlderFileIsPreviewedAndImportedBehindTheCurrentSettings) {
    build();
    const std::string before = file_bytes(state_file());
    // A byte-order mark in front is dropped; small chunks keep their order.
    const json preview = upload("\xEF\xBB\xBF" + older_state(), "C:\\old mini\\settings\\state.json", 700);
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    const json& plan = preview["data"];
    EXPECT_EQ(plan["done"], true);
    EXPECT_EQ(plan["source_format"], "미니 21~26 공통 state.json · state.json");
    EXPECT_EQ(plan["sections"], json({"화면 색상·글꼴·UI 크기", "입력 간격·재개 대기", "탭 선택·순서", "채집 조건",
                                      "수행 로그 표시·검색·보관 설정", "퀵멘트·자동멘트 설정", "완료 후 재실행 간격",
                                      "채집/가공 큐 정의 추가", "제목별 저장 작업목록 추가", "가방정리 조건 목록 추가"}));
    EXPECT_EQ(plan["excluded"], json({"cli_path", "run", "operation_queue", "ui_settings.appearance.window_x",
                                      "ui_settings.coordinates", std::string(settings_import::EXCLUDED_MULTI_PROCESSING),
                                      "life_queue.items[1].multi_processing"}));
    EXPECT_EQ(plan["counts"], json({{"queue_tasks", 2},
                                    {"saved_lists", 1},
                                    {"cleanup_tasks", 1},
                                    {"cleanup_lists", 0},
                                    {"quick_messages", 1}}));
    EXPECT_EQ(plan["warnings"],
              json({settings_import::WARN_DUNGEON_CHAT, settings_import::WARN_LIFE_QUEUE, settings_import::WARN_LISTS,
                    settings_import::WARN_CLEANUP, settings_import::WARN_ALWAYS, settings_import::WARN_HISTORY_COUNT}));
    EXPECT_EQ(plan["backup_required"], true);
    // The preview changed nothing.
    EXPECT_EQ(file_bytes(state_file()), before);

    const json done = ok("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}});
    EXPECT_EQ(done["imported"], true);
    // The backup holds the old bytes exactly, under its dated name.
    const fs::path backup = done["backup_path"].get<std::string>();
    EXPECT_EQ(backup.parent_path(), backups());
    const std::string name = backup.filename().string();
    ASSERT_EQ(name.size(), std::string("before-import-20261216-154500-0123456789.json").size()) << name;
    EXPECT_EQ(name.substr(0, 14), "before-import-");
    EXPECT_EQ(file_bytes(backup), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);

    // Preferences merged key by key; the interval in both homes.
    EXPECT_EQ(done["settings"]["appearance"],
              json({{"theme", "mint"}, {"font", "Paperlogy"}, {"scale_percent", 110}}));
    EXPECT_EQ(done["settings"]["inventory"], json({{"search", "철광석"}}));
    EXPECT_EQ(done["settings"]["tabs"], json({{"main", "automation"}, {"order", {"automation", "inventory"}}}));
    EXPECT_EQ(done["settings"]["history"]["search"], "<b>사과</b>");
    EXPECT_EQ(done["repeat_interval"], json({{"minimum", 2.0}, {"maximum", 5.0}}));
    EXPECT_EQ(done["settings"]["repeat"], done["repeat_interval"]);
    // The chat sender took the imported settings, the dungeon message armed.
    EXPECT_EQ(done["chat"]["settings"]["quick_messages"][0]["text"], "안녕하세요");
    EXPECT_EQ(done["chat"]["dungeon_armed"], true);
    EXPECT_FALSE(done["settings"]["chat"].contains("cooldown_seconds"));

    // New ids behind the current items, pending, nothing started.
    const json& items = done["life_queue"]["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["id"], "current-1");
    for (const std::size_t i : {1u, 2u}) {
        EXPECT_EQ(items[i]["status"], "pending");
        EXPECT_NE(items[i]["id"], "old-1");
        EXPECT_NE(items[i]["id"], "old-3");
        EXPECT_EQ(items[i]["id"].get<std::string>().size(), 32u);
        EXPECT_EQ(items[i]["created_at"], items[1]["created_at"]);
    }
    EXPECT_EQ(items[1]["kind"], "gather");
    EXPECT_EQ(items[2]["params"], json({{"kind", "delay"}, {"seconds", 30.0}}));
    EXPECT_EQ(done["life_queue"]["running_id"], nullptr);
    EXPECT_EQ(done["life_queue_lists"]["items"][0]["title"], "아침 채집");
    EXPECT_EQ(done["life_queue_lists"]["items"][0]["revision"], 1);
    EXPECT_EQ(done["bag_cleanup"]["items"][0]["kind"], "bag_cleanup");
    EXPECT_EQ(controller_->busy(), false);
    EXPECT_EQ(controller_->job(), nullptr);
    // Run state and paths of the old file never came in.
    const json saved = json::parse(file_bytes(state_file()));
    EXPECT_FALSE(saved.contains("operation_queue"));
    EXPECT_EQ(saved["cli_path"], tool_.executable().string());
    // The plan is used up.
    EXPECT_EQ(refused("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}}),
              MSG_IMPORT_PREVIEW_AGAIN);
}

TEST_F(SettingsImportTest, RefusedDocumentsAndUploadsLeaveStoreAndSenderUnchanged) {
    build();
    const std::string before = file_bytes(state_file());
    const json chat_before = controller_->chat_sender()->status();
    const std::string big(settings_import::MAX_DOCUMENT_BYTES + 1, ' ');
    const std::string at_limit = std::string(settings_import::MAX_DOCUMENT_BYTES - 2, ' ') + "{}";
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const std::string value = std::string(settings_import::MSG_VALUE);
    const Case cases[] = {
        {"4 MiB + 1 byte", big, std::string(settings_import::MSG_TOO_LARGE)},
        {"4 MiB of nothing to import", at_limit, std::string(settings_import::MSG_NO_USER_KEYS)},
        {"duplicate key deep down", R"({"ui_settings": {"input": {"resume_delay_seconds": 1, "resume_delay_seconds": 2}}})",
         std::string(settings_import::MSG_DUPLICATE_KEY)},
        {"NaN", R"({"repeat_interval": {"minimum": NaN, "maximum": 3}})",
         std::string(settings_import::MSG_FORMAT) + std::string(settings_import::MSG_NON_FINITE)},
        {"not an object", "[1, 2]", std::string(settings_import::MSG_NOT_STATE)},
        {"no user keys", R"({"run": {}, "cli_path": "x"})", std::string(settings_import::MSG_NO_USER_KEYS)},
        {"ui_settings a list", R"({"ui_settings": []})", std::string(settings_import::MSG_UI_SETTINGS)},
        {"scale not a multiple of 5", R"({"ui_settings": {"appearance": {"scale_percent": 112}}})",
         value + "ui_settings.appearance.scale_percent"},
        {"boolean as a number", R"({"ui_settings": {"popup": {"stella_choice": true}}})",
         value + "ui_settings.popup.stella_choice"},
        {"unknown dungeon kind", R"({"ui_settings": {"dungeon": {"target": {"moon": "x"}}}})",
         value + "ui_settings.dungeon.target.moon"},
        {"block not an object", R"({"ui_settings": {"input": 5}})",
         std::string(settings_import::MSG_BLOCK) + "ui_settings.input"},
        {"nearby message on", R"({"ui_settings": {"chat": {"nearby": {"enabled": true, "text": "안녕"}}}})",
         std::string(NEARBY_REASON)},
        {"unknown chat key", R"({"ui_settings": {"chat": {"macros": []}}})", "멘트 설정 형식 오류"},
        {"interval upside down", R"({"repeat_interval": {"minimum": 9, "maximum": 3}})", std::string(MSG_REPEAT_RANGE)},
        {"life queue schema", R"({"life_queue": {"schema": 2, "items": []}})", std::string(settings_import::MSG_LIFE_QUEUE)},
        {"task without params", R"({"life_queue": {"schema": 1, "items": [{"kind": "delay"}]}})",
         std::string(settings_import::MSG_TASK_PARAMS)},
        {"list row not an object", R"({"bag_cleanup_lists": {"schema": 1, "items": [3]}})",
         std::string(settings_import::MSG_CLEANUP_LIST_ROW)},
        {"only excluded settings", R"({"ui_settings": {"window": {"x": 1}}})", std::string(settings_import::MSG_NOTHING)},
    };
    for (const auto& c : cases) {
        const json a = upload(c.text, "state.json");
        EXPECT_EQ(a["ok"], false) << c.what;
        EXPECT_EQ(a["error"]["message"], c.message) << c.what;
        EXPECT_EQ(file_bytes(state_file()), before) << c.what;
        EXPECT_EQ(controller_->chat_sender()->status(), chat_before) << c.what;
    }
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(SettingsImportTest, UploadChunksMustComeInOrderFromTheFirst) {
    build();
    const std::string text = older_state();
    // Not starting at the first chunk.
    EXPECT_EQ(refused("settings_import_upload", {{"text", "{"}, {"index", 1}, {"final", false}}), MSG_IMPORT_FIRST_CHUNK);
    // Out of order: the buffer is dropped and the next chunk finds none.
    const json first = ok("settings_import_upload", {{"text", text.substr(0, 100)}, {"index", 0}, {"final", false}});
    EXPECT_EQ(first["next_index"], 1);
    EXPECT_EQ(first["received_bytes"], 100);
    const json id = first["upload_id"];
    EXPECT_EQ(refused("settings_import_upload", {{"text", "x"}, {"index", 2}, {"final", false}, {"upload_id", id}}),
              MSG_IMPORT_ORDER);
    EXPECT_EQ(refused("settings_import_upload", {{"text", text.substr(100)}, {"index", 1}, {"final", true}, {"upload_id", id}}),
              MSG_IMPORT_ORDER);
    // Another upload's id, and chunk shapes.
    const json again = ok("settings_import_upload", {{"text", text.substr(0, 100)}, {"index", 0}, {"final", false}});
    EXPECT_EQ(refused("settings_import_upload",
                      {{"text", text.substr(100)}, {"index", 1}, {"final", true}, {"upload_id", std::string(32, 'a')}}),
              MSG_IMPORT_ORDER);
    const std::string chunk_form(MSG_IMPORT_CHUNK_FORM);
    for (const json& bad : {json{{"text", ""}, {"index", 0}, {"final", true}},
                            json{{"text", std::string(16'001, 'x')}, {"index", 0}, {"final", true}},
                            json{{"text", "{}"}, {"index", 1024}, {"final", true}},
                            json{{"text", "{}"}, {"index", 0}, {"final", 1}}}) {
        EXPECT_EQ(refused("settings_import_upload", bad), chunk_form) << bad.dump();
    }
    EXPECT_EQ(refused("settings_import_upload", {{"text", "{}"}, {"index", 0}, {"final", true}, {"path", "/etc"}}),
              MSG_IMPORT_REQUEST);
    EXPECT_EQ(refused("settings_import_upload", {{"cancel", true}, {"upload_id", "x"}, {"index", 0}}),
              MSG_IMPORT_CANCEL_FORM);
    // A cancelled upload is gone.
    const json started = ok("settings_import_upload", {{"text", text.substr(0, 100)}, {"index", 0}, {"final", false}});
    EXPECT_EQ(ok("settings_import_upload", {{"cancel", true}, {"upload_id", started["upload_id"]}}),
              json({{"cancelled", true}}));
    EXPECT_EQ(refused("settings_import_upload",
                      {{"text", text.substr(100)}, {"index", 1}, {"final", true}, {"upload_id", started["upload_id"]}}),
              MSG_IMPORT_ORDER);
    (void)again;
}

TEST_F(SettingsImportTest, AConfirmationNeedsTheSamePreviewAndUnchangedSettings) {
    build();
    const json plan = ok("settings_import_preview", {{"text", older_state()}, {"filename", "state.json"}});
    EXPECT_EQ(refused("settings_import_preview", {{"text", "{}"}, {"path", "x"}}), MSG_IMPORT_PREVIEW_FORM);
    for (const json& bad : {json{{"preview_id", plan["preview_id"]}},
                            json{{"preview_id", plan["preview_id"]}, {"confirm", 1}},
                            json{{"preview_id", plan["preview_id"]}, {"confirm", true}, {"force", true}}}) {
        EXPECT_EQ(refused("settings_import", bad), MSG_IMPORT_CONFIRM) << bad.dump();
    }
    EXPECT_EQ(refused("settings_import", {{"preview_id", std::string(32, '0')}, {"confirm", true}}),
              MSG_IMPORT_PREVIEW_AGAIN);
    // The user changes a setting after the preview.
    const std::string before = file_bytes(state_file());
    ok("settings_save", {{"settings", {{"appearance", {{"theme", "rose"}}}}}});
    const std::string changed = file_bytes(state_file());
    ASSERT_NE(changed, before);
    EXPECT_EQ(refused("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}}), MSG_IMPORT_CHANGED);
    EXPECT_EQ(file_bytes(state_file()), changed);
    EXPECT_FALSE(fs::exists(backups()));
    // A new upload drops the pending plan.
    const json again = ok("settings_import_preview", {{"text", older_state()}});
    ok("settings_import_upload", {{"text", "{"}, {"index", 0}, {"final", false}});
    EXPECT_EQ(refused("settings_import", {{"preview_id", again["preview_id"]}, {"confirm", true}}),
              MSG_IMPORT_PREVIEW_AGAIN);
}

TEST_F(SettingsImportTest, AFailureAfterTheBackupPutsTheFileAndTheSenderBack) {
    build();
    const std::string before = file_bytes(state_file());
    const json plan = ok("settings_import_preview", {{"text", older_state()}});
    // The sender refuses the imported chat settings only after the save.
    const std::shared_ptr<ChatMessages> sender = controller_->chat_sender();
    const json chat_before = sender->status();
    sender->close();
    const json a = answer("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}});
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(file_bytes(state_file()), before);
    EXPECT_FALSE(fs::exists(state_file().parent_path() / std::string(settings_import::ROLLBACK_NAME)));
    EXPECT_EQ(sender->status()["settings"], chat_before["settings"]);
    EXPECT_EQ(controller_->life_queue().snapshot()["items"].size(), 1u);
    EXPECT_EQ(controller_->store().preference({"appearance", "theme"}, json()), "blue");
    // The backup stays, holding the old bytes.
    ASSERT_TRUE(fs::exists(backups()));
    const auto entry = *fs::directory_iterator(backups());
    EXPECT_EQ(file_bytes(entry.path()), before);
}

TEST_F(SettingsImportTest, WithNoStateFileBeforeAFailedImportLeavesNone) {
    build();
    fs::remove(state_file());
    const json plan = ok("settings_import_preview", {{"text", older_state()}});
    controller_->chat_sender()->close();
    EXPECT_EQ(answer("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}})["ok"], false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(state_file())));
    // The backup then holds the settings that were live, as JSON.
    const auto entry = *fs::directory_iterator(backups());
    EXPECT_EQ(json::parse(file_bytes(entry.path()))["ui_settings"]["appearance"]["theme"], "blue");
}

TEST_F(SettingsImportTest, NothingIsImportedWhileAJobRuns) {
    build();
    const json plan = ok("settings_import_preview", {{"text", older_state()}});
    fixtures::FakeRunner runner;
    runner.waits_for_stop();
    controller_->launch(
        "gather", json::object(), [this] { return controller_->automation("gather"); },
        [&runner](AutomationService& service) { return runner.run(service, "gather", json::object()); });
    ASSERT_TRUE(runner.wait_calls(1));
    const std::string before = file_bytes(state_file());
    EXPECT_EQ(refused("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}}), MSG_BUSY);
    EXPECT_EQ(refused("settings_import_preview", {{"text", older_state()}}), MSG_BUSY);
    EXPECT_EQ(refused("settings_import_upload", {{"text", "{}"}, {"index", 0}, {"final", true}}), MSG_BUSY);
    EXPECT_EQ(file_bytes(state_file()), before);
    EXPECT_FALSE(fs::exists(backups()));
    // The job ends: the refused upload dropped the pending plan with it.
    ok("stop", json::object());
    ASSERT_TRUE(controller_->wait_worker(base::Seconds(std::chrono::duration<double>(fixtures::EVENT_WAIT))));
    EXPECT_EQ(refused("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}}),
              MSG_IMPORT_PREVIEW_AGAIN);
    const json again = ok("settings_import_preview", {{"text", older_state()}});
    EXPECT_EQ(ok("settings_import", {{"preview_id", again["preview_id"]}, {"confirm", true}})["imported"], true);
}

TEST_F(SettingsImportTest, AnImportedIdentitySettingTellsTheCollector) {
    build(CURRENT, true);
    const std::string identity = R"json({"ui_settings": {"acquisition": {"identity": {"automatic": true, "message": "(끄덕)"}}}})json";
    // Only the identity setting tells the collector: another import leaves its request.
    collector_->request_identity();
    json plan = ok("settings_import_preview", {{"text", R"({"ui_settings": {"travel": {"use_wings": false}}})"}});
    ok("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}});
    EXPECT_EQ(controller_->identity_status()["manual_requested"], true);
    plan = ok("settings_import_preview", {{"text", identity}});
    EXPECT_EQ(plan["sections"], json({"수집 표시·키워드"}));
    const json done = ok("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}});
    EXPECT_EQ(controller_->identity_status()["manual_requested"], false);
    EXPECT_EQ(controller_->identity_settings(), (json{{"automatic", true}, {"message", "(끄덕)"}}));
    EXPECT_EQ(done["settings"]["travel"]["use_wings"], false);
    // A probe phrase that the chat rules would change is refused.
    EXPECT_EQ(refused("settings_import_preview",
                      {{"text", R"json({"ui_settings": {"acquisition": {"identity": {"message": " (끄덕) "}}}})json"}}),
              std::string(settings_import::MSG_VALUE) + "ui_settings.acquisition.identity.message");
}

TEST_F(SettingsImportTest, ALinkedBackupFolderRefusesTheImportBeforeAnythingIsSaved) {
    build();
    const std::string before = file_bytes(state_file());
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, backups());
    const json plan = ok("settings_import_preview", {{"text", older_state()}});
    const json a = answer("settings_import", {{"preview_id", plan["preview_id"]}, {"confirm", true}});
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(file_bytes(state_file()), before);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(controller_->chat_sender()->status()["dungeon_armed"], false);
}

}  // namespace
}  // namespace mini_torvek
