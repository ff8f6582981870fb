// The page's background reads: the quest journal's memory read saved into
// the character's archive (the refusals while a read runs, the ends of a read
// that cannot save, the elevated read cancelled from the page, the journal
// rows checked into the quest queue) and the current map's read published
// into the map workspace, a failed one keeping the previous map.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/map_readonly_broker.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "mini_torvek/memory/quest_readonly_helper.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/process_memory.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* GAME_PATH = "C:\\Games\\MabinogiMobile\\MabinogiMobile.exe";

// A shell that starts nothing: the elevated read waits on a process that
// keeps running (this test's own) until it is cancelled. `started` is
// fulfilled once the request is out.
struct WaitingShell final : platform::ShellExecutor {
    std::promise<void> started;
    std::uint32_t shell_execute_ex(platform::ShellExecuteInfoW& info) override {
        info.hProcess = processes().open_process(platform::current_process_id(), platform::SYNCHRONIZE).handle;
        started.set_value();
        return 0;
    }
    platform::ProcessMemoryApi& processes() override { return platform::system_process_memory(); }
};

// The fixture game with a character, two quests (the shipped catalog's ids)
// and an open map, read in-process; a data root named user-data for
// elevated reads.
class BackgroundReadsTest : public ::testing::Test {
protected:
    BackgroundReadsTest() {
        image_.image_path = client_.exe().string();
        fixtures::CharacterScene character = fixtures::build_character_scene(builder_, client_);
        fixtures::QuestDesc quests;
        quests.active = {
            {.instance_id = 601, .static_id = 7658096, .title = "케이틴의 달걀 심부름", .step_index = 0,
             .objectives = {{0, 2, 5}}},
            {.instance_id = 602, .static_id = 7130001, .title = "트레보의 순찰 부탁", .step_index = 0,
             .objectives = {{0, 0, 1}}},
        };
        quests.completed = {{.static_id = 7100001, .title = "티르코네일에 도착하다"}};
        fixtures::QuestScene scene = fixtures::build_quest_scene(builder_, character, quests);
        fixtures::MapScene map = fixtures::build_map_scene(builder_, character, fixtures::open_map(3));
        fixtures::write_text(dir_ / "resources" / "ui-rules" / MAP_LAYOUT_FILE, map.plan.dump());
        fixtures::write_text(dir_ / "resources" / "ui-rules" / MAP_KEY_LAYOUT_FILE, map.key_plan.dump());
        fixtures::write_text(dir_ / "resources" / "ui-rules" / CHARACTER_LAYOUT_FILE, character.plan.dump());
        fixtures::write_text(dir_ / "resources" / "ui-rules" / QUEST_LAYOUT_FILE, scene.plan.dump());
        fixtures::write_text(dir_ / "resources" / QUEST_CATALOG_FILE, scene.catalog.dump());
        elevation_->reads = {&fake_, dir_ / "resources", nullptr, {}};
        elevation_->shell = &shell_;
        elevation_->executable = dir_ / "torvek-app";
        elevation_->installed = false;
        WebControllerOptions o;
        o.data_path = dir_ / "user-data";
        o.start_tracking = false;
        o.elevation = elevation_;
        controller_ = std::make_unique<WebController>(o);
    }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // The workspace's summary once the map read started last ended.
    json ended_map_read() {
        EXPECT_TRUE(fixtures::eventually([&] { return ask("snapshot")["map_workspace"]["busy"] == false; }));
        return ask("snapshot")["map_workspace"];
    }
    // The display-log rows of one event, oldest first.
    json log_rows(std::string_view event) {
        json out = json::array();
        const auto page = controller_->store().read_logs("", 0, 100, "basic");
        for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
            const json row(*it);
            if (row.value("event", "") == event) out.push_back(row.value("message", ""));
        }
        return out;
    }
    // The journal's summary once the read started by the last refresh ended.
    json ended_read() {
        EXPECT_TRUE(fixtures::eventually([&] { return ask("snapshot")["quest_journal"]["busy"] == false; }));
        return ask("snapshot")["quest_journal"];
    }

    fixtures::TempDir dir_;
    fixtures::ShippedResourceScope resources_;
    fixtures::ClientFolder client_ = fixtures::write_client_folder(dir_ / "client");
    fixtures::MemoryImage image_;
    fixtures::Il2cppBuilder builder_{image_, client_.game_assembly()};
    fixtures::FakeProcess fake_{image_};
    WaitingShell shell_;
    std::shared_ptr<ElevationSources> elevation_ = std::make_shared<ElevationSources>();
    std::shared_ptr<platform::VirtualDesktop> desktop_ = std::make_shared<platform::VirtualDesktop>();
    platform::DesktopScope scope_{desktop_};
    std::unique_ptr<WebController> controller_;
};

TEST_F(BackgroundReadsTest, AReadSavesTheCharactersQuestsAndTheirRowsGoToTheQueue) {
    desktop_->add_process(image_.pid, GAME_PATH);
    const json started = ask("quest_journal_refresh");
    ASSERT_TRUE(started.is_object()) << started;
    const json journal = ended_read();
    EXPECT_EQ(journal["message"], STATUS_JOURNAL_READ_SAVED);
    EXPECT_EQ(journal["error"], "");
    ASSERT_EQ(journal["characters"].size(), 1u) << journal;
    EXPECT_EQ(journal["characters"][0]["character_id"], "1234567890123");
    EXPECT_EQ(journal["characters"][0]["name"], "모험가") << "the read's verified identity names the archive";
    EXPECT_EQ(journal["characters"][0]["historical"], false);

    // Without a view the check list is the journal's in-progress view.
    const json view = ask("quest_inspection_query");
    ASSERT_TRUE(view.is_object()) << view;
    EXPECT_EQ(view, ask("quest_journal_query", {{"view", "in_progress"}}));
    EXPECT_EQ(view["character_id"], "1234567890123");
    ASSERT_EQ(view["rows"].size(), 2u) << view;
    EXPECT_EQ(ask("quest_journal_query", {{"view", "completed"}})["rows"].size(), 1u);
    EXPECT_EQ(ask("quest_journal_query", {{"page", 1}}), MSG_JOURNAL_QUERY);
    EXPECT_EQ(ask("quest_journal_query", {{"limit", 5}}), MSG_JOURNAL_PAGE);

    json keys = json::array();
    for (const json& row : view["rows"]) keys.push_back(row["key"]);
    const json stale = ask("quest_inspection_add",
                           {{"keys", keys}, {"captured_at", "2020-01-01T00:00:00+00:00"}, {"character_id", "1234567890123"}});
    EXPECT_EQ(stale, MSG_JOURNAL_STALE);
    const json queue =
        ask("quest_inspection_add", {{"keys", keys}, {"captured_at", view["captured_at"]}, {"character_id", "1234567890123"}});
    ASSERT_TRUE(queue.is_object()) << queue;
    ASSERT_EQ(queue["items"].size(), 2u);
    for (const json& item : queue["items"]) {
        const json& mission = item["mission"];
        EXPECT_EQ(mission["source"], "journal");
        EXPECT_EQ(mission["character_id"], "1234567890123");
        EXPECT_TRUE(mission["quest_id"].is_number_integer()) << mission;
        EXPECT_EQ(mission["route"]["label"], ROUTE_JOURNAL_LABEL);
        EXPECT_EQ(mission["captured_at"], view["captured_at"]);
    }
    const json titles = {queue["items"][0]["mission"]["quest_title"], queue["items"][1]["mission"]["quest_title"]};
    EXPECT_NE(std::find(titles.begin(), titles.end(), "케이틴의 달걀 심부름"), titles.end()) << titles;
}

TEST_F(BackgroundReadsTest, AReadThatCannotSaveEndsWithItsTextAndKeepsTheArchives) {
    desktop_->add_process(image_.pid, GAME_PATH);
    ask("quest_journal_refresh");
    const json saved = ended_read();
    ASSERT_EQ(saved["message"], STATUS_JOURNAL_READ_SAVED) << saved;
    const json rows = ask("quest_journal_query", {{"view", "all"}});

    const std::vector<std::pair<json, std::string_view>> refusals = {
        {{{"elevated", 1}}, MSG_JOURNAL_ELEVATED_FORM},
        {{{"elevated", true}, {"force", true}}, MSG_JOURNAL_ELEVATED_FORM},
    };
    for (const auto& [payload, message] : refusals) EXPECT_EQ(ask("quest_journal_refresh", payload), message) << payload;
    EXPECT_EQ(ask("quest_journal_cancel", {{"now", true}}), MSG_READ_CANCEL_EMPTY);

    // Two game clients: the request is taken, the read ends with the reason.
    desktop_->add_process(image_.pid + 1, GAME_PATH);
    EXPECT_TRUE(ask("quest_journal_refresh").is_object());
    const json journal = ended_read();
    EXPECT_EQ(journal["message"], STATUS_JOURNAL_READ_FAILED);
    EXPECT_EQ(journal["error"], MSG_JOURNAL_ONE_CLIENT);
    EXPECT_EQ(journal["characters"][0]["historical"], true);
    EXPECT_EQ(ask("quest_journal_query", {{"view", "all"}})["rows"], rows["rows"]);
}

TEST_F(BackgroundReadsTest, AnElevatedReadCancelledFromThePageSavesNothing) {
    desktop_->add_process(image_.pid, GAME_PATH);
    EXPECT_TRUE(ask("quest_journal_refresh", {{"elevated", true}}).is_object());
    shell_.started.get_future().wait();
    EXPECT_EQ(ask("quest_journal_refresh"), MSG_JOURNAL_READ_RUNNING);
    EXPECT_EQ(ask("quest_journal_refresh", {{"elevated", true}}), MSG_JOURNAL_READ_RUNNING);
    EXPECT_TRUE(ask("quest_journal_cancel").is_object());
    const json journal = ended_read();
    EXPECT_EQ(journal["message"], STATUS_JOURNAL_READ_FAILED);
    EXPECT_EQ(journal["error"], "관리자 퀘스트 읽기를 취소했습니다. 저장 목록은 유지됩니다.");
    EXPECT_EQ(journal["characters"], json::array()) << "nothing was saved";
    const fs::path folder = dir_ / "user-data" / "settings" / QUEST_JOURNAL_FOLDER;
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << "no archive and no temporary file";
}

TEST_F(BackgroundReadsTest, CloseEndsTheRunningReadsAndJoinsThem) {
    desktop_->add_process(image_.pid, GAME_PATH);
    EXPECT_TRUE(ask("quest_journal_refresh", {{"elevated", true}}).is_object());
    shell_.started.get_future().wait();
    EXPECT_TRUE(ask("map_refresh").is_object());
    // close cancels both reads and waits for their threads: afterwards each
    // has ended and written its end.
    const json closed = controller_->close(base::Seconds{5.0});
    EXPECT_EQ(closed["worker_stopped"], true);
    const json journal = controller_->quest_journal().summary();
    EXPECT_EQ(journal["busy"], false);
    EXPECT_EQ(journal["message"], STATUS_JOURNAL_READ_FAILED);
    EXPECT_EQ(controller_->map_workspace().summary()["busy"], false);
    EXPECT_EQ(ask("quest_journal_refresh"), MSG_CLOSING);
}

TEST_F(BackgroundReadsTest, AnUpdateWaitsForTheReadsAndTheFullResetClearsTheMap) {
    desktop_->add_process(image_.pid, GAME_PATH);
    ask("map_refresh");
    ASSERT_TRUE(ended_map_read()["selection_token"].is_string());
    EXPECT_EQ(ask("reset_task", {{"confirm", true}})["reset"], true);
    const json cleared = ask("snapshot")["map_workspace"];
    EXPECT_EQ(cleared["selection_token"], nullptr);
    EXPECT_EQ(cleared["message"], MSG_MAP_WORKSPACE_CLEARED);

    EXPECT_TRUE(ask("quest_journal_refresh", {{"elevated", true}}).is_object());
    shell_.started.get_future().wait();
    // The update's stop cancels the read; the engine is ready only once its
    // thread has ended, and refuses a new read meanwhile.
    controller_->engine_stop_reset();
    EXPECT_EQ(ask("quest_journal_refresh"), MSG_JOURNAL_READ_BLOCKED);
    EXPECT_TRUE(fixtures::eventually([&] { return controller_->engine_reset_status().value("ready", false); }));
    EXPECT_EQ(controller_->quest_journal().summary()["busy"], false);
    EXPECT_EQ(controller_->quest_journal().summary()["message"], STATUS_JOURNAL_READ_FAILED);
}

TEST_F(BackgroundReadsTest, AMapReadPublishesTheWorkspaceAndAFailedOneKeepsIt) {
    desktop_->add_process(image_.pid, GAME_PATH);
    const std::vector<std::pair<json, std::string_view>> refusals = {
        {{{"elevated", "yes"}}, MSG_MAP_REFRESH_FORM},
        {{{"force", true}}, MSG_MAP_REFRESH_FORM},
    };
    for (const auto& [payload, message] : refusals) EXPECT_EQ(ask("map_refresh", payload), message) << payload;
    EXPECT_EQ(ask("map_query", {{"page", 1}}), MSG_MAP_QUERY_FORM);
    EXPECT_EQ(ask("map_catalog_query", {{"page", 1}}), MSG_MAP_CATALOG_FORM);
    EXPECT_EQ(ask("map_read_close", {{"now", true}}), MSG_MAP_CLOSE_FORM);

    const json started = ask("map_refresh");
    ASSERT_TRUE(started.is_object()) << started;
    const json first = ended_map_read();
    EXPECT_EQ(first["error"], "") << first;
    EXPECT_EQ(first["message"], MSG_MAP_WORKSPACE_READ);
    EXPECT_EQ(first["admin_connected"], false);
    EXPECT_EQ(first["map_ready"], true);
    ASSERT_TRUE(first["selection_token"].is_string());
    const json markers = ask("map_query");
    EXPECT_EQ(markers["total"], first["marker_count"]) << markers;

    // Every read renews the token.
    ask("map_refresh");
    const json second = ended_map_read();
    ASSERT_TRUE(second["selection_token"].is_string());
    EXPECT_NE(second["selection_token"], first["selection_token"]);

    // A second client: the read fails, the map shown stays, one log row.
    desktop_->add_process(image_.pid + 1, GAME_PATH);
    EXPECT_TRUE(ask("map_refresh").is_object());
    const json failed = ended_map_read();
    EXPECT_EQ(failed["message"], STATUS_MAP_READ_FAILED);
    EXPECT_EQ(failed["error"], MSG_MAP_ONE_CLIENT);
    EXPECT_EQ(failed["selection_token"], second["selection_token"]);
    EXPECT_EQ(failed["captured_at"], second["captured_at"]);
    EXPECT_EQ(ask("map_query")["rows"], markers["rows"]);
    EXPECT_EQ(log_rows("map_read_error"), json::array({std::string(LOG_MAP_READ_FAILED) + std::string(MSG_MAP_ONE_CLIENT)}));

    // The static catalog answers without any read.
    const json catalog = ask("map_catalog_query", {{"limit", 5}});
    ASSERT_TRUE(catalog.is_object()) << catalog;
    EXPECT_FALSE(catalog["rows"].empty());
}

TEST_F(BackgroundReadsTest, AnElevatedMapReadWaitsAloneAndCloseEndsIt) {
    desktop_->add_process(image_.pid, GAME_PATH);
    EXPECT_TRUE(ask("map_refresh", {{"elevated", true}}).is_object());
    shell_.started.get_future().wait();
    EXPECT_EQ(ask("map_refresh"), MSG_MAP_READ_RUNNING);
    // The page's polling goes on while the read waits for the helper.
    const json waiting = ask("snapshot")["map_workspace"];
    EXPECT_EQ(waiting["busy"], true);
    EXPECT_EQ(waiting["admin_connected"], false);
    // The journal read is another slot and may run beside it.
    EXPECT_TRUE(ask("quest_journal_refresh").is_object());
    EXPECT_EQ(ask("map_read_close"), (json{{"closed", true}}));
    const json workspace = ended_map_read();
    EXPECT_EQ(workspace["message"], STATUS_MAP_READ_FAILED);
    EXPECT_NE(workspace["error"], "");
    EXPECT_EQ(workspace["admin_connected"], false);
    EXPECT_EQ(workspace["selection_token"], nullptr) << "nothing was published";
    EXPECT_EQ(log_rows("map_read_error").size(), 1u);
    EXPECT_EQ(ended_read()["message"], STATUS_JOURNAL_READ_SAVED);
}

}  // namespace
}  // namespace mini_torvek
